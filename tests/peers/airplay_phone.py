#!/usr/bin/python3
"""An independent AirPlay sender ("phone") for the receiver session.

  airplay_phone.py requests PORT < actions.json
  airplay_phone.py tool TOOL [TOOL ARGUMENTS...]

Runs a JSON list of actions against the control port on loopback and prints
a JSON list with one result per action that has one. Connections are named
by "c" (default "main"); a connection is opened on first use.

  {"request": {"method": "GET", "path": "/info", "protocol": "RTSP/1.0",
               "headers": {"X": "y"}, "cseq": true,
               "body": {"plist": {...}, "format": "binary"|"xml"} | {"text": "..."} | {"hex": "..."}}}
      sends one request and reads its reply: {"status", "reason", "protocol",
      "headers", "body"}; a property-list body is decoded ("plist"), other
      bodies are given as text ("text", Latin-1). In a property list given
      or returned, data is {"$data": HEX}; a data value whose key begins with
      "txt" also carries its DNS-SD TXT entries as "$txt".
  {"pin-pairing": {"pin": "1234", "wrongPin": false}}
      "/pair-pin-start", then the SRP-6a "/pair-setup-pin" steps with that PIN
      (one more than it when wrongPin) and, after an accepted proof, the
      key exchange: {"proof": status, "exchange": status or null}
  {"pair-verify": {}}     both "/pair-verify" steps: {"verify": [status, status or null]}
  {"connect": {}}         opens the connection without sending anything
  {"close": {}}           closes the connection
  {"hold": {"seconds": 0.2}}   waits
  {"wait-file": {"path": P}}   waits until the test creates P (at most 30 s)

"tool" starts TOOL (airplay-receiver-tool), fetches "/info", pairs with the
PIN the tool prints, verifies, leaves, waits until the receiver waits for a
phone again and stops the tool; it prints what it saw as one JSON object.

Only python3's standard library and python3-cryptography are used.
"""
import json
import os
import plistlib
import queue
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairing_phone  # noqa: E402


def to_plist(value):
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return bytes.fromhex(value["$data"])
        return {k: to_plist(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_plist(v) for v in value]
    return value


def txt_entries(data):
    entries, at = {}, 0
    while at < len(data):
        length = data[at]
        entry = data[at + 1:at + 1 + length].decode("utf-8")
        key, _, text = entry.partition("=")
        entries[key] = text
        at += 1 + length
    return entries


def from_plist(value, key=""):
    if isinstance(value, bytes):
        out = {"$data": value.hex()}
        if key.startswith("txt"):
            out["$txt"] = txt_entries(value)
        return out
    if isinstance(value, dict):
        return {k: from_plist(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [from_plist(v) for v in value]
    return value


class Connection:
    """One control connection speaking RTSP/HTTP-style requests."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.cseq = 0
        self.data = b""

    def send(self, method, path, body=b"", headers=None, protocol="RTSP/1.0", cseq=True):
        lines = ["%s %s %s" % (method, path, protocol)]
        if cseq is True:
            self.cseq += 1
            lines.append("CSeq: %d" % self.cseq)
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if body:
            lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body)
        return self.read_reply()

    def read_reply(self):
        while b"\r\n\r\n" not in self.data:
            self._fill()
        end = self.data.index(b"\r\n\r\n")
        lines = self.data[:end].decode("utf-8").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name] = value.strip()
        length = int(headers.get("Content-Length", "0"))
        while len(self.data) < end + 4 + length:
            self._fill()
        body = self.data[end + 4:end + 4 + length]
        self.data = self.data[end + 4 + length:]
        protocol, status, reason = lines[0].split(" ", 2)
        return {"protocol": protocol, "status": int(status), "reason": reason, "headers": headers, "body": body}

    # What pairing_phone.Phone asks of a connection.
    def post(self, path, body=b"", content_type="application/octet-stream"):
        reply = self.send("POST", path, body, {"Content-Type": content_type})
        return reply["status"], reply["headers"], reply["body"]

    def post_plist(self, body):
        return self.post("/pair-setup-pin", plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                         "application/x-apple-binary-plist")

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise SystemExit("receiver closed the connection")
        self.data += chunk


class KnownPin:
    """Stands for the receiver tool's PIN events: the test knows the PIN."""

    def __init__(self, pin):
        self.pin = pin

    def wait_for(self, name, timeout=10):
        return {"event": name, "pin": self.pin}


def encode_body(spec):
    if not spec:
        return b""
    if "plist" in spec:
        fmt = plistlib.FMT_XML if spec.get("format") == "xml" else plistlib.FMT_BINARY
        return plistlib.dumps(to_plist(spec["plist"]), fmt=fmt)
    if "hex" in spec:
        return bytes.fromhex(spec["hex"])
    return spec.get("text", "").encode("utf-8")


def decode_reply(reply):
    out = dict(reply)
    body = reply["body"]
    if reply["headers"].get("Content-Type") == "application/x-apple-binary-plist" and body:
        out["body"] = {"plist": from_plist(plistlib.loads(body))}
    else:
        out["body"] = {"text": body.decode("latin-1")}
    return out


def run_requests(port, actions):
    connections, phones, results = {}, {}, []

    def connection(name):
        if name not in connections:
            connections[name] = Connection(port)
            phones[name] = pairing_phone.Phone(connections[name])
        return connections[name]

    for action in actions:
        name = action.get("c", "main")
        if "request" in action:
            r = action["request"]
            reply = connection(name).send(r["method"], r["path"], encode_body(r.get("body")), r.get("headers"),
                                          r.get("protocol", "RTSP/1.0"), r.get("cseq", True))
            results.append(decode_reply(reply))
        elif "pin-pairing" in action:
            p = action["pin-pairing"]
            connection(name)
            proof, exchange = phones[name].pin_pairing(KnownPin(p["pin"]), 1 if p.get("wrongPin") else 0)
            results.append({"proof": proof, "exchange": exchange})
        elif "pair-verify" in action:
            connection(name)
            results.append({"verify": list(phones[name].verify())})
        elif "connect" in action:
            connection(name)
        elif "close" in action:
            if name in connections:
                connections.pop(name).close()
        elif "wait-file" in action:
            deadline = time.monotonic() + action["wait-file"].get("timeout", 30)
            while not os.path.exists(action["wait-file"]["path"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        elif "hold" in action:
            time.sleep(action["hold"].get("seconds", 0.1))
    return results


class Tool(pairing_phone.Tool):
    """The receiver tool with every event it printed kept in order."""

    def __init__(self, path, arguments):
        self.process = subprocess.Popen([path] + arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.events = queue.Queue()
        self.seen = []
        self.port = json.loads(self.process.stdout.readline())["controlPort"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            self.seen.append(event)
            self.events.put(event)

    def wait_for_health(self, health, timeout=10):
        while True:
            event = self.wait_for("health", timeout)
            if event["health"] == health:
                return event


def run_tool_session(path, arguments):
    """Receiver information, PIN pairing with the PIN the tool prints,
    pair-verify, then the phone leaves and the tool is stopped."""
    tool = Tool(path, arguments)
    out = {"controlPort": tool.port}
    try:
        c = Connection(tool.port)
        reply = c.send("GET", "/info")
        info = plistlib.loads(reply["body"])
        out["info"] = {"status": reply["status"], "keys": sorted(info), "pk": info["pk"].hex(),
                       "features": info["features"]}
        phone = pairing_phone.Phone(c)
        out["pinPairing"] = list(phone.pin_pairing(tool))
        out["verify"] = list(phone.verify())
        c.close()
        tool.wait_for_health("waitingForPhone")
    except (AssertionError, queue.Empty, KeyError) as error:
        out["error"] = repr(error)
    out["exit"] = tool.stop()
    out["events"] = tool.seen
    return out


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "tool":
        json.dump(run_tool_session(sys.argv[2], sys.argv[3:]), sys.stdout)
        sys.stdout.write("\n")
        return
    if len(sys.argv) >= 3 and sys.argv[1] == "requests":
        json.dump(run_requests(int(sys.argv[2]), json.load(sys.stdin)), sys.stdout)
        sys.stdout.write("\n")
        return
    raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
