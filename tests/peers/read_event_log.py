#!/usr/bin/python3
"""Reads an event-log file line by line with python3's json module and prints
one JSON summary: the records' events, and any line that is not a record of
exactly the eight members with string-to-string details."""
import json
import sys

MEMBERS = ["timestamp", "uptimeSeconds", "processIdentifier", "sessionID",
           "event", "source", "severity", "details"]

problems = []
records = []
with open(sys.argv[1], "rb") as f:
    for number, raw in enumerate(f, 1):
        record = json.loads(raw.decode("utf-8"))
        if sorted(record) != sorted(MEMBERS):
            problems.append("line %d members %s" % (number, sorted(record)))
        details = record.get("details", {})
        if not all(isinstance(k, str) and isinstance(v, str) for k, v in details.items()):
            problems.append("line %d details not strings" % number)
        records.append(record)

json.dump({"events": [r["event"] for r in records], "records": records,
           "problems": problems}, sys.stdout)
