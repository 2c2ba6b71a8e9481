#!/usr/bin/python3
"""A raw H.264 sender: serves one TCP client on 127.0.0.1 (port given, 0 for
any) and streams an Annex B file as records of a 4-byte big-endian length
and one access unit whose NAL units each follow a 4-byte start code. Prints
the port, then closes the connection after the last record.

--raw HEX sends the given bytes as they are after the stream (to break rules)."""
import argparse
import re
import socket
import struct
import sys


def nal_units(data):
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, s in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(data)
        unit = data[s + 3:end]
        if i + 1 < len(starts) and unit.endswith(b"\x00"):
            unit = unit[:-1]  # the first zero of the next 4-byte start code
        if unit:
            units.append(unit)
    return units


def access_units(data):
    pending = []
    for unit in nal_units(data):
        pending.append(unit)
        if unit[0] & 0x1F in (1, 5):
            yield pending
            pending = []


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--raw", default="")
    a = p.parse_args()
    data = open(a.file, "rb").read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", a.port))
    server.listen(1)
    server.settimeout(30)
    print(server.getsockname()[1], flush=True)
    client, _ = server.accept()
    for unit in access_units(data):
        chunk = b"".join(b"\x00\x00\x00\x01" + u for u in unit)
        client.sendall(struct.pack(">I", len(chunk)) + chunk)
    if a.raw:
        client.sendall(bytes.fromhex(a.raw))
    client.shutdown(socket.SHUT_WR)
    client.settimeout(10)
    try:
        while client.recv(4096):
            pass
    except OSError:
        pass
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
