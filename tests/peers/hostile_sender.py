#!/usr/bin/python3
"""A hostile sender against the receiver tool's control port on loopback.

  hostile_sender.py TOOL CASE...

Starts TOOL (airplay-receiver-tool) and plays each named case against it;
after each case it checks on a fresh connection that the tool still answers
GET "/info". Prints one JSON object: {CASE: {...what was seen...,
"servesAfterwards": bool}, "exit": status}. The tool is ended on every way
out.

Cases:
  bodies       property lists the plist library must never see (deep
               nesting, reference cycles, shared subtrees that expand
               exponentially, deep XML) and one that is merely long (an
               array of many references to one number), posted to every
               route that reads a property list; each route's reply is
               compared with its reply to a body that is no property list
  parameters   a GET_PARAMETER naming "volume" a hundred thousand times
  pipelined    a peer that pipelines large requests and never reads: how
               many it could send before the receiver stopped reading, and
               whether every one was answered once it read
  half         half a request, then a byte now and then: when the
               receiver closes it, and whether another phone is served
               beside it
  pairing      a key sent in the clear with "/pair-setup" offered to
               "/pair-verify", then a stream SETUP
  idle         connections that hold the slot and say nothing (one sends
               nothing, one sends OPTIONS and then nothing): how long a
               phone that comes later waits to be served, when the quiet
               holder is closed while the phone waits, and whether a lone
               quiet connection is closed in the end
  held         a stranger on another host that holds the control slot
               busy and connects again whenever it is closed, while a
               phone pairs with the PIN the tool prints and verifies
  strangers    two thousand connections one after another, each OPTIONS
               and close: the receiver's log bytes per connection and how
               far its peak memory rose over its idle size
  pins         a stranger on another host that asks for a PIN thirty times,
               one connection after another, each time leaving the PIN
               flow for "/pair-setup" and never proving a PIN: how many
               asks were answered 200 in how many seconds, how many PINs
               the tool showed, and whether the phone then pairs
  reconnect    twenty times a phone that closes and connects again at once,
               its first request on the new connection not retried
  trickle      950 KB of headers, then a body one byte per segment: whether
               the whole request is answered once its last byte is in

Binary property lists are written here with struct, since plistlib can
write neither a cycle nor a shared subtree. Only python3's standard library
and python3-cryptography are used.
"""
import json
import os
import plistlib
import queue
import select
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairing_phone  # noqa: E402

BINARY = "application/x-apple-binary-plist"
TOOL = None  # the receiver tool under attack
LOG_PATH = None  # the file its log goes to


# ---- Binary property lists by hand

def length_marker(kind, count):
    if count < 15:
        return bytes([kind << 4 | count])
    return bytes([kind << 4 | 0x0F, 0x12]) + struct.pack(">I", count)


def bplist(objects, ref_size=4, top=0):
    """objects: ("array", [refs]), ("dict", [(key ref, value ref)]),
    ("int", n) or ("string", text)."""
    body, offsets = bytearray(b"bplist00"), []
    ref = {1: ">B", 2: ">H", 4: ">I"}[ref_size]
    for kind, value in objects:
        offsets.append(len(body))
        if kind == "array":
            body += length_marker(0xA, len(value)) + b"".join(struct.pack(ref, r) for r in value)
        elif kind == "dict":
            body += length_marker(0xD, len(value))
            body += b"".join(struct.pack(ref, k) for k, _ in value) + b"".join(struct.pack(ref, v) for _, v in value)
        elif kind == "int":
            body += b"\x13" + struct.pack(">q", value)
        else:
            body += length_marker(0x5, len(value)) + value.encode("ascii")
    table = len(body)
    body += b"".join(struct.pack(">I", o) for o in offsets)
    body += struct.pack(">6xBBQQQ", 4, ref_size, len(objects), top, table)
    return bytes(body)


def deep_arrays(depth):
    return bplist([("array", [i + 1]) for i in range(depth - 1)] + [("array", [])])


def shared_subtrees(levels, fan_out):
    """Each level an array of fan_out references to the next: fan_out**levels objects once expanded."""
    return bplist([("array", [i + 1] * fan_out) for i in range(levels)] + [("int", 7)], ref_size=2)


def cycle():
    return bplist([("dict", [(1, 2)]), ("string", "streams"), ("array", [0])])


def many_references(count):
    return bplist([("array", [1] * count), ("int", 96)], ref_size=2)


def deep_xml(depth):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' + b"<array>" * depth +
            b"</array>" * depth + b"</plist>")


HOSTILE = {
    "deepBinary": lambda: deep_arrays(50000),
    "sharedSubtrees": lambda: shared_subtrees(3, 1000),
    "cycle": cycle,
    "deepXml": lambda: deep_xml(50000),
}

ROUTES = [
    ("GET", "/info"),
    ("POST", "/pair-setup-pin"),
    ("PUT", "/setProperty?playbackAccessLog"),
    ("SETUP", "rtsp://127.0.0.1/1"),
    ("POST", "/audioMode"),
]


# ---- Helpers

def connect(port, timeout=20):
    """A connection the receiver took: the slot of the one closed just
    before may still be held for a moment, so a refused one is tried again."""
    deadline = time.monotonic() + 10
    while True:
        c = pairing_phone.Connection(port)
        c.sock.settimeout(timeout)
        try:
            if c.send("OPTIONS", "*")["status"] == 200:
                return c
        except (OSError, SystemExit):
            pass
        c.close()
        if time.monotonic() > deadline:
            raise SystemExit("the receiver takes no connection")
        time.sleep(0.05)


def serves(port):
    try:
        c = connect(port, 10)
        reply = c.send("GET", "/info")
        c.close()
        return reply["status"] == 200 and plistlib.loads(reply["body"]).get("pk") is not None
    except (OSError, SystemExit, plistlib.InvalidFileException):
        return False


def summary(reply):
    return {"status": reply["status"], "body": reply["body"][:200].decode("latin-1")}


def closed_by_peer(sock, timeout):
    """Seconds until the receiver closes the connection; None when it does not."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return time.monotonic() - start
    except socket.timeout:
        return None
    except ConnectionResetError:
        return time.monotonic() - start


# ---- Cases

def case_bodies(port):
    out = {}
    c = connect(port, 15)
    for method, path in ROUTES:
        headers = {"Content-Type": BINARY}
        expected = summary(c.send(method, path, b"not a property list", headers))
        route = {"unparseable": expected}
        for name, make in HOSTILE.items():
            route[name] = summary(c.send(method, path, make(), headers))
            route[name]["sameAsUnparseable"] = route[name] == expected
        # Read in time for the connection's timeout, not tens of seconds.
        route["manyReferences"] = summary(c.send(method, path, many_references(60000), headers))
        out[method + " " + path] = route
    c.close()
    return out


def case_parameters(port):
    c = connect(port)
    reply = c.send("GET_PARAMETER", "*", b"volume\r\n" * 100000, {"Content-Type": "text/parameters"})
    c.close()
    return {"status": reply["status"], "body": reply["body"].decode("utf-8")}


def case_pipelined(port, total=100000):
    c = connect(port)
    pad = "p" * 1000
    sock = c.sock
    sock.setblocking(False)
    sent, pending = 0, b""
    stalled_since = None
    while sent < total:
        if not pending:
            pending = c.encode("GET", "/info", headers={"X-Padding": pad})
        _, writable, _ = select.select([], [sock], [], 0.2)
        if not writable:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 2:
                break
            continue
        stalled_since = None
        try:
            n = sock.send(pending)
        except BlockingIOError:
            continue
        pending = pending[n:]
        if not pending:
            sent += 1
    # A request cut short stays unsent: finishing it would wait on a
    # receiver that waits for this peer to read. Every whole one is answered.
    sock.setblocking(True)
    sock.settimeout(30)
    answered = 0
    try:
        while answered < sent:
            reply = c.read_reply()
            if reply["status"] != 200:
                break
            answered += 1
    except (OSError, SystemExit):
        pass
    c.close()
    return {"stoppedReading": sent < total, "sent": sent, "answered": answered}


def case_half(port):
    out = {}
    holder = connect(port)
    holder.sock.sendall(b"GET /info RTSP/1.0\r\nCSeq: 1\r\n")
    time.sleep(0.3)
    second = pairing_phone.Connection(port)
    second.sock.settimeout(5)
    out["secondPhoneServedWhileHeld"] = second.send("OPTIONS", "*")["status"] == 200
    second.close()
    # A byte every two seconds does not keep the request alive.
    start = time.monotonic()
    closed = None
    holder.sock.settimeout(2)
    while time.monotonic() - start < 20:
        try:
            holder.sock.sendall(b"X")
            if holder.sock.recv(65536) == b"":
                closed = time.monotonic() - start
                break
        except socket.timeout:
            continue
        except OSError:
            closed = time.monotonic() - start
            break
    holder.close()
    out["closedAfterSeconds"] = None if closed is None else round(closed + 0.3, 1)
    return out


def case_pairing(port):
    c = connect(port)
    stranger = pairing_phone.Phone(c)
    key = pairing_phone.raw(stranger.signing_key.public_key())
    status, _, body = c.post("/pair-setup", key)
    stranger.receiver_key = body
    out = {"pairSetup": status, "receiverKeyBytes": len(body), "verify": list(stranger.verify())}
    streams = [{"type": 110, "streamConnectionID": 1}, {"type": 96, "ct": 8, "spf": 480, "sr": 44100}]
    reply = c.send("SETUP", "rtsp://127.0.0.1/1", plistlib.dumps({"streams": streams}, fmt=plistlib.FMT_BINARY),
                   {"Content-Type": BINARY})
    out["streamSetup"] = summary(reply)
    c.close()
    return out


def first_served(port, limit):
    """Seconds until a connection's first OPTIONS is answered, trying anew
    while the slot is held; None when none is within the limit."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        c = pairing_phone.Connection(port)
        c.sock.settimeout(5)
        try:
            if c.send("OPTIONS", "*")["status"] == 200:
                c.close()
                return time.monotonic() - start
        except (OSError, SystemExit):
            pass
        c.close()
        time.sleep(0.05)
    return None


def served_after(port):
    start = time.monotonic()
    c = pairing_phone.Connection(port)
    c.sock.settimeout(5)
    ok = c.send("OPTIONS", "*")["status"] == 200
    c.close()
    return round(time.monotonic() - start, 2) if ok else None


def memory_kb(field):
    for line in open("/proc/%d/status" % TOOL.process.pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return None


def case_strangers(port, rounds=2000):
    """Connections that ask OPTIONS or the receiver's information and leave:
    the log and memory they cost, and how often the user was shown
    "pairing", counted up to the PIN a phone then asks for (its events come
    in order after theirs, its own "pairing" last)."""
    questions = [b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", b"GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n"]
    idle_kb = memory_kb("VmRSS")
    before = os.path.getsize(LOG_PATH)
    served = 0
    for i in range(rounds):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(questions[i % 2])
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = c.recv(4096)
            if not chunk:
                break
            reply += chunk
        served += reply.startswith(b"RTSP/1.0 200")
        c.close()
    out = {"rounds": rounds, "served": served,
           "logBytesPerConnection": round((os.path.getsize(LOG_PATH) - before) / rounds, 1),
           "peakMemoryRiseKB": memory_kb("VmHWM") - idle_kb}
    phone = pairing_phone.Connection(port)
    phone.post("/pair-pin-start")
    pairing = 0
    while True:
        event = TOOL.events.get(timeout=20)
        if event["event"] == "pin":
            break
        pairing += event["event"] == "health" and event["health"] == "pairing"
    phone.sock.close()
    out["shownPairing"] = pairing
    return out


def stranger_connection(port, host="127.0.0.2"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((host, 0))
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    return sock


def case_held(port):
    stop = threading.Event()
    holding = threading.Event()

    def stranger():
        while not stop.is_set():
            try:
                sock = stranger_connection(port)
                while not stop.is_set():
                    sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                    if not sock.recv(4096):
                        break
                    holding.set()
                    stop.wait(0.5)
                sock.close()
            except OSError:
                stop.wait(0.05)

    thread = threading.Thread(target=stranger, daemon=True)
    thread.start()
    try:
        if not holding.wait(10):
            raise SystemExit("the stranger never held the slot")
        c = pairing_phone.Connection(port)
        phone = pairing_phone.Phone(c)
        out = {"pinPairing": list(phone.pin_pairing(TOOL)), "verify": list(phone.verify())}
        c.close()
        return out
    finally:
        stop.set()
        thread.join()


def case_pins(port, rounds=30):
    """A stranger on another host asks for a PIN on one connection after
    another and never proves it; then the phone pairs. The PINs the tool
    showed meanwhile, and how many asks were answered 200."""
    while True:  # what came before is no part of this case
        try:
            TOOL.events.get_nowait()
        except queue.Empty:
            break
    answered, start = 0, time.monotonic()
    for _ in range(rounds):
        sock = stranger_connection(port)
        c = pairing_phone.Connection.__new__(pairing_phone.Connection)
        c.sock, c.cseq, c.data = sock, 0, b""
        try:
            answered += c.post("/pair-pin-start")[0] == 200
            # A step that is no PIN step ends the PIN flow with the connection.
            c.post("/pair-setup", os.urandom(32))
        except (OSError, SystemExit):
            pass
        sock.close()
    seconds = time.monotonic() - start
    shown = set()
    while True:
        try:
            event = TOOL.events.get(timeout=1)
        except queue.Empty:
            break
        if event["event"] == "pin":
            shown.add(event["pin"])
    phone = pairing_phone.Phone(connect(port))
    out = {"answered": answered, "seconds": round(seconds, 2), "pinsShown": len(shown), "pinPairing": list(phone.pin_pairing(TOOL)),
           "verify": list(phone.verify())}
    phone.c.close()
    return out


def case_idle(port):
    out = {}
    for name, opening in (("silent", None), ("options", "OPTIONS")):
        quiet = pairing_phone.Connection(port)
        if opening:
            quiet.sock.settimeout(5)
            quiet.send(opening, "*")
        out[name + "ThenPhoneServedAfter"] = served_after(port)
        # The phone stays: the quiet holder gives way at its deadline.
        phone = connect(port)
        closed = closed_by_peer(quiet.sock, 20)
        out[name + "ClosedAfterSeconds"] = None if closed is None else round(closed, 1)
        out[name + "PhoneServedAfterwards"] = phone.send("OPTIONS", "*")["status"] == 200
        phone.close()
        quiet.close()
    # Alone, a quiet connection that never paired is closed in the end.
    lone = connect(port)
    closed = closed_by_peer(lone.sock, 90)
    out["loneClosedAfterSeconds"] = None if closed is None else round(closed, 1)
    lone.close()
    return out


def case_reconnect(port, rounds=20):
    served = 0
    for _ in range(rounds):
        c = pairing_phone.Connection(port)
        c.sock.settimeout(10)
        try:
            if c.send("OPTIONS", "*")["status"] == 200:
                served += 1
        except (OSError, SystemExit):
            pass
        c.close()
    return {"rounds": rounds, "servedAtOnce": served}


def case_trickle(port, header_bytes=950000, body_bytes=400):  # body_bytes a multiple of 8
    c = connect(port)
    sock = c.sock
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = "GET_PARAMETER * RTSP/1.0\r\nCSeq: 7\r\nContent-Type: text/parameters\r\n"
    line = "X-Padding: " + "p" * 988 + "\r\n"
    head += line * (header_bytes // len(line))
    head += "Content-Length: %d\r\n\r\n" % body_bytes
    sock.sendall(head.encode("ascii"))
    body = (b"volume\r\n" * body_bytes)[:body_bytes]
    for i in range(body_bytes):
        sock.sendall(body[i:i + 1])
        time.sleep(0.002)  # one segment each
    sock.settimeout(30)
    reply = c.read_reply()
    c.close()
    return {"headBytes": len(head), "status": reply["status"], "body": reply["body"].decode("utf-8")}


CASES = {
    "bodies": case_bodies,
    "parameters": case_parameters,
    "pipelined": case_pipelined,
    "strangers": case_strangers,
    "held": case_held,
    "half": case_half,
    "pairing": case_pairing,
    "idle": case_idle,
    "pins": case_pins,
    "reconnect": case_reconnect,
    "trickle": case_trickle,
}


def main():
    if len(sys.argv) < 3 or any(name not in CASES for name in sys.argv[2:]):
        raise SystemExit(__doc__)
    global TOOL, LOG_PATH
    log = tempfile.NamedTemporaryFile(prefix="hostile-sender-log-")
    LOG_PATH = log.name
    tool = TOOL = pairing_phone.Tool(sys.argv[1], stderr=log)
    out = {}
    for name in sys.argv[2:]:
        try:
            out[name] = CASES[name](tool.port)
        except (AssertionError, OSError, SystemExit, ValueError, KeyError) as error:
            out[name] = {"error": repr(error)}
        out[name]["servesAfterwards"] = serves(tool.port)
    out["exit"] = tool.stop()
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
