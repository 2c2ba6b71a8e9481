#!/usr/bin/python3
"""An independent "phone" for AirPlay PIN pairing and pair-verify.

  pairing_phone.py TOOL

Starts TOOL (airplay-receiver-tool), reads its control port and the PIN
events it prints, and pairs over the control channel on loopback:
"/pair-pin-start", the three "/pair-setup-pin" steps (SRP-6a with SHA-1 over
RFC 5054's 2048-bit group, then the AES-GCM exchange of Ed25519 keys) and the
two "/pair-verify" steps (X25519, Ed25519 and AES-128-CTR). It checks the
receiver's proof, seal and signature itself, and that a wrong PIN, a
tampered signature and a key that never paired are refused.

Only python3's standard library and python3-cryptography are used. Prints
one JSON object naming each check; exits 1 when any failed.
"""
import atexit
import hashlib
import json
import os
import plistlib
import queue
import signal
import socket
import subprocess
import sys
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B"
    "03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D"
    "740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F877"
    "48544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3"
    "A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
G = 2
LENGTH = 256
USER = "Velmora-Python-Phone"


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def pad(n):
    return n.to_bytes(LENGTH, "big")


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def derive(label, secret):
    return hashlib.sha512(label.encode("ascii") + secret).digest()[:16]


def raise_last(iv, by):
    return iv[:-1] + bytes([(iv[-1] + by) % 256])


def raw(public_key):
    return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def ctr(key, iv, data, skip):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    encryptor.update(bytes(skip))
    return encryptor.update(data)


def _exit_on_signal(number, _frame):
    raise SystemExit(128 + number)


class Tool:
    """The receiver tool: its control port and its JSON events. The tool is
    ended on every way out of this process: a normal end, an exception, or
    SIGTERM, SIGINT or SIGHUP sent to the peer."""

    def __init__(self, path, arguments=(), stderr=None):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, _exit_on_signal)
        self.process = subprocess.Popen([path] + list(arguments), stdout=subprocess.PIPE,
                                        stderr=stderr or subprocess.DEVNULL, text=True)
        atexit.register(self.kill)
        self.events = queue.Queue()
        try:
            self.port = json.loads(self.process.stdout.readline())["controlPort"]
        except BaseException:
            self.kill()
            raise
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.received(json.loads(line))

    def received(self, event):
        self.events.put(event)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def wait_for(self, name, timeout=10):
        while True:
            event = self.events.get(timeout=timeout)
            if event["event"] == name:
                return event

    def stop(self):
        """SIGTERM, and the exit status; None when it had to be killed."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.kill()
            return None


class Connection:
    """One control connection speaking RTSP/HTTP-style requests."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.cseq = 0
        self.data = b""

    def send(self, method, path, body=b"", headers=None, protocol="RTSP/1.0", cseq=True):
        self.sock.sendall(self.encode(method, path, body, headers, protocol, cseq))
        return self.read_reply()

    def encode(self, method, path, body=b"", headers=None, protocol="RTSP/1.0", cseq=True):
        lines = ["%s %s %s" % (method, path, protocol)]
        if cseq is True:
            self.cseq += 1
            lines.append("CSeq: %d" % self.cseq)
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body

    def read_reply(self):
        while b"\r\n\r\n" not in self.data:
            self._fill()
        end = self.data.index(b"\r\n\r\n")
        lines = self.data[:end].decode("utf-8").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name] = value.strip()
        length = int(headers.get("Content-Length", "0"))
        while len(self.data) < end + 4 + length:
            self._fill()
        body = self.data[end + 4:end + 4 + length]
        self.data = self.data[end + 4 + length:]
        protocol, status, reason = lines[0].split(" ", 2)
        return {"protocol": protocol, "status": int(status), "reason": reason, "headers": headers, "body": body}

    # What Phone asks of a connection; pairing replies must echo the CSeq.
    def post(self, path, body=b"", content_type="application/octet-stream"):
        reply = self.send("POST", path, body, {"Content-Type": content_type})
        if reply["headers"].get("CSeq") != str(self.cseq):
            raise SystemExit("reply CSeq %r does not echo %d" % (reply["headers"].get("CSeq"), self.cseq))
        return reply["status"], reply["headers"], reply["body"]

    def post_plist(self, body):
        return self.post("/pair-setup-pin", plistlib.dumps(body, fmt=plistlib.FMT_BINARY),
                         "application/x-apple-binary-plist")

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise SystemExit("receiver closed the connection")
        self.data += chunk


class Phone:
    def __init__(self, connection):
        self.c = connection
        self.signing_key = Ed25519PrivateKey.generate()
        self.receiver_key = None

    def pin_pairing(self, tool, pin_offset=0):
        """Returns the status of the proof step and, when it passed, of the key exchange."""
        status, _, _ = self.c.post("/pair-pin-start")
        assert status == 200, status
        pin = tool.wait_for("pin")["pin"]
        assert len(pin) == 4 and pin.isdigit(), pin
        typed = "%04d" % ((int(pin) + pin_offset) % 10000)

        status, headers, body = self.c.post_plist({"method": "pin", "user": USER})
        assert status == 200 and headers["X-Velmora-AirPlay-Phase"] == "pair-setup-pin-challenge", status
        challenge = plistlib.loads(body)
        salt, B = challenge["salt"], int.from_bytes(challenge["pk"], "big")
        assert len(salt) == 16 and len(challenge["pk"]) == LENGTH

        a = int.from_bytes(os.urandom(32), "big")
        A = pow(G, a, N)
        k = int.from_bytes(sha1(pad(N), pad(G)), "big")
        x = int.from_bytes(sha1(salt, sha1((USER + ":" + typed).encode())), "big")
        u = int.from_bytes(sha1(pad(A), pad(B)), "big")
        S = pow((B - k * pow(G, x, N)) % N, a + u * x, N)
        K = sha1(minimal(S), b"\0\0\0\0") + sha1(minimal(S), b"\0\0\0\1")
        hn, hg = sha1(minimal(N)), sha1(minimal(G))
        M1 = sha1(bytes(p ^ q for p, q in zip(hn, hg)), sha1(USER.encode()), salt, minimal(A), minimal(B), K)

        status, headers, body = self.c.post_plist({"pk": pad(A), "proof": M1})
        if status != 200:
            return status, None
        assert plistlib.loads(body)["proof"] == sha1(minimal(A), M1, K), "receiver proof does not match"

        key, iv = derive("Pair-Setup-AES-Key", K), derive("Pair-Setup-AES-IV", K)
        sealed = AESGCM(key).encrypt(raise_last(iv, 1), raw(self.signing_key.public_key()), None)
        status, headers, body = self.c.post_plist({"epk": sealed[:32], "authTag": sealed[32:]})
        if status != 200:
            return 200, status
        reply = plistlib.loads(body)
        self.receiver_key = AESGCM(key).decrypt(raise_last(iv, 2), reply["epk"] + reply["authTag"], None)
        assert len(self.receiver_key) == 32
        return 200, status

    def verify(self, tamper=False):
        """Returns the statuses of both steps (step 2 is None when step 1 failed)."""
        agreement = X25519PrivateKey.generate()
        ours = raw(agreement.public_key())
        status, _, body = self.c.post("/pair-verify", b"\x01\0\0\0" + ours + raw(self.signing_key.public_key()))
        if status != 200:
            return status, None
        assert len(body) == 96
        theirs = body[:32]
        shared = agreement.exchange(X25519PublicKey.from_public_bytes(theirs))
        self.shared_secret = shared  # what the stream keys are derived from once verified
        key, iv = derive("Pair-Verify-AES-Key", shared), derive("Pair-Verify-AES-IV", shared)
        signature = ctr(key, iv, body[32:], 0)
        Ed25519PublicKey.from_public_bytes(self.receiver_key).verify(signature, theirs + ours)

        ours_signed = bytearray(self.signing_key.sign(ours + theirs))
        if tamper:
            ours_signed[5] ^= 0x20
        status, _, _ = self.c.post("/pair-verify", b"\0\0\0\0" + ctr(key, iv, bytes(ours_signed), 64))
        return 200, status


def main():
    tool = Tool(sys.argv[1])
    checks = {}
    try:
        c = Connection(tool.port)
        phone = Phone(c)

        proof, _ = phone.pin_pairing(tool, pin_offset=1)
        tool.wait_for("pinCleared")
        checks["wrongPinRefused"] = proof == 470

        proof, exchange = phone.pin_pairing(tool)
        tool.wait_for("pinCleared")
        checks["pinPairing"] = (proof, exchange) == (200, 200)

        status, _, body = c.post("/pair-setup")
        checks["pairSetupKeyMatchesSealedKey"] = status == 200 and body == phone.receiver_key

        checks["pairVerify"] = phone.verify() == (200, 200)
        checks["tamperedSignatureRefused"] = phone.verify(tamper=True) == (200, 470)
        checks["pairVerifyAgain"] = phone.verify() == (200, 200)

        stranger = Phone(c)
        stranger.receiver_key = phone.receiver_key
        checks["unpairedKeyRefused"] = stranger.verify() == (470, None)
    except (AssertionError, InvalidSignature, queue.Empty, OSError, SystemExit) as error:
        checks["error"] = repr(error)
    finally:
        checks["toolExitedCleanly"] = tool.stop() == 0
    json.dump(checks, sys.stdout)
    sys.exit(0 if all(v is True for v in checks.values()) else 1)


if __name__ == "__main__":
    main()
