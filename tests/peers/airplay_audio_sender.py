#!/usr/bin/python3
"""An AirPlay-style audio sender for end-to-end tests.

Reads access units stored as a 2-byte little-endian length followed by the
unit, encrypts each with AES-128-CBC (whole blocks only; the tail stays in
the clear, the IV restarts for every packet), wraps it in an RTP header
(version 2, payload type 96, sequence and timestamp advancing by one unit)
and sends it over UDP at the stream's own pace. A no-data packet and a
repeated packet are mixed in, and a few datagrams go to the control port.
With --loop the units start over, for a sender that keeps sending; with
--burst N they leave in groups of N at the same average pace, as a network
that holds packets back and lets them go together; --hiccup AT:COUNT holds
COUNT units from the AT-th on and sends them at once when the last is due.
Prints "sent N" at the end.
"""
import argparse
import itertools
import socket
import struct
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def units(path):
    data = open(path, "rb").read()
    at = 0
    while at + 2 <= len(data):
        (n,) = struct.unpack_from("<H", data, at)
        yield data[at + 2 : at + 2 + n]
        at += 2 + n


def encrypt(key, iv, payload):
    aligned = len(payload) // 16 * 16
    if aligned == 0:
        return payload
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(payload[:aligned]) + enc.finalize() + payload[aligned:]


def rtp(seq, timestamp, payload, ssrc=0x1A2B3C4D):
    return struct.pack(">BBHII", 0x80, 96, seq & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc) + payload


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--data-port", type=int, required=True)
    p.add_argument("--control-port", type=int)
    p.add_argument("--key", required=True)
    p.add_argument("--iv", required=True)
    p.add_argument("--units", required=True)
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--frames-per-unit", type=int, default=480)
    p.add_argument("--rate", type=float, default=44100)
    p.add_argument("--loop", action="store_true", help="start the units over until --count are sent")
    p.add_argument("--burst", type=int, default=1,
                   help="send the units in groups of this many, each group when its first is due")
    p.add_argument("--hiccup", default="0:0", help="AT:COUNT, units held back and then sent together")
    a = p.parse_args()
    hiccup_at, hiccup_count = (int(v) for v in a.hiccup.split(":"))
    key, iv = bytes.fromhex(a.key), bytes.fromhex(a.iv)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if a.control_port:
        for i in range(3):
            s.sendto(struct.pack(">BBHI", 0x80, 0xD4, i, 0), (a.host, a.control_port))
    seq = 1000
    s.sendto(rtp(seq - 1, 0, b"\x00\x68\x34\x00"), (a.host, a.data_port))
    interval = a.frames_per_unit / a.rate
    start = time.monotonic()
    sent = 0
    stream = itertools.cycle(list(units(a.units))) if a.loop else units(a.units)
    for index, unit in enumerate(stream):
        if index >= a.count:
            break
        packet = rtp(seq + index, index * a.frames_per_unit, encrypt(key, iv, unit))
        due = index // a.burst * a.burst
        if hiccup_at <= index < hiccup_at + hiccup_count:
            due = hiccup_at + hiccup_count - 1
        delay = start + due * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -2 * interval:
            start -= delay  # fell behind: go on at the stream's pace instead of in a burst
        s.sendto(packet, (a.host, a.data_port))
        if index == 10:
            s.sendto(packet, (a.host, a.data_port))  # a repeat, to be ignored
        sent += 1
    print("sent", sent)


if __name__ == "__main__":
    main()
