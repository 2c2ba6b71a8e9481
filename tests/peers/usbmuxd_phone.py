#!/usr/bin/python3
"""A stand-in for usbmuxd with one cabled phone (or none), for tests.

  usbmuxd_phone.py SOCKET [--udid UDID] [--name NAME] [--no-device]
                   [--forward DEVICE_PORT=LOCAL_PORT ...] [--list-delay SECONDS]

Listens on the Unix socket SOCKET (point USBMUXD_SOCKET_ADDRESS at
"UNIX:SOCKET") and speaks the multiplexer's property-list protocol:
ListDevices, Listen (the phone is reported attached), ReadBUID and Connect.
A Connect to the phone's lockdown port answers QueryType and GetValue
(DeviceName); a Connect to a forwarded port is spliced to 127.0.0.1:LOCAL_PORT;
any other port is refused. --list-delay holds each ListDevices reply back
(a slow multiplexer). Prints "ready" once listening, then one line per
request ("request MessageType ..."). Ends on SIGTERM.
"""
import argparse
import os
import plistlib
import signal
import socket
import struct
import sys
import threading
import time

LOCKDOWN_PORT = 62078
DEVICE_ID = 7
HEADER = struct.Struct("<IIII")  # length, version, message type, tag
PLIST_MESSAGE = 8


def log(*words):
    print(*words, flush=True)


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_plist(conn, tag, value):
    body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
    conn.sendall(HEADER.pack(HEADER.size + len(body), 1, PLIST_MESSAGE, tag) + body)


def device_record(args):
    return {
        "DeviceID": DEVICE_ID,
        "MessageType": "Attached",
        "Properties": {
            "ConnectionType": "USB",
            "DeviceID": DEVICE_ID,
            "LocationID": 0x14100000,
            "ProductID": 0x12A8,
            "SerialNumber": args.udid,
            "ConnectionSpeed": 480000000,
            "USBSerialNumber": args.udid.replace("-", ""),
        },
    }


def lockdown(conn, args):
    """The lockdown service: 32-bit big-endian length, then an XML plist."""
    while True:
        head = read_exact(conn, 4)
        if head is None:
            return
        (size,) = struct.unpack(">I", head)
        if size > 1 << 20:
            return
        body = read_exact(conn, size)
        if body is None:
            return
        request = plistlib.loads(body)
        kind = request.get("Request")
        log("lockdown", kind, request.get("Key", ""))
        if kind == "QueryType":
            reply = {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}
        elif kind == "GetValue" and request.get("Key") == "DeviceName":
            reply = {"Request": "GetValue", "Key": "DeviceName", "Value": args.name}
        elif kind == "GetValue":
            reply = {"Request": "GetValue", "Key": request.get("Key"), "Error": "MissingValue"}
        elif kind == "Goodbye":
            conn.sendall(framed({"Request": "Goodbye", "Result": "Success"}))
            return
        else:
            reply = {"Request": kind, "Error": "InvalidService"}
        conn.sendall(framed(reply))


def framed(value):
    body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
    return struct.pack(">I", len(body)) + body


def splice(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst,):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    a.close()
    b.close()


def serve(conn, args):
    try:
        while True:
            head = read_exact(conn, HEADER.size)
            if head is None:
                return
            length, _version, kind, tag = HEADER.unpack(head)
            if length < HEADER.size or length > 1 << 20 or kind != PLIST_MESSAGE:
                return
            request = plistlib.loads(read_exact(conn, length - HEADER.size) or b"")
            message = request.get("MessageType")
            log("request", message, request.get("PortNumber", ""))
            has_device = not args.no_device
            if message == "ListDevices":
                time.sleep(args.list_delay)
                send_plist(conn, tag, {"DeviceList": [device_record(args)] if has_device else []})
            elif message == "Listen":
                send_plist(conn, tag, {"MessageType": "Result", "Number": 0})
                if has_device:
                    send_plist(conn, 0, device_record(args))
            elif message == "ReadBUID":
                send_plist(conn, tag, {"BUID": "00000000-0000-0000-0000-000000000000"})
            elif message == "Connect":
                # The port travels in network byte order inside the integer.
                port = socket.ntohs(request.get("PortNumber", 0) & 0xFFFF)
                if not has_device or request.get("DeviceID") != DEVICE_ID:
                    send_plist(conn, tag, {"MessageType": "Result", "Number": 2})
                    return
                if port == LOCKDOWN_PORT:
                    send_plist(conn, tag, {"MessageType": "Result", "Number": 0})
                    lockdown(conn, args)
                    return
                target = args.forward.get(port)
                if target is None:
                    send_plist(conn, tag, {"MessageType": "Result", "Number": 3})
                    return
                try:
                    upstream = socket.create_connection(("127.0.0.1", target))
                except OSError:
                    send_plist(conn, tag, {"MessageType": "Result", "Number": 3})
                    return
                send_plist(conn, tag, {"MessageType": "Result", "Number": 0})
                splice(conn, upstream)
                return
            else:
                send_plist(conn, tag, {"MessageType": "Result", "Number": 1})
    except (OSError, plistlib.InvalidFileException, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("--udid", default="00008110-000A1B2C3D4E5F60")
    parser.add_argument("--name", default="Office iPhone")
    parser.add_argument("--no-device", action="store_true")
    parser.add_argument("--forward", action="append", default=[])
    parser.add_argument("--list-delay", type=float, default=0)
    args = parser.parse_args()
    args.forward = {int(d): int(l) for d, l in (f.split("=") for f in args.forward)}

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    log("ready")
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
