#!/usr/bin/python3
"""A screen-mirroring sender for tests: writes 128-byte little-endian mirror
headers and their payloads to a mirror data port over TCP.

Usage: mirror_sender.py PORT STEPS_JSON

STEPS_JSON is a list of steps, run in order:
  {"connect": NAME, "source": "127.0.0.1"}     open a connection from that address
  {"packet": NAME, "type": 0, "flags": 16, "option": 0, "ntp": 0,
   "size": N, "declared": M, "seed": S, "source_size": [w, h],
   "render_size": [w, h], "split": [a, b, ...]}
                                               header (declared size M, default N)
                                               and N payload bytes ((i * 7 + S) & 255),
                                               or "hex": the payload itself,
                                               written in pieces at the split offsets
  {"raw": NAME, "text": "GET / HTTP/1.1", "length": 128}
                                               the text padded with zeros to the length
  {"sleep": SECONDS}
  {"wait_file": PATH, "timeout": SECONDS}      until the test creates that file (what the
                                               receiver did so far is then known)
  {"wait_closed": NAME, "timeout": SECONDS}    until the receiver closes the connection
  {"close": NAME}                              close our side
Prints one line per finished step that has something to say ("connected NAME",
"closed NAME", "timeout NAME") and "done" at the end.
"""
import json
import os
import socket
import struct
import sys
import time


def payload_bytes(size, seed):
    pattern = bytes(((i * 7) + seed) & 0xFF for i in range(256))
    return (pattern * (size // 256 + 1))[:size]


def header(step, size):
    h = bytearray(128)
    struct.pack_into("<IBBH", h, 0, step.get("declared", size), step.get("type", 0), step.get("flags", 0),
                     step.get("option", 0))
    struct.pack_into("<Q", h, 8, step.get("ntp", 0))
    if "source_size" in step:
        struct.pack_into("<ff", h, 40, *step["source_size"])
    if "render_size" in step:
        struct.pack_into("<ff", h, 56, *step["render_size"])
    return bytes(h)


def send_split(sock, data, split):
    offsets = [0] + [o for o in split if 0 < o < len(data)] + [len(data)]
    for start, end in zip(offsets, offsets[1:]):
        sock.sendall(data[start:end])
        if end != len(data):
            time.sleep(0.05)


def wait_closed(sock, timeout):
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def main():
    port = int(sys.argv[1])
    steps = json.loads(sys.argv[2])
    conns = {}
    for step in steps:
        if "connect" in step:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((step.get("source", "127.0.0.1"), 0))
            s.connect(("127.0.0.1", port))
            conns[step["connect"]] = s
            print("connected", step["connect"], flush=True)
        elif "packet" in step:
            body = bytes.fromhex(step["hex"]) if "hex" in step else payload_bytes(step.get("size", 0), step.get("seed", 0))
            data = header(step, len(body)) + body
            send_split(conns[step["packet"]], data, step.get("split", []))
        elif "raw" in step:
            text = step["text"].encode()
            conns[step["raw"]].sendall(text + bytes(step.get("length", 128) - len(text)))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "wait_file" in step:
            deadline = time.monotonic() + step.get("timeout", 10)
            while not os.path.exists(step["wait_file"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        elif "wait_closed" in step:
            name = step["wait_closed"]
            closed = wait_closed(conns[name], step.get("timeout", 10))
            print(("closed " if closed else "timeout ") + name, flush=True)
        elif "close" in step:
            conns.pop(step["close"]).close()
    for s in conns.values():
        s.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
