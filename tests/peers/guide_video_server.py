#!/usr/bin/python3
"""Serves a folder over HTTP, or HTTPS with --cert and --key, on 127.0.0.1,
with python3's own http.server, plus single byte ranges ("Range: bytes=N-"
or "bytes=N-M"), which media players use to seek as with any download site. Prints "port N" once listening, and appends
one line per request ("GET /tutorial.mp4 200") or per refused TLS handshake
("tls-handshake-failed ...") to LOG.

  guide_video_server.py FOLDER LOG [--cert FILE --key FILE]
"""
import argparse
import functools
import os
import re
import ssl
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("log")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

lock = threading.Lock()


def record(line):
    with lock, open(args.log, "a") as log:
        log.write(line + "\n")


class Handler(SimpleHTTPRequestHandler):
    def send_head(self):
        self.remaining = None
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if not match or not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        first = int(match.group(1))
        last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
        if first >= size or last < first:
            self.send_error(416)
            return None
        body = open(path, "rb")
        body.seek(first)
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        self.remaining = last - first + 1
        return body

    def copyfile(self, source, outputfile):
        remaining = self.remaining
        if remaining is None:
            return super().copyfile(source, outputfile)
        while remaining > 0:
            chunk = source.read(min(65536, remaining))
            if not chunk:
                break
            outputfile.write(chunk)
            remaining -= len(chunk)

    def end_headers(self):
        if getattr(self, "remaining", None) is None:
            self.send_header("Accept-Ranges", "bytes")
        super().end_headers()

    def log_request(self, code="-", size="-"):
        record("%s %s %s" % (self.command, self.path, code))

    def log_error(self, *a):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, address = self.socket.accept()
        if context is not None:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as error:
                record("tls-handshake-failed %s" % type(error).__name__)
                sock.close()
                raise
        return sock, address


context = None
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

open(args.log, "w").close()
server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=args.folder))
print("port %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
sys.exit(0)
