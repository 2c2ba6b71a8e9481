#!/usr/bin/python3
"""Answers every HTTP request on 127.0.0.1 with one crafted reply, to attack
a client's reply handling. Prints the port.

--status N             status code (200)
--content-length TEXT  the header's value as given, or "none" for no header
--body JSON            the JSON text at the start of the body
--size N               the body padded with blanks to N bytes
--trickle              after the body, send a blank every 50 ms for ever
--truncate N           close after N body bytes
--screenshot-status N  answer "/screenshot" alone with this status and no body
--log                  print each request's path"""
import argparse
import socket
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--content-length", default="auto")
parser.add_argument("--body", default='{"value":{"ready":true}}')
parser.add_argument("--size", type=int)
parser.add_argument("--trickle", action="store_true")
parser.add_argument("--truncate", type=int)
parser.add_argument("--screenshot-status", type=int)
parser.add_argument("--log", action="store_true")
args = parser.parse_args()

body = args.body.encode()
if args.size is not None:
    body = body + b" " * max(0, args.size - len(body))


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        path = data.split(b" ")[1].decode() if data.count(b" ") >= 2 else ""
        if args.log:
            print(path, flush=True)
        if args.screenshot_status is not None and path.startswith("/screenshot"):
            conn.sendall(b"HTTP/1.1 %d Shot\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" % args.screenshot_status)
            return
        head = b"HTTP/1.1 %d Crafted\r\nConnection: close\r\n" % args.status
        if args.content_length == "auto":
            head += b"Content-Length: %d\r\n" % len(body)
        elif args.content_length != "none":
            head += b"Content-Length:" + args.content_length.encode() + b"\r\n"
        conn.sendall(head + b"\r\n")
        payload = body if args.truncate is None else body[:args.truncate]
        for i in range(0, len(payload), 1 << 20):
            conn.sendall(payload[i:i + (1 << 20)])
        while args.trickle:
            conn.sendall(b" ")
            time.sleep(0.05)
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
