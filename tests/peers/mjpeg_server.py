#!/usr/bin/python3
"""Serves one crafted MJPEG-style reply on 127.0.0.1 to the first client.
Prints the port. Steps, in order, build and send the stream:
  part:FILE    a multipart boundary and part headers, then the file's bytes
  head:FILE    the first half of the file (after its part headers)
  tail:FILE    the rest of that file
  hex:HEX      raw bytes
  zeros:N      N zero bytes (no markers)
  flush        send what is pending as one chunk and wait 0.3 s
  gate:PATH    send what is pending as one chunk, then wait until PATH exists
  hold         keep the connection open without sending until the client goes
The reply has no length; the connection closes after the last step."""
import os
import socket
import sys
import time

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
data = b""
while b"\r\n\r\n" not in data:
    data += conn.recv(65536)
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
             b"Connection: close\r\n\r\n")
pending = b""
try:
    for step in sys.argv[1:]:
        kind, _, arg = step.partition(":")
        if kind in ("part", "head", "tail"):
            image = open(arg, "rb").read()
            half = len(image) // 2
            if kind == "part":
                pending += b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(image)
                pending += image + b"\r\n"
            elif kind == "head":
                pending += b"--frame\r\nContent-Type: image/jpeg\r\n\r\n" + image[:half]
            else:
                pending += image[half:] + b"\r\n"
        elif kind == "hex":
            pending += bytes.fromhex(arg)
        elif kind == "zeros":
            pending += b"\x00" * int(arg)
        elif kind == "flush":
            conn.sendall(pending)
            pending = b""
            time.sleep(0.3)
        elif kind == "gate":
            conn.sendall(pending)
            pending = b""
            while not os.path.exists(arg):
                time.sleep(0.01)
        elif kind == "hold":
            conn.sendall(pending)
            pending = b""
            conn.settimeout(None)
            while conn.recv(65536):
                pass
    conn.sendall(pending)
except OSError:
    pass
conn.close()
print("done", flush=True)
