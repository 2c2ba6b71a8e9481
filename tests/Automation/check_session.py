"""Reads a recorded automation session the way an outside reader would and
prints one line per fault it finds, then "checked N events"."""
import json
import os
import re
import stat
import subprocess
import sys

folder = sys.argv[1]
faults = []


def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        faults.append("keys out of order: %s" % keys)
    return dict(pairs)


def no_constant(name):
    faults.append("non-finite number %s" % name)
    return 0


manifest_path = os.path.join(folder, "automation.json")
raw = open(manifest_path, encoding="utf-8").read()
doc = json.loads(raw, object_pairs_hook=sorted_pairs, parse_constant=no_constant)
if "null" in raw:
    faults.append("null written")
if any(line.count('":') > 1 for line in raw.splitlines()):
    faults.append("more than one member on a line")
if "\\/" not in raw:
    faults.append("no escaped slash in the text")
if doc["id"] != os.path.basename(folder):
    faults.append("id %s is not the folder name" % doc["id"])
if not re.fullmatch(r"easy-automation-\d{8}-\d{6}-[0-9a-f]{8}", doc["id"]):
    faults.append("id %s does not match the pattern" % doc["id"])
if doc["schemaVersion"] != 1 or not isinstance(doc["durationMilliseconds"], int):
    faults.append("schemaVersion or duration")

events = doc["events"]
if [e["sequence"] for e in events] != list(range(1, len(events) + 1)):
    faults.append("sequences %s" % [e["sequence"] for e in events])
if (events[0]["kind"], events[0]["phase"]) != ("recording", "started"):
    faults.append("first event %s" % events[0])
if (events[-1]["kind"], events[-1]["phase"]) != ("recording", "stopped"):
    faults.append("last event %s" % events[-1])
for e in events:
    if not isinstance(e["elapsedMilliseconds"], int):
        faults.append("elapsed of %d is not an integer" % e["sequence"])

frame_numbers = []
for e in events:
    frame = e.get("frame")
    if frame is None:
        continue
    name = "frames/event-%05d.jpg" % e["sequence"]
    if frame["relativePath"] != name or frame["eventSequence"] != e["sequence"]:
        faults.append("frame of %d is %s" % (e["sequence"], frame))
    frame_numbers.append(frame["sequence"])
    path = os.path.join(folder, frame["relativePath"])
    kind = subprocess.run(["identify", "-format", "%m %Q %wx%h", path], capture_output=True, text=True).stdout
    if kind != "JPEG 82 %dx%d" % (frame["width"], frame["height"]):
        faults.append("%s identified as %r" % (name, kind))
if frame_numbers != list(range(1, len(frame_numbers) + 1)):
    faults.append("frame counters %s" % frame_numbers)
on_disk = sorted(os.listdir(os.path.join(folder, "frames")))
listed = sorted(os.path.basename(e["frame"]["relativePath"]) for e in events if "frame" in e)
if on_disk != listed:
    faults.append("frames on disk %s, listed %s" % (on_disk, listed))

for path, mode in [(folder, 0o700), (os.path.join(folder, "frames"), 0o700), (manifest_path, 0o600)] + [
        (os.path.join(folder, "frames", n), 0o600) for n in on_disk]:
    actual = stat.S_IMODE(os.lstat(path).st_mode)
    if actual != mode:
        faults.append("%s has mode %o" % (path, actual))

print(json.dumps({"faults": faults, "events": len(events),
                  "framed": [e["sequence"] for e in events if "frame" in e]}))
