#!/usr/bin/python3
"""Independent property-list peer: python3's plistlib.

  plist_peer.py encode binary|xml   JSON description on stdin -> plist on stdout
  plist_peer.py decode              plist on stdin -> JSON description on stdout

In the JSON description, {"$data": hex}, {"$date": seconds since 1970} and
{"$real": number} stand for data, dates and reals; plain JSON numbers are
integers.
"""
import datetime
import json
import plistlib
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def to_python(v):
    if isinstance(v, dict):
        if "$data" in v:
            return bytes.fromhex(v["$data"])
        if "$date" in v:
            return (EPOCH + datetime.timedelta(seconds=v["$date"])).replace(tzinfo=None)
        if "$real" in v:
            return float(v["$real"])
        return {k: to_python(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_python(x) for x in v]
    return v


def to_description(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return {"$real": v}
    if isinstance(v, bytes):
        return {"$data": v.hex()}
    if isinstance(v, datetime.datetime):
        return {"$date": (v.replace(tzinfo=datetime.timezone.utc) - EPOCH).total_seconds()}
    if isinstance(v, dict):
        return {k: to_description(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_description(x) for x in v]
    return v


def main():
    if sys.argv[1] == "encode":
        fmt = plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML
        value = to_python(json.load(sys.stdin))
        sys.stdout.buffer.write(plistlib.dumps(value, fmt=fmt))
    else:
        value = plistlib.loads(sys.stdin.buffer.read())
        json.dump(to_description(value), sys.stdout, sort_keys=True)


main()
