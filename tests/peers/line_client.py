#!/usr/bin/python3
"""Connects to HOST PORT, prints "connected", then prints each line received
as JSON with sorted keys (json.loads) until the server closes ("closed")."""
import json
import socket
import sys

conn = socket.create_connection((sys.argv[1], int(sys.argv[2])))
print("connected", flush=True)
try:
    for raw in conn.makefile("rb"):
        assert raw.endswith(b"\n") and raw.count(b"\n") == 1
        print(json.dumps(json.loads(raw), sort_keys=True), flush=True)
except ConnectionResetError:
    pass
print("closed", flush=True)
