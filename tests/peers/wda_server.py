#!/usr/bin/python3
"""A stand-in for the phone's automation server on 127.0.0.1, written from
its routes and records. Prints the port, then one JSON line per request:
{"method", "path", "body"} with the body parsed as JSON (null when none).

--session-reply JSON   the reply to POST /session
--png FILE             the picture GET /screenshot serves (standard Base64)
--screenshot MODE      ok (default), 500 (every other request fails, first
                       included), encodebytes (Base64 with line breaks),
                       missing (no "value")
--gate PATH            before each screenshot reply, wait until PATH exists,
                       then remove it (one reply per file made)
--locked LIST          answers to GET .../wda/locked in turn, comma-separated
                       "true", "false", "fail" (status 500) or "drop" (the
                       connection closed without a reply); the last one
                       repeats (default false)
--source FILE          the page source GET /source serves
--window-size WxH      the answer to GET .../window/size (default 390x844);
                       "fail" answers status 500
--drop-presses N       close the connection of the first N POST
                       .../wda/pressButton without a reply or a record
                       (a tunnel that could not reach the phone)
--input                also listen for the input socket on another port,
                       printed on the second line; each line received is
                       recorded as {"method": "SOCKET", "path": "input",
                       "body": the line's JSON}"""
import argparse
import base64
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--session-reply", default='{"value":{"sessionId":"S1"},"sessionId":"S1"}')
parser.add_argument("--png")
parser.add_argument("--screenshot", default="ok")
parser.add_argument("--gate")
parser.add_argument("--locked", default="false")
parser.add_argument("--source")
parser.add_argument("--input", action="store_true")
parser.add_argument("--window-size", default="390x844")
parser.add_argument("--drop-presses", type=int, default=0)
args = parser.parse_args()
locked_answers = args.locked.split(",")
source = open(args.source, encoding="utf-8").read() if args.source else '<?xml version="1.0"?><AppiumAUT/>'
import socket
png = open(args.png, "rb").read() if args.png else b""
lock = threading.Lock()
screenshots = 0
presses_to_drop = args.drop_presses


def record(method, path, body):
    with lock:
        print(json.dumps({"method": method, "path": path, "body": body}, sort_keys=True), flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except BrokenPipeError:
            pass  # the client gave up (a stopped source)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 1 << 20:
            raise ValueError("body too large")
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else None

    def do_GET(self):
        global screenshots
        record("GET", self.path, None)
        if self.path == "/status":
            return self.reply(200, {"value": {"ready": True, "message": "WebDriver ready",
                                              "ios": {"ip": "127.0.0.1"}}, "sessionId": None})
        if self.path == "/source":
            return self.reply(200, {"value": source})
        if self.path == "/screenshot":
            with lock:
                screenshots += 1
                n = screenshots
            if args.gate:
                while not os.path.exists(args.gate):
                    time.sleep(0.01)
                os.remove(args.gate)
            if args.screenshot == "500" and n % 2 == 1:
                return self.reply(500, {"value": {"error": "unable to capture"}})
            if args.screenshot == "missing":
                return self.reply(200, {"status": 0})
            if args.screenshot == "encodebytes":
                return self.reply(200, {"value": base64.encodebytes(png).decode()})
            return self.reply(200, {"value": base64.b64encode(png).decode()})
        m = re.fullmatch(r"/session/([^/]+)/(wda/locked|window/size)", self.path)
        if m:
            if m.group(2) == "wda/locked":
                with lock:
                    answer = locked_answers.pop(0) if len(locked_answers) > 1 else locked_answers[0]
                if answer == "fail":
                    return self.reply(500, {"value": {"error": "unknown error", "message": "lock state unavailable"}})
                if answer == "drop":
                    self.close_connection = True
                    return
                return self.reply(200, {"value": answer == "true", "sessionId": m.group(1)})
            if args.window_size == "fail":
                return self.reply(500, {"value": {"error": "unknown error", "message": "window size unavailable"}})
            width, height = (int(v) for v in args.window_size.split("x"))
            return self.reply(200, {"value": {"width": width, "height": height}, "sessionId": m.group(1)})
        self.reply(404, {"value": {"error": "unknown command", "message": self.path}})

    def do_POST(self):
        global presses_to_drop
        body = self.body()
        if self.path.endswith("/wda/pressButton"):
            with lock:
                drop = presses_to_drop > 0
                presses_to_drop -= drop
            if drop:
                self.close_connection = True
                return
        record("POST", self.path, body)
        if self.path == "/session":
            data = args.session_reply.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        m = re.fullmatch(r"/session/([^/]+)/(appium/settings|actions|wda/keys|wda/pressButton)", self.path)
        if m:
            return self.reply(200, {"value": None, "sessionId": m.group(1)})
        self.reply(404, {"value": {"error": "unknown command", "message": self.path}})


def serve_input(listener):
    while True:
        conn, _ = listener.accept()
        with conn, conn.makefile("rb") as lines:
            for raw in lines:
                record("SOCKET", "input", json.loads(raw))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
if args.input:
    input_listener = socket.socket()
    input_listener.bind(("127.0.0.1", 0))
    input_listener.listen(1)
    print(input_listener.getsockname()[1], flush=True)
    threading.Thread(target=serve_input, args=(input_listener,), daemon=True).start()
server.serve_forever()
