#!/usr/bin/env python3
"""A local agent for Velmora's agent endpoint tests.

    agent_client.py PORT < CASES.json

CASES is a JSON list; each case is one connection, one of:
  {"http": {"method": M, "path": P, "headers": {...}, "body": TEXT}}
      sent with http.client (which adds Host and Content-Length);
  {"raw": [CHUNK, ...], "halfClose": B, "host": "::1"}
      each CHUNK a text (latin-1, so any byte can be given as \\u00XX) or
      {"repeat": TEXT, "count": N}, written in its own send; halfClose ends
      the client's side after the last chunk.
Prints one JSON list with, per case, {"status", "reason", "headers" (pairs
in wire order), "body" (text), "json" (the body parsed with its key order
kept, as pairs, when it is JSON)} or {"closed": true} when the connection
ended without a reply, or {"refused": ERROR} when it could not connect.
Only the standard library is used.
"""
import http.client
import json
import socket
import sys


def pairs(value):
    """A JSON value with every object as a list of [key, value] pairs."""
    if isinstance(value, list) and value and all(isinstance(p, tuple) for p in value):
        return [[k, pairs(v)] for k, v in value]
    if isinstance(value, list):
        return [pairs(v) for v in value]
    return value


def parse_json(body):
    try:
        return pairs(json.loads(body, object_pairs_hook=lambda items: list(items)))
    except ValueError:
        return None


def reply_from_bytes(data):
    if not data:
        return {"closed": True}
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    _, status, reason = lines[0].split(" ", 2)
    headers = [line.split(": ", 1) for line in lines[1:]]
    text = body.decode("utf-8", "replace")
    return {"status": int(status), "reason": reason, "headers": headers, "body": text,
            "bodyBytes": len(body), "json": parse_json(text)}


def chunk_bytes(chunk):
    if isinstance(chunk, dict):
        return (chunk["repeat"] * chunk["count"]).encode("latin-1")
    return chunk.encode("latin-1")


def run_raw(port, case):
    family = socket.AF_INET6 if ":" in case.get("host", "127.0.0.1") else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((case.get("host", "127.0.0.1"), port))
    except OSError as error:
        return {"refused": str(error)}
    try:
        for chunk in case["raw"]:
            s.sendall(chunk_bytes(chunk))
        if case.get("halfClose"):
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            data += part
    except (ConnectionResetError, BrokenPipeError):
        data = b""
    finally:
        s.close()
    return reply_from_bytes(data)


def run_http(port, case):
    request = case["http"]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    body = request.get("body")
    connection.request(request.get("method", "GET"), request["path"],
                       body=body.encode("utf-8") if body is not None else None,
                       headers=request.get("headers", {}))
    response = connection.getresponse()
    data = response.read()
    connection.close()
    text = data.decode("utf-8", "replace")
    return {"status": response.status, "reason": response.reason,
            "headers": [[k, v] for k, v in response.getheaders()], "body": text,
            "bodyBytes": len(data), "json": parse_json(text)}


def main():
    port = int(sys.argv[1])
    results = []
    for case in json.load(sys.stdin):
        results.append(run_http(port, case) if "http" in case else run_raw(port, case))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
