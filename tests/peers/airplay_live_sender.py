#!/usr/bin/python3
"""A phone streaming live against the receiver tool, for measurements.

  airplay_live_sender.py TOOL STREAM_FILE MODE WIDTH HEIGHT [FPS]
  airplay_live_sender.py mirror CONFIG.json

Starts TOOL (airplay-receiver-tool), pairs with the PIN it prints, verifies,
sets up the mirror stream and sends the access units of STREAM_FILE (the
format airplay_phone.py reads) over one mirror connection, encrypted as the
receiver documents, announced as a WIDTH x HEIGHT H.264 stream. MODE "paced" sends one access unit every 1/FPS seconds
(60 by default), as a phone does; "burst" sends them as fast as TCP allows.
Then it waits for the last frame, reads the tool's peak resident size, sends
TEARDOWN and stops the tool.

Prints one JSON object: "sent", "published" (frames the tool published),
"replaced" (frames it replaced before publication), "latencyMs" ("median",
"p99", "max": from the moment a packet's write began to the publication of
its frame on the tool's main thread, both on CLOCK_MONOTONIC), "lastFrame"
(whether the frame of the last access unit was published), "peakRssBytes",
"seconds" (the sending time), "firstMs" (the latencies of the first
three access units' frames, null for one not published), "worst" (the eight slowest frames as
[access unit, milliseconds]), and "error" when something went wrong.

"mirror" streams into a receiver that already runs (the real velmora): it
finds the control port through Bonjour ("browse": the argv of an
avahi-browse -rpt _airplay._tcp that reaches the receiver's daemon), takes
the PIN from the output of "pinCommand", pairs, verifies and sends the
first "leadIn" access units of "file" ("width" x "height", "fps") paced;
then it waits until "goFile" exists (at most 120 s) and sends the rest
paced from a fresh start, and sends TEARDOWN; with "heartbeatSeconds" it
sends a keepalive heartbeat that often while it waits, as a phone whose
screen holds still does; with "repeat" it sends the file's access units
that many times over (a long session from a short file: the file should
begin with a key frame), each encrypted just before it goes. It prints "sentAt" (the
CLOCK_MONOTONIC nanoseconds at which the write of each access unit began,
null for none), "sent", and "error" when something went wrong.

Only python3's standard library and python3-cryptography are used.
"""
import itertools
import json
import math
import os
import plistlib
import queue
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import airplay_phone  # noqa: E402
import pairing_phone  # noqa: E402


def peak_rss_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = max(0, math.ceil(fraction * len(sorted_values)) - 1)
    return sorted_values[index]


def set_up_mirror(tool, c, timing):
    """Pairing, verify, the key-material SETUP and the mirror SETUP: the
    mirror data port and the stream keys."""
    phone = pairing_phone.Phone(c)
    proof = phone.pin_pairing(tool)
    assert list(proof) == [200, 200], "pairing %r" % (proof,)
    verify = phone.verify()
    assert list(verify) == [200, 200], "verify %r" % (verify,)
    ekey, eiv = os.urandom(16), os.urandom(16)
    body = {"ekey": ekey, "eiv": eiv, "et": 0, "timingPort": timing.port, "timingProtocol": "NTP",
            "isScreenMirroringSession": True}
    reply = c.send("SETUP", "rtsp://127.0.0.1/%d" % os.getpid(), plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                   {"Content-Type": "application/x-apple-binary-plist"})
    assert reply["status"] == 200, "key SETUP %d" % reply["status"]
    connection_id = int.from_bytes(os.urandom(7), "big")
    streams = [{"type": 110, "streamConnectionID": connection_id, "usingScreen": True}]
    reply = c.send("SETUP", "rtsp://127.0.0.1/%d" % os.getpid(),
                   plistlib.dumps({"streams": streams}, fmt=plistlib.FMT_BINARY),
                   {"Content-Type": "application/x-apple-binary-plist"})
    assert reply["status"] == 200, "stream SETUP %d" % reply["status"]
    port = next(s["dataPort"] for s in plistlib.loads(reply["body"])["streams"] if s["type"] == 110)
    assert c.send("RECORD", "*")["status"] == 200
    _, video_key, video_iv = airplay_phone.derive_stream_keys(ekey, phone.shared_secret, connection_id)
    return port, video_key, video_iv


def packet_stream(key, iv, units, fps):
    """The mirror packets of `units` (any iterable), one at a time."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    for index, (keyframe, unit) in enumerate(units):
        payload = encryptor.update(unit)
        ntp_time = ((index // fps) << 32) | int((index % fps) / fps * 0xFFFFFFFF)
        yield airplay_phone.mirror_header(len(payload), 0, 0x10 if keyframe else 0, 0, ntp_time) + payload


def encrypted_packets(key, iv, units, fps):
    # Encrypted before the clock starts: the phone's encoder hands out ready
    # packets, and the sender's own work must not count as the receiver's.
    return list(packet_stream(key, iv, units, fps))


def open_mirror(port, configuration, dims):
    mirror = socket.create_connection(("127.0.0.1", port), timeout=30)
    mirror.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    mirror.sendall(airplay_phone.mirror_header(len(configuration), 1, 0, 0x0116, 0, dims) + configuration)
    return mirror


def send_packets(mirror, packets, paced, fps, sent_at):
    start = time.monotonic_ns()
    interval = 1_000_000_000 // fps
    for index, packet in enumerate(packets):
        if paced:
            due = start + index * interval
            wait = due - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
        sent_at.append(time.monotonic_ns())
        mirror.sendall(packet)


def stream(port, key, iv, configuration, units, dims, paced, fps):
    """Sends every unit; returns the CLOCK_MONOTONIC nanoseconds at which
    the write of each began."""
    packets = encrypted_packets(key, iv, units, fps)
    mirror = open_mirror(port, configuration, dims)
    sent_at = []
    send_packets(mirror, packets, paced, fps, sent_at)
    return mirror, sent_at


def run(tool_path, stream_file, mode, dims, fps):
    configuration, units = airplay_phone.read_stream(stream_file)
    tool = airplay_phone.Tool(tool_path, [])
    out = {"mode": mode, "sent": len(units)}
    timing = airplay_phone.TimingResponder()
    mirror = None
    try:
        c = airplay_phone.Connection(tool.port)
        port, key, iv = set_up_mirror(tool, c, timing)
        began = time.monotonic()
        mirror, sent_at = stream(port, key, iv, configuration, units, dims, mode == "paced", fps)
        out["seconds"] = round(time.monotonic() - began, 3)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(e["event"] == "frame" and e.get("accessUnit") == len(units) for e in list(tool.seen)):
                break
            time.sleep(0.02)
        time.sleep(0.2)  # a straggler line
        out["peakRssBytes"] = peak_rss_bytes(tool.process.pid)
        frames = [e for e in list(tool.seen) if e["event"] == "frame"]
        latencies = sorted((e["publishedAt"] - sent_at[e["accessUnit"] - 1]) / 1e6 for e in frames
                           if 1 <= e.get("accessUnit", 0) <= len(sent_at))
        worst = sorted(((e["publishedAt"] - sent_at[e["accessUnit"] - 1]) / 1e6, e["accessUnit"]) for e in frames
                       if 1 <= e.get("accessUnit", 0) <= len(sent_at))[-8:]
        out["worst"] = [[unit, round(ms, 1)] for ms, unit in reversed(worst)]
        by_unit = {e["accessUnit"]: (e["publishedAt"] - sent_at[e["accessUnit"] - 1]) / 1e6 for e in frames
                   if 1 <= e.get("accessUnit", 0) <= len(sent_at)}
        out["firstMs"] = [round(by_unit[u], 1) if u in by_unit else None for u in (1, 2, 3)]
        out["published"] = len(frames)
        out["replaced"] = frames[-1]["replaced"] if frames else 0
        out["lastFrame"] = bool(frames) and frames[-1].get("accessUnit") == len(units)
        out["latencyMs"] = {"median": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99),
                            "max": latencies[-1] if latencies else None}
        c.send("TEARDOWN", "*")
        c.close()
    except (AssertionError, queue.Empty, KeyError, StopIteration, OSError) as error:
        out["error"] = repr(error)
    if mirror:
        mirror.close()
    timing.stop()
    out["exit"] = tool.stop()
    return out


def run_mirror(config):
    """A paced stream into a running receiver, in two parts."""
    configuration, units = airplay_phone.read_stream(config["file"])
    dims = (float(config["width"]), float(config["height"]))
    fps = int(config.get("fps", 60))
    lead_in = int(config["leadIn"])
    out = {"sent": 0, "sentAt": []}
    timing = airplay_phone.TimingResponder()
    mirror = None
    try:
        c = airplay_phone.Connection(airplay_phone.browse_control_port(config["browse"]))
        pin = airplay_phone.CommandPin(config["pinCommand"])
        port, key, iv = set_up_mirror(pin, c, timing)
        repeat = int(config.get("repeat", 1))
        if repeat > 1:
            # Hours of packets would not fit in memory.
            packets = packet_stream(key, iv, (u for _ in range(repeat) for u in units), fps)
            lead, rest = list(itertools.islice(packets, lead_in)), packets
        else:
            packets = encrypted_packets(key, iv, units, fps)
            lead, rest = packets[:lead_in], packets[lead_in:]
        mirror = open_mirror(port, configuration, dims)
        sent_at = out["sentAt"]
        send_packets(mirror, lead, True, fps, sent_at)
        deadline = time.monotonic() + 120
        heartbeat = config.get("heartbeatSeconds")
        beat_at = time.monotonic() + heartbeat if heartbeat else None
        while not os.path.exists(config["goFile"]) and time.monotonic() < deadline:
            if beat_at is not None and time.monotonic() >= beat_at:
                mirror.sendall(airplay_phone.mirror_header(0, 2))
                beat_at += heartbeat
            time.sleep(0.02)
        send_packets(mirror, rest, True, fps, sent_at)
        out["sent"] = len(sent_at)
        time.sleep(0.5)  # the last pictures reach the screen
        c.send("TEARDOWN", "*")
        c.close()
    except (AssertionError, queue.Empty, KeyError, StopIteration, OSError, SystemExit,
            subprocess.SubprocessError) as error:
        out["error"] = repr(error)
    if mirror:
        mirror.close()
    timing.stop()
    return out


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "mirror":
        json.dump(run_mirror(json.load(open(sys.argv[2]))), sys.stdout)
        sys.stdout.write("\n")
        return
    if len(sys.argv) < 6 or sys.argv[3] not in ("paced", "burst"):
        raise SystemExit(__doc__)
    dims = (float(sys.argv[4]), float(sys.argv[5]))
    fps = int(sys.argv[6]) if len(sys.argv) > 6 else 60
    json.dump(run(sys.argv[1], sys.argv[2], sys.argv[3], dims, fps), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
