#!/usr/bin/python3
"""A line-oriented TCP server on 127.0.0.1: serves one connection at a time
and prints each line received as JSON with sorted keys (json.loads, so every
line must be one JSON object). Prints the port first.

--drop-after N   after N lines, close the connection and stop listening for
                 half a second, then listen again on the same port (prints
                 "relistening")"""
import argparse
import json
import socket
import time

parser = argparse.ArgumentParser()
parser.add_argument("--drop-after", type=int)
args = parser.parse_args()


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


listener = listen(0)
port = listener.getsockname()[1]
print(port, flush=True)
count = 0
while True:
    conn, _ = listener.accept()
    print("connected", flush=True)
    stream = conn.makefile("rb")
    dropped = False
    lines = iter(stream)
    while True:
        try:
            raw = next(lines)
        except (StopIteration, ConnectionResetError):
            break
        obj = json.loads(raw)
        assert raw.endswith(b"\n") and raw.count(b"\n") == 1
        print(json.dumps(obj, sort_keys=True), flush=True)
        count += 1
        if args.drop_after and count == args.drop_after:
            conn.shutdown(socket.SHUT_RDWR)
            stream.close()
            conn.close()
            listener.close()
            time.sleep(0.5)
            listener = listen(port)
            print("relistening", flush=True)
            dropped = True
            break
    if not dropped:
        print("closed", flush=True)
        stream.close()
        conn.close()
