#!/usr/bin/python3
"""Stands in for gst-launch-1.0 in tests of the child-process plumbing.

FAKE_GST_MODE selects the behaviour:
  frames       for every read of standard input, write 480 stereo Float32
               frames of the value 0.25 to standard output; with
               FAKE_GST_GATE set, reading starts once that file exists
  split        write 7 bytes, then (a moment later) 9 bytes, then wait for
               the end of standard input
  close-stdin  close standard input at once and wait to be terminated
FAKE_GST_LAUNCH_LOG, when set, gets one line per launch with the arguments.
"""
import os
import struct
import sys
import time

log = os.environ.get("FAKE_GST_LAUNCH_LOG")
if log:
    with open(log, "a") as f:
        f.write("\x1f".join(sys.argv[1:]) + "\n")

mode = os.environ.get("FAKE_GST_MODE", "frames")
out = sys.stdout.buffer
if mode == "frames":
    frame = struct.pack("<ff", 0.25, 0.25) * 480
    gate = os.environ.get("FAKE_GST_GATE")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        out.write(frame)
        out.flush()
elif mode == "split":
    out.write(b"\x01" * 7)
    out.flush()
    time.sleep(0.2)
    out.write(b"\x02" * 9)
    out.flush()
    while os.read(0, 4096):
        pass
elif mode == "close-stdin":
    os.close(0)
    time.sleep(30)
