#!/usr/bin/python3
"""The phone's side of the AirPlay timing channel, for tests.

  timing_peer.py ntp PORT PCAP FIRST_BYTE:LENGTH...
      From 127.0.0.1, sends one NTP client request per argument (byte 0 and
      total length given, the transmit timestamp at 40..47 set) to PORT and
      waits for each reply. Prints "reply HEX" or "no-reply" per request and
      writes requests and replies to PCAP (raw IPv4, client port 40000,
      server port 123) for a dissector to read.

  timing_peer.py probes REFERENCE_HEX
      Listens on 127.0.0.1 and prints "port N". First, from 127.0.0.2, sends
      the receiver (once its first probe shows where it is) a 48-byte NTP
      request and a 32-byte probe response, and prints "stranger-reply" or
      "stranger-no-reply". Then answers the first probe with a 20-byte
      datagram and a 48-byte mode-4 datagram carrying REFERENCE at 24..31.
      Prints "probe HEX" for the first two probes and exits.
"""
import socket
import struct
import sys
import time


def ipv4_udp(src_port, dst_port, payload):
    udp = struct.pack(">HHHH", src_port, dst_port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
    words = struct.unpack(">10H", header)
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    header = header[:10] + struct.pack(">H", ~total & 0xFFFF) + header[12:]
    return header + udp


def write_pcap(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # LINKTYPE_RAW
        for i, data in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(data), len(data)))
            f.write(data)


def ntp(port, pcap, specs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(3)
    packets = []
    for n, spec in enumerate(specs):
        first, length = spec.split(":")
        request = bytearray(int(length))
        request[0] = int(first, 16)
        request[2] = 6  # poll
        struct.pack_into(">II", request, 40, 0xE9A1B2C3 + n, 0x12345678)
        s.sendto(bytes(request), ("127.0.0.1", port))
        packets.append(ipv4_udp(40000, 123, bytes(request)))
        try:
            reply, _ = s.recvfrom(1024)
        except socket.timeout:
            print("no-reply", flush=True)
            continue
        packets.append(ipv4_udp(123, 40000, reply))
        print("reply", reply.hex(), flush=True)
    write_pcap(pcap, packets)


def probes(reference_hex):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(20)
    print("port", s.getsockname()[1], flush=True)
    probe, receiver = s.recvfrom(1024)
    print("probe", probe.hex(), flush=True)

    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))
    stranger.settimeout(0.5)
    request = bytearray(48)
    request[0] = 0x23
    stranger.sendto(bytes(request), receiver)
    stranger.sendto(bytes(32), receiver)
    try:
        stranger.recvfrom(1024)
        print("stranger-reply", flush=True)
    except socket.timeout:
        print("stranger-no-reply", flush=True)

    s.sendto(bytes(20), receiver)
    reply = bytearray(48)
    reply[0] = 0x24
    reply[24:32] = bytes.fromhex(reference_hex)
    s.sendto(bytes(reply), receiver)
    probe, _ = s.recvfrom(1024)
    print("probe", probe.hex(), flush=True)


def main():
    if sys.argv[1] == "ntp":
        ntp(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
    elif sys.argv[1] == "probes":
        probes(sys.argv[2])


if __name__ == "__main__":
    main()
