#!/usr/bin/python3
"""Independent control-channel client: python3 sockets only.

  control_client.py PORT < actions.json

The actions are a JSON list, run in order. Each names a connection "c"
(any label) and an "op":

  {"op": "connect", "c": "a"}
  {"op": "send", "c": "a", "data": "text"}     data is sent as Latin-1 bytes;
  {"op": "send", "c": "a", "repeat": "x", "count": 1048576}  or a repeated text
  {"op": "shutdown", "c": "a"}                 ends our side of the stream
  {"op": "close", "c": "a"}
  {"op": "sleep", "seconds": 0.05}
  {"op": "read", "c": "a", "replies": 2, "timeout": 5}
      reads until that many whole replies arrived, the peer ended the
      stream or the time ran out, and reports what it got
  {"op": "request", "c": "a", "data": "...", "attempts": 50}
      connects, sends and reads one reply; when the server refuses the
      connection (closes it without a reply) it tries again after 50 ms

Prints a JSON list with one entry per "read" or "request": {"replies":
[{"status": line, "headers": {...}, "body": latin-1 text}], "closed": bool}.
"""
import json
import socket
import sys
import time


def parse_replies(data):
    replies = []
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return replies, data
        lines = data[:end].decode("utf-8").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name] = value.strip()
        length = int(next((v for k, v in headers.items() if k.lower() == "content-length"), "0"))
        if len(data) < end + 4 + length:
            return replies, data
        body = data[end + 4:end + 4 + length]
        replies.append({"status": lines[0], "headers": headers, "body": body.decode("latin-1")})
        data = data[end + 4 + length:]


def read(sock, wanted, timeout):
    deadline = time.monotonic() + timeout
    data = b""
    replies, closed = [], False
    while len(replies) < wanted:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
        got, data = parse_replies(data)
        replies += got
    if len(replies) >= wanted and not closed:
        # Notice a close that follows the last reply at once.
        sock.settimeout(0.05)
        try:
            closed = sock.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
    return {"replies": replies, "closed": closed}


def main():
    port = int(sys.argv[1])
    actions = json.load(sys.stdin)
    conns, results = {}, []
    for a in actions:
        op = a["op"]
        if op == "connect":
            conns[a["c"]] = socket.create_connection(("127.0.0.1", port), timeout=10)
        elif op == "send":
            data = a["data"].encode("latin-1") if "data" in a else a["repeat"].encode("latin-1") * a["count"]
            try:
                conns[a["c"]].sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif op == "shutdown":
            conns[a["c"]].shutdown(socket.SHUT_WR)
        elif op == "close":
            conns.pop(a["c"]).close()
        elif op == "sleep":
            time.sleep(a["seconds"])
        elif op == "read":
            results.append(read(conns[a["c"]], a.get("replies", 1), a.get("timeout", 5)))
        elif op == "request":
            for _ in range(a.get("attempts", 50)):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                try:
                    sock.sendall(a["data"].encode("latin-1"))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                result = read(sock, 1, a.get("timeout", 5))
                if result["replies"]:
                    conns[a["c"]] = sock
                    break
                sock.close()
                time.sleep(0.05)
            results.append(result)
        else:
            raise SystemExit("unknown op " + op)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
