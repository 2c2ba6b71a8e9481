#!/usr/bin/python3
"""An independent AirPlay sender ("phone") for the receiver session.

  airplay_phone.py requests PORT < actions.json
  airplay_phone.py tool TOOL [TOOL ARGUMENTS...]
  airplay_phone.py session TOOL CONFIG.json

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
  {"pipeline": {"requests": [REQUEST, ...], "replies": N, "timeout": 2}}
      writes the requests in one piece, then reads the replies (at most N,
      default one for each request) that come within the time:
      {"replies": [...]}
  {"read": {"timeout": 1}}     the replies that still come within the time
  {"udp": {"port": P, "source": "127.0.0.2", "hex": "...", "timeout": 1}}
      one datagram from that address: {"reply": HEX or null}
  {"pin-pairing": {"pin": "1234", "wrongPin": false}}
      "/pair-pin-start", then the SRP-6a "/pair-setup-pin" steps with that PIN
      (one more than it when wrongPin) and, after an accepted proof, the
      key exchange: {"proof": status, "exchange": status or null}
  {"pair-verify": {}}     both "/pair-verify" steps: {"verify": [status, status or null]}
  {"connect": {}}         opens the connection without sending anything;
                          {"connect": {"as": "main"}} is the same phone (its
                          paired key) on this new connection
  {"close": {}}           closes the connection
  {"hold": {"seconds": 0.2}}   waits
  {"wait-file": {"path": P}}   waits until the test creates P (at most 30 s)

"tool" starts TOOL (airplay-receiver-tool), fetches "/info", pairs with the
PIN the tool prints, verifies, leaves, waits until the receiver waits for a
phone again and stops the tool; it prints what it saw as one JSON object.

"session" plays a whole mirroring session against TOOL: it pairs, verifies,
sends the key-material SETUP with a timing port of its own (answering the
receiver's probes), sets up the mirror and audio streams, streams the
access units of the files CONFIG names ("streams": [{"codec", "file",
"width", "height"}], "audioUnits") encrypted with the keys derived as the
receiver documents, then sends TEARDOWN; it prints what it saw. CONFIG may
also give "interloper" (halfway through the first stream the control
connection closes, a stranger that never paired sends SETUP with key
material of its own, "interloperSetup" is the status it got, and the
session ends after the last frame without TEARDOWN), "interloperPin" (as
"interloper", but once a frame is shown a stranger on another host asks
five times for a PIN;
"interloperPins" are the statuses it got), "toolArguments", "eventsFile" (each line the tool prints is also
appended there as it comes) and "holdUntilFile" (after the last frame the
session waits until the test creates that file, at most 120 s). Hostile
additions, each from the phone's own address: "forgedAudio" (before each
audio packet a header-only packet with its sequence number from another
port), "secondMirror" (halfway through the first stream a second mirror
connection sends a heartbeat; "secondMirror" says whether it was "closed"
or stayed "open"), "configStorm": {"count": N, "other": FILE} (before the
first stream, N codec configurations alternating between the other file's
and the stream's own, ending with its own), "spsSize": [W, H] (the first
H.264 stream's SPS claims that picture size; "waitForFrames": false then
goes on without waiting for its frames, "frameWaitSeconds" waits that long
for them instead of 60 s), "mirrorSquatter" (before the phone's
mirror connection another sends one heartbeat and then nothing; once the
receiver has read it, needing "stderrFile", the phone connects;
"mirrorSquatter" says whether that connection was "closed" after the first
stream or stayed "open"), "mirrorGarbage": CASE (just before the phone's
mirror connection another sends garbage and stays open: "randomHeaders",
"randomPackets", "sizePastLimit", "halfHeader", "halfPayload",
"oversizedConfig", "largeConfig", "malformedConfig" or "hevcConfig"), "flood": N (before TEARDOWN, N
NTP requests and N short datagrams to the timing port, N junk packets to
the audio data port from the phone's audio socket and N from other ports)
and "stderrFile" (the tool's log goes there). The session also gives the
tool's peak resident memory, "peakMemoryKB".

"mirror CONFIG.json" mirrors to a receiver that already runs: it finds the
control port as a phone does, through Bonjour ("browse": the argv of an
avahi-browse -rpt _airplay._tcp that reaches the receiver's daemon), takes
the PIN from the output of the command "pinCommand" (run when the receiver
shows it), pairs, verifies, sets up the mirror stream, sends the access
units of "streams" (as "session"), creates "sentFile", waits for
"holdUntilFile", then sends TEARDOWN; it prints what it saw. With
"repeatUntilHold" the streams play over and over until "holdUntilFile"
exists (at most ten minutes).

"cycles TOOL CONFIG.json" pairs once with TOOL, then plays "cycles" short
sessions over new connections as a phone that comes back does: pair-verify,
both SETUPs (mirror and audio), RECORD, the first of "streams" with
"audioPackets" audio packets (default 50), TEARDOWN, then it waits until
the receiver waits for a phone again. It prints the tool's resident memory
(VmRSS, KB) after each cycle, "rssKB", and at the end its threads, open
descriptors and "mallocHeaps", the 64 MiB reservations glibc makes for each
heap past the first.

Only python3's standard library and python3-cryptography are used.
"""
import hashlib
import json
import os
import plistlib
import queue
import socket
import struct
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


Connection = pairing_phone.Connection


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
        elif "pipeline" in action:
            p = action["pipeline"]
            conn = connection(name)
            wire = b""
            for r in p["requests"]:
                wire += conn.encode(r["method"], r["path"], encode_body(r.get("body")), r.get("headers"),
                                    r.get("protocol", "RTSP/1.0"), r.get("cseq", True))
            conn.sock.sendall(wire)
            replies = []
            conn.sock.settimeout(p.get("timeout", 2))
            try:
                for _ in range(p.get("replies", len(p["requests"]))):
                    replies.append(decode_reply(conn.read_reply()))
            except socket.timeout:
                pass
            conn.sock.settimeout(20)
            results.append({"replies": replies})
        elif "udp" in action:
            u = action["udp"]
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((u.get("source", "127.0.0.1"), 0))
            sock.settimeout(u.get("timeout", 1))
            sock.sendto(bytes.fromhex(u["hex"]), ("127.0.0.1", u["port"]))
            try:
                results.append({"reply": sock.recvfrom(2048)[0].hex()})
            except socket.timeout:
                results.append({"reply": None})
            sock.close()
        elif "read" in action:
            conn = connection(name)
            replies = []
            conn.sock.settimeout(action["read"].get("timeout", 1))
            try:
                while True:
                    replies.append(decode_reply(conn.read_reply()))
            except (socket.timeout, SystemExit):
                pass
            conn.sock.settimeout(20)
            results.append({"replies": replies})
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
            like = action["connect"].get("as")
            if like:  # the same phone on another connection: its paired key
                phones[name].signing_key = phones[like].signing_key
                phones[name].receiver_key = phones[like].receiver_key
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

    def __init__(self, path, arguments, events_file=None, stderr_file=None):
        self.seen = []
        self.events_file = open(events_file, "a", buffering=1) if events_file else None
        super().__init__(path, arguments, open(stderr_file, "w") if stderr_file else None)

    def peak_memory_kb(self):
        for line in open("/proc/%d/status" % self.process.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return None

    def received(self, event):
        if self.events_file:
            self.events_file.write(json.dumps(event) + "\n")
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
    except (AssertionError, queue.Empty, KeyError, OSError, SystemExit) as error:
        out["error"] = repr(error)
    out["exit"] = tool.stop()
    out["events"] = tool.seen
    return out


def read_stream(path):
    """A stream file the test wrote: [u32 length][configuration], then per
    access unit [u8 keyframe][u32 length][NAL units behind 4-byte lengths]."""
    data = open(path, "rb").read()
    (n,) = struct.unpack_from(">I", data, 0)
    config, at, units = data[4:4 + n], 4 + n, []
    while at < len(data):
        key = data[at] == 1
        (n,) = struct.unpack_from(">I", data, at + 1)
        units.append((key, data[at + 5:at + 5 + n]))
        at += 5 + n
    return config, units


def mirror_header(size, payload_type, flags=0, option=0, ntp=0, dimensions=None):
    h = bytearray(128)
    struct.pack_into("<IBBH", h, 0, size, payload_type, flags, option)
    struct.pack_into("<Q", h, 8, ntp)
    if dimensions:
        struct.pack_into("<ff", h, 40, *dimensions)
        struct.pack_into("<ff", h, 56, *dimensions)
    return bytes(h)


def derive_stream_keys(ekey, shared, connection_id):
    """The receiver's documented scheme: K, then the video key and IV."""
    k = hashlib.sha512(ekey + shared).digest()[:16]
    video_key = hashlib.sha512(b"AirPlayStreamKey" + str(connection_id).encode() + k).digest()[:16]
    video_iv = hashlib.sha512(b"AirPlayStreamIV" + str(connection_id).encode() + k).digest()[:16]
    return k, video_key, video_iv


def _rbsp(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def _escaped(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class _Bits:
    def __init__(self, data):
        self.bits = "".join("{:08b}".format(b) for b in data)
        self.at = 0

    def u(self, n):
        value = int(self.bits[self.at:self.at + n] or "0", 2)
        self.at += n
        return value

    def ue(self):
        zeros = 0
        while self.bits[self.at] == "0":
            zeros += 1
            self.at += 1
        self.at += 1
        return (1 << zeros) - 1 + self.u(zeros)


def _ue_bits(value):
    value += 1
    return "0" * (value.bit_length() - 1) + format(value, "b")


def resized_avcc(record, width, height):
    """The avcC record with its SPS rewritten to claim width x height
    (progressive, no scaling lists, as x264 writes it)."""
    (n,) = struct.unpack_from(">H", record, 6)
    sps, rest = record[8:8 + n], record[8 + n:]
    r = _Bits(_rbsp(sps[1:]))
    profile = r.u(8)
    r.u(16)
    r.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        if r.ue() == 3:
            r.u(1)
        r.ue()
        r.ue()
        r.u(1)
        assert r.u(1) == 0, "scaling lists"
    r.ue()
    poc = r.ue()
    assert poc != 1, "picture order count type 1"
    if poc == 0:
        r.ue()
    r.ue()
    r.u(1)
    start = r.at
    r.ue()
    r.ue()
    tail = r.bits[r.at:]
    bits = r.bits[:start] + _ue_bits(width // 16 - 1) + _ue_bits(height // 16 - 1) + tail[:tail.rindex("1") + 1]
    bits += "0" * (-len(bits) % 8)
    body = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    new_sps = sps[:1] + _escaped(body)
    return record[:6] + struct.pack(">H", len(new_sps)) + new_sps + rest


def flood(count, timing_port, audio_port, phone_audio):
    """Datagrams a stranger sharing the phone's address can send at will."""
    ntp, strangers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), []
    ntp.bind(("127.0.0.1", 0))
    for _ in range(64):
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.1", 0))
        strangers.append(stranger)
    request = bytearray(48)
    request[0] = 0x23
    for index in range(count):
        ntp.sendto(bytes(request), ("127.0.0.1", timing_port))
        ntp.sendto(os.urandom(32), ("127.0.0.1", timing_port))
        junk = struct.pack(">BBHII", 0x80, 96, (20000 + index) & 0xFFFF, index, 1) + os.urandom(64)
        phone_audio.sendto(junk, ("127.0.0.1", audio_port))
        strangers[index % len(strangers)].sendto(junk, ("127.0.0.1", audio_port))
        if index % 64 == 63:
            time.sleep(0.002)  # the kernel's buffers hold what the receiver has not read yet
    for stranger in strangers:
        stranger.close()
    ntp.close()


class TimingResponder:
    """The phone's timing port: answers every probe of the receiver."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.probes = 0
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while self.running:
            try:
                probe, receiver = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            self.probes += 1
            reply = bytearray(32)
            reply[0], reply[1] = 0x80, 0xD3
            reply[24:32] = probe[24:32]
            self.sock.sendto(bytes(reply), receiver)

    def stop(self):
        self.running = False


def listening_ports(pid):
    """The TCP and UDP ports the process listens on, from ss."""
    out = subprocess.run(["ss", "-H", "-ltunp"], capture_output=True, text=True).stdout
    ports = []
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            local = line.split()[4]
            ports.append(int(local.rsplit(":", 1)[1]))
    return sorted(ports)


def key_setup(c, timing):
    """The SETUP that hands over the stream keys and the phone's timing port."""
    ekey, eiv = os.urandom(16), os.urandom(16)
    body = {"ekey": ekey, "eiv": eiv, "timingPort": timing.port, "timingProtocol": "NTP",
            "isScreenMirroringSession": True}
    reply = c.send("SETUP", "rtsp://127.0.0.1/%d" % os.getpid(), plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                   {"Content-Type": "application/x-apple-binary-plist"})
    return ekey, eiv, reply


def stream_setup(c):
    """The SETUP of the picture and the sound: the stream connection's id,
    the socket the receiver sends audio control to, the reply and its body."""
    connection_id = int.from_bytes(os.urandom(7), "big")
    audio_control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    audio_control.bind(("127.0.0.1", 0))
    streams = [{"type": 110, "streamConnectionID": connection_id, "usingScreen": True},
               {"type": 96, "ct": 8, "spf": 480, "sr": 44100, "audioFormat": 0x1000000,
                "controlPort": audio_control.getsockname()[1]}]
    reply = c.send("SETUP", "rtsp://127.0.0.1/%d" % os.getpid(),
                   plistlib.dumps({"streams": streams}, fmt=plistlib.FMT_BINARY),
                   {"Content-Type": "application/x-apple-binary-plist"})
    return connection_id, audio_control, reply, plistlib.loads(reply["body"])


def second_mirror_connection(port):
    """A second mirror connection from the phone's address sends a heartbeat:
    "closed" when the receiver ends it, "open" when it is still up after 5 s."""
    other = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        other.sendall(mirror_header(0, 2))
        return "closed" if other.recv(1) == b"" else "open"
    except socket.timeout:
        return "open"
    except OSError:
        return "closed"
    finally:
        other.close()


def mirror_squatter(port, log_file):
    """A connection from the phone's address that sends one heartbeat, in
    the clear, and then nothing; returned once the receiver has read it."""
    squatter = socket.create_connection(("127.0.0.1", port), timeout=20)
    squatter.sendall(mirror_header(0, 2))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log_file, errors="replace") as log:
            if "[AirPlayMirrorData] packet count=1 " in log.read():
                break
        time.sleep(0.02)
    return squatter


def mirror_garbage(port, case, configuration, dims):
    """A connection from the phone's address that sends one kind of garbage
    to the mirror port and stays open; returned as soon as it is sent, so
    the phone's connection may come before the receiver has read it."""
    rng = os.urandom
    if case == "randomHeaders":
        data = rng(128 * 16)
    elif case == "randomPackets":
        # Packets of every kind with small sizes and random bodies: video
        # runs through the keystream, configurations reach the adapters.
        data = b""
        for turn in range(40):
            body = rng(16 + turn * 37 % 900)
            data += mirror_header(len(body), (0, 1, 2, 5, 9)[turn % 5], 0, 0x0116, 0, dims) + body
    elif case == "sizePastLimit":
        data = mirror_header(0x7FFFFFF0, 0)
    elif case == "halfHeader":
        data = mirror_header(0, 2)[:60]
    elif case == "halfPayload":
        data = mirror_header(4096, 0) + rng(1000)
    elif case == "oversizedConfig":
        # An SPS claiming a picture far past the display, then a frame that applies it.
        body = resized_avcc(configuration, 16384, 16000)
        frame = rng(700)
        data = mirror_header(len(body), 1, 0, 0x0116, 0, dims) + body + mirror_header(len(frame), 0, 0x10) + frame
    elif case == "largeConfig":
        body = b"\x01" + rng(1 << 20)
        frame = rng(700)
        data = mirror_header(len(body), 1, 0, 0x0116, 0, dims) + body + mirror_header(len(frame), 0, 0x10) + frame
    elif case == "malformedConfig":
        body = configuration[:9] + rng(40)
        frame = rng(700)
        data = mirror_header(len(body), 1, 0, 0x0116, 0, dims) + body + mirror_header(len(frame), 0, 0x10) + frame
    elif case == "hevcConfig":
        body = b"\x01" + rng(300)
        frame = rng(700)
        data = mirror_header(len(body), 1, 0, 0x011E, 0, dims) + body + mirror_header(len(frame), 0, 0x10) + frame
    else:
        raise AssertionError("no mirror garbage case " + case)
    garbage = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        garbage.sendall(data)
    except OSError:
        pass  # closed by the receiver before it took all of it
    return garbage


class StopSession(Exception):
    """The session ends here, its control connection gone."""


def interloper_setup(port, timing_port):
    """A client that never paired sends SETUP with random key material; the
    status it is answered with."""
    deadline = time.monotonic() + 10
    while True:
        stranger = Connection(port)
        stranger.sock.settimeout(10)
        try:
            body = {"ekey": os.urandom(16), "eiv": os.urandom(16), "timingPort": timing_port,
                    "timingProtocol": "NTP", "isScreenMirroringSession": True}
            reply = stranger.send("SETUP", "rtsp://127.0.0.1/1", plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                                  {"Content-Type": "application/x-apple-binary-plist"})
            stranger.close()
            return reply["status"]
        except (OSError, SystemExit):
            stranger.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def interloper_pins(port, rounds=5):
    """A stranger on another host asks for a PIN on new connections; the
    status of each ask."""
    statuses = []
    for _ in range(rounds):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.2", 0))
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        stranger = Connection.__new__(Connection)
        stranger.sock, stranger.cseq, stranger.data = sock, 0, b""
        try:
            statuses.append(stranger.send("POST", "/pair-pin-start")["status"])
        except (OSError, SystemExit):
            statuses.append(None)
        sock.close()
    return statuses


def run_session(path, config):
    """The whole sender: pairing, verify, the key-material SETUP with its own
    timing port, mirror and audio SETUP, the H.264 then the HEVC stream over
    one mirror connection (a codec switch), audio, parameters, TEARDOWN."""
    import airplay_audio_sender
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    tool = Tool(path, config.get("toolArguments", []), config.get("eventsFile"), config.get("stderrFile"))
    out = {"controlPort": tool.port}
    timing = TimingResponder()
    try:
        c = Connection(tool.port)
        phone = pairing_phone.Phone(c)
        out["pinPairing"] = list(phone.pin_pairing(tool))
        out["verify"] = list(phone.verify())

        ekey, eiv, reply = key_setup(c, timing)
        first = plistlib.loads(reply["body"])
        out["keySetup"] = {"status": reply["status"], "reply": first}

        # An NTP request of our own to the receiver's timing port.
        ntp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ntp.settimeout(3)
        request = bytearray(48)
        request[0] = 0x23
        ntp.sendto(bytes(request), ("127.0.0.1", first["timingPort"]))
        out["ntpReplyBytes"] = len(ntp.recvfrom(1024)[0])

        connection_id, audio_control, reply, second = stream_setup(c)
        out["streamSetup"] = {"status": reply["status"], "reply": second}
        mirror_port = next(s["dataPort"] for s in second["streams"] if s["type"] == 110)
        audio = next(s for s in second["streams"] if s["type"] == 96)
        out["record"] = c.send("RECORD", "*")["status"]

        k, video_key, video_iv = derive_stream_keys(ekey, phone.shared_secret, connection_id)
        audio_thread = None
        phone_audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        phone_audio.bind(("127.0.0.1", 0))
        if config.get("audioUnits"):
            def send_audio():
                forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                forger.bind(("127.0.0.1", 0))
                interval = 480 / 44100
                for index, unit in enumerate(airplay_audio_sender.units(config["audioUnits"])):
                    if index >= 150:
                        break
                    if config.get("forgedAudio"):
                        # The phone's next sequence number, no payload, no key.
                        forger.sendto(airplay_audio_sender.rtp(1000 + index, index * 480, b""),
                                      ("127.0.0.1", audio["dataPort"]))
                    packet = airplay_audio_sender.rtp(1000 + index, index * 480,
                                                      airplay_audio_sender.encrypt(k, eiv, unit))
                    phone_audio.sendto(packet, ("127.0.0.1", audio["dataPort"]))
                    time.sleep(interval)
                forger.close()
            audio_thread = threading.Thread(target=send_audio, daemon=True)
            audio_thread.start()

        squatter = None
        if config.get("mirrorSquatter"):
            squatter = mirror_squatter(mirror_port, config.get("stderrFile"))
        garbage = None
        if config.get("mirrorGarbage"):
            configuration, _ = read_stream(config["streams"][0]["file"])
            dims = (float(config["streams"][0]["width"]), float(config["streams"][0]["height"]))
            garbage = mirror_garbage(mirror_port, config["mirrorGarbage"], configuration, dims)
        mirror = socket.create_connection(("127.0.0.1", mirror_port), timeout=20)
        encryptor = Cipher(algorithms.AES(video_key), modes.CTR(video_iv)).encryptor()
        out["framesSent"] = []
        for number, spec in enumerate(config["streams"]):
            configuration, units = read_stream(spec["file"])
            option = 0x011E if spec["codec"] == "hevc" else 0x0116
            dims = (float(spec["width"]), float(spec["height"]))
            if number == 0 and config.get("spsSize"):
                configuration = resized_avcc(configuration, *config["spsSize"])
            if number == 0 and config.get("configStorm"):
                storm = config["configStorm"]
                other, _ = read_stream(storm["other"])
                other_option = 0x0116 if option == 0x011E else 0x011E
                for turn in range(storm["count"]):
                    own = turn % 2 == 1
                    body = configuration if own else other
                    mirror.sendall(mirror_header(len(body), 1, 0, option if own else other_option, 0, dims) + body)
            mirror.sendall(mirror_header(len(configuration), 1, 0, option, 0, dims) + configuration)
            for index, (key, unit) in enumerate(units):
                if config.get("interloper") and "interloperSetup" not in out and index == len(units) // 2:
                    # The phone's control connection drops while its media goes on,
                    # and a stranger takes the slot with key material of its own.
                    c.close()
                    out["interloperSetup"] = interloper_setup(tool.port, timing.port)
                if config.get("interloperPin") and "interloperPins" not in out and index == len(units) // 2:
                    # The phone's control connection drops while its mirror goes on,
                    # its picture shown, and a stranger asks for a PIN.
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not any(e["event"] == "frame" for e in list(tool.seen)):
                        time.sleep(0.02)
                    c.close()
                    out["interloperPins"] = interloper_pins(tool.port)
                if config.get("secondMirror") and "secondMirror" not in out and index == len(units) // 2:
                    out["secondMirror"] = second_mirror_connection(mirror_port)
                payload = encryptor.update(unit)
                ntp_time = ((index // 30) << 32) | int((index % 30) / 30 * 0xFFFFFFFF)
                mirror.sendall(mirror_header(len(payload), 0, 0x10 if key else 0, 0, ntp_time) + payload)
                if index % 20 == 19:
                    mirror.sendall(mirror_header(0, 2))  # a heartbeat now and then
            out["framesSent"].append(len(units))
            if garbage:
                garbage.close()
                garbage = None
            if squatter:
                out["mirrorSquatter"] = "closed" if squatter.recv(1) == b"" else "open"
                squatter.close()
                squatter = None
            # The next codec starts once the last frame of this one is out
            # (the receiver may skip a frame that a newer one replaced), as a
            # phone switches codecs between pictures.
            deadline = time.monotonic() + (config.get("frameWaitSeconds", 60) if config.get("waitForFrames", True) else 0)
            while time.monotonic() < deadline and not any(
                    e["event"] == "frame" and e.get("codec") == spec["codec"] and e.get("accessUnit") == len(units)
                    for e in list(tool.seen)):
                time.sleep(0.02)
        if audio_thread:
            audio_thread.join(10)
        if config.get("flood"):
            flood(config["flood"], first["timingPort"], audio["dataPort"], phone_audio)
            # The receiver has read the flood's timing datagrams once it answers this one.
            ntp.sendto(bytes(request), ("127.0.0.1", first["timingPort"]))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if len(ntp.recvfrom(1024)[0]) == 48:
                        break
                except socket.timeout:
                    pass
        if config.get("holdUntilFile"):
            # The mirror stays up, its last picture shown, until the test is done looking.
            deadline = time.monotonic() + 120
            while not os.path.exists(config["holdUntilFile"]) and time.monotonic() < deadline:
                time.sleep(0.05)

        if config.get("interloper") or config.get("interloperPin"):
            mirror.close()
            raise StopSession()
        reply = c.send("SET_PARAMETER", "*", b"volume: -12.5\r\n", {"Content-Type": "text/parameters"})
        reply = c.send("GET_PARAMETER", "*", b"volume\r\n", {"Content-Type": "text/parameters"})
        out["volume"] = reply["body"].decode("utf-8")
        out["listeningBeforeTeardown"] = listening_ports(tool.process.pid)
        out["teardown"] = c.send("TEARDOWN", "*")["status"]
        tool.wait_for_health("waitingForPhone")
        # Sockets close on the receiver's next turns; give them a moment.
        deadline = time.monotonic() + 5
        while listening_ports(tool.process.pid) != [tool.port] and time.monotonic() < deadline:
            time.sleep(0.05)
        out["listeningAfterTeardown"] = listening_ports(tool.process.pid)
        try:
            socket.create_connection(("127.0.0.1", mirror_port), timeout=2).close()
            out["mirrorPortAfterTeardown"] = "open"
        except OSError:
            out["mirrorPortAfterTeardown"] = "refused"
        out["timingProbesAnswered"] = timing.probes
        out["peakMemoryKB"] = tool.peak_memory_kb()
        mirror.close()
        c.close()
    except StopSession:
        pass
    except (AssertionError, queue.Empty, KeyError, StopIteration, OSError, SystemExit) as error:
        out["error"] = repr(error)
    timing.stop()
    out["exit"] = tool.stop()
    out["events"] = tool.seen
    return out


class CommandPin:
    """The PIN as the user reads it off the screen: the output of a command."""

    def __init__(self, argv):
        self.argv = argv
        self.read = None

    def wait_for(self, name, timeout=10):
        out = subprocess.run(self.argv, capture_output=True, text=True, timeout=120)
        self.read = out.stdout.strip()
        return {"event": name, "pin": self.read}


def browse_control_port(argv, timeout=60):
    """The port of the first resolved _airplay._tcp service."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
        for line in out.splitlines():
            fields = line.split(";")
            if len(fields) > 8 and fields[0] == "=" and fields[2] == "IPv4":
                return int(fields[8])
        time.sleep(0.5)
    raise AssertionError("no _airplay._tcp service resolved")


def run_mirror(config):
    """Pairing, verify and one mirror stream against a running receiver."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    out = {}
    timing = TimingResponder()
    try:
        port = browse_control_port(config["browse"])
        out["controlPort"] = port
        c = Connection(port)
        phone = pairing_phone.Phone(c)
        pin = CommandPin(config["pinCommand"])
        out["pinPairing"] = list(phone.pin_pairing(pin))
        out["pinRead"] = pin.read
        out["verify"] = list(phone.verify())
        ekey, eiv, reply = key_setup(c, timing)
        out["keySetup"] = reply["status"]
        connection_id = int.from_bytes(os.urandom(7), "big")
        streams = [{"type": 110, "streamConnectionID": connection_id, "usingScreen": True}]
        reply = c.send("SETUP", "rtsp://127.0.0.1/%d" % os.getpid(),
                       plistlib.dumps({"streams": streams}, fmt=plistlib.FMT_BINARY),
                       {"Content-Type": "application/x-apple-binary-plist"})
        second = plistlib.loads(reply["body"])
        out["streamSetup"] = reply["status"]
        mirror_port = next(s["dataPort"] for s in second["streams"] if s["type"] == 110)
        out["record"] = c.send("RECORD", "*")["status"]
        _, video_key, video_iv = derive_stream_keys(ekey, phone.shared_secret, connection_id)
        mirror = socket.create_connection(("127.0.0.1", mirror_port), timeout=20)
        encryptor = Cipher(algorithms.AES(video_key), modes.CTR(video_iv)).encryptor()
        out["framesSent"] = 0
        # With "repeatUntilHold" the streams play again and again, so that the
        # picture stays live while the test works over it.
        repeat_end = time.monotonic() + 600
        offset = 0
        while True:
            for spec in config["streams"]:
                configuration, units = read_stream(spec["file"])
                dims = (float(spec["width"]), float(spec["height"]))
                mirror.sendall(mirror_header(len(configuration), 1, 0, 0x0116, 0, dims) + configuration)
                for index, (key, unit) in enumerate(units):
                    if config.get("interloper") and "interloperSetup" not in out and index == len(units) // 2:
                        # The phone's control connection drops while its media goes on,
                        # and a stranger takes the slot with key material of its own.
                        c.close()
                        out["interloperSetup"] = interloper_setup(tool.port, timing.port)
                    payload = encryptor.update(unit)
                    at = index + offset
                    ntp_time = ((at // 30) << 32) | int((at % 30) / 30 * 0xFFFFFFFF)
                    mirror.sendall(mirror_header(len(payload), 0, 0x10 if key else 0, 0, ntp_time) + payload)
                    out["framesSent"] += 1
                    time.sleep(1 / 30)
            offset = out["framesSent"]
            if not os.path.exists(config["sentFile"]):
                open(config["sentFile"], "w").close()
            if (not config.get("repeatUntilHold") or os.path.exists(config["holdUntilFile"])
                    or time.monotonic() > repeat_end):
                break
        # The test may look for minutes on a loaded machine; the stream must outlast it.
        deadline = time.monotonic() + 240
        while not os.path.exists(config["holdUntilFile"]) and time.monotonic() < deadline:
            mirror.sendall(mirror_header(0, 2))  # heartbeats while the test looks
            time.sleep(0.5)
        out["teardown"] = c.send("TEARDOWN", "*")["status"]
        mirror.close()
        c.close()
    except (AssertionError, queue.Empty, KeyError, StopIteration, OSError, SystemExit,
            subprocess.SubprocessError) as error:
        out["error"] = repr(error)
    timing.stop()
    return out


def malloc_heaps(pid):
    """glibc's extra heaps: anonymous mappings from a 64 MiB boundary that,
    with the reserve behind them, span exactly 64 MiB."""
    size = 64 << 20
    maps = []
    for line in open("/proc/%d/maps" % pid):
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        maps.append((start, end, fields[1], len(fields) < 6))
    count = 0
    for i, (start, end, perms, anonymous) in enumerate(maps):
        if not anonymous or start % size or not perms.startswith("rw"):
            continue
        if end - start == size or (i + 1 < len(maps) and maps[i + 1][0] == end and maps[i + 1][2] == "---p"
                                   and maps[i + 1][1] - start == size):
            count += 1
    return count


def run_cycles(path, config):
    """One pairing, then "cycles" reconnects, each a whole short session."""
    import airplay_audio_sender
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    tool = Tool(path, config.get("toolArguments", []), None, config.get("stderrFile"))
    out = {"controlPort": tool.port, "rssKB": []}
    timing = TimingResponder()
    spec = config["streams"][0]
    configuration, units = read_stream(spec["file"])
    dims = (float(spec["width"]), float(spec["height"]))
    audio_units = list(airplay_audio_sender.units(config["audioUnits"]))[:config.get("audioPackets", 50)]
    try:
        c = Connection(tool.port)
        phone = pairing_phone.Phone(c)
        out["pinPairing"] = list(phone.pin_pairing(tool))
        c.close()
        for cycle in range(config["cycles"]):
            c = Connection(tool.port)
            phone.c = c
            assert phone.verify() == (200, 200), "verify failed in cycle %d" % cycle
            ekey, eiv, reply = key_setup(c, timing)
            assert reply["status"] == 200, reply["status"]
            connection_id, audio_control, reply, second = stream_setup(c)
            mirror_port = next(s["dataPort"] for s in second["streams"] if s["type"] == 110)
            audio = next(s for s in second["streams"] if s["type"] == 96)
            assert c.send("RECORD", "*")["status"] == 200
            k, video_key, video_iv = derive_stream_keys(ekey, phone.shared_secret, connection_id)
            phone_audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            phone_audio.bind(("127.0.0.1", 0))
            for index, unit in enumerate(audio_units):
                packet = airplay_audio_sender.rtp(1000 + index, index * 480,
                                                  airplay_audio_sender.encrypt(k, eiv, unit))
                phone_audio.sendto(packet, ("127.0.0.1", audio["dataPort"]))
            mirror = socket.create_connection(("127.0.0.1", mirror_port), timeout=20)
            encryptor = Cipher(algorithms.AES(video_key), modes.CTR(video_iv)).encryptor()
            mirror.sendall(mirror_header(len(configuration), 1, 0, 0x0116, 0, dims) + configuration)
            seen_before = len(tool.seen)
            for index, (key, unit) in enumerate(units):
                payload = encryptor.update(unit)
                ntp_time = ((index // 30) << 32) | int((index % 30) / 30 * 0xFFFFFFFF)
                mirror.sendall(mirror_header(len(payload), 0, 0x10 if key else 0, 0, ntp_time) + payload)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(
                    e["event"] == "frame" and e.get("accessUnit") == len(units) for e in tool.seen[seen_before:]):
                time.sleep(0.01)
            while not tool.events.empty():  # the health that counts comes after TEARDOWN
                tool.events.get_nowait()
            assert c.send("TEARDOWN", "*")["status"] == 200
            tool.wait_for_health("waitingForPhone")
            mirror.close()
            c.close()
            phone_audio.close()
            audio_control.close()
            # The receiver closes its side on its next turns.
            deadline = time.monotonic() + 5
            while listening_ports(tool.process.pid) != [tool.port] and time.monotonic() < deadline:
                time.sleep(0.02)
            for line in open("/proc/%d/status" % tool.process.pid):
                if line.startswith("VmRSS:"):
                    out["rssKB"].append(int(line.split()[1]))
            del tool.seen[:]
        out["threads"] = len(os.listdir("/proc/%d/task" % tool.process.pid))
        out["descriptors"] = len(os.listdir("/proc/%d/fd" % tool.process.pid))
        out["mallocHeaps"] = malloc_heaps(tool.process.pid)
    except (AssertionError, queue.Empty, KeyError, StopIteration, OSError, SystemExit) as error:
        out["error"] = repr(error)
    timing.stop()
    out["exit"] = tool.stop()
    return out


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "session":
        json.dump(run_session(sys.argv[2], json.load(open(sys.argv[3]))), sys.stdout)
        sys.stdout.write("\n")
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "cycles":
        json.dump(run_cycles(sys.argv[2], json.load(open(sys.argv[3]))), sys.stdout)
        sys.stdout.write("\n")
        return
    if len(sys.argv) >= 3 and sys.argv[1] == "mirror":
        json.dump(run_mirror(json.load(open(sys.argv[2]))), sys.stdout)
        sys.stdout.write("\n")
        return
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
