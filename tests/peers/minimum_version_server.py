#!/usr/bin/python3
"""Serves one answer to every GET on 127.0.0.1 with python3's http.server,
for the forced-update check. Prints the port.

--status N     status code (200)
--body TEXT    the body as given
--delay S      seconds to wait before answering"""
import argparse
import http.server
import time

parser = argparse.ArgumentParser()
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--body", default="")
parser.add_argument("--delay", type=float, default=0)
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(args.delay)
        body = args.body.encode()
        self.send_response(args.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
