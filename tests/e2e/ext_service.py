"""A small CoAP peer for the end-to-end tests, written here over plain UDP.

`ExtService` plays the extension service: it records every datagram the
broker sends (raw bytes and decoded) and answers confirmable requests with
the JSON object its `responder(path, fields)` returns (None: stay silent).
`coap_message`/`parse_coap` build and read CoAP datagrams for raw requests.
"""

import json
import socket
import struct
import threading
import time

HOST = "127.0.0.1"
MAX_WAIT = 5.0

CON, NON, ACK, RST = 0, 1, 2, 3


def _ext(value):
    """Nibble and extension bytes of an option delta or length."""
    if value < 13:
        return value, b""
    if value < 269:
        return 13, bytes([value - 13])
    return 14, struct.pack(">H", value - 269)


def coap_message(mtype=CON, code=1, mid=1, token=b"", options=(), payload=b""):
    """A CoAP datagram; `options` is a list of (number, bytes or str)."""
    if isinstance(payload, str):
        payload = payload.encode()
    out = bytearray([0x40 | (mtype << 4) | len(token), code]) + struct.pack(">H", mid) + token
    prev = 0
    for number, value in sorted(options, key=lambda o: o[0]):
        if isinstance(value, str):
            value = value.encode()
        dn, dx = _ext(number - prev)
        ln, lx = _ext(len(value))
        out += bytes([(dn << 4) | ln]) + dx + lx + value
        prev = number
    if payload:
        out += b"\xff" + payload
    return bytes(out)


class Coap:
    """A decoded datagram."""

    def __init__(self, raw):
        self.raw = raw
        self.version = raw[0] >> 6
        self.type = (raw[0] >> 4) & 3
        tkl = raw[0] & 0x0F
        self.code = raw[1]
        self.mid = struct.unpack(">H", raw[2:4])[0]
        self.token = raw[4:4 + tkl]
        self.options = []
        i = 4 + tkl
        number = 0
        while i < len(raw) and raw[i] != 0xFF:
            d, l = raw[i] >> 4, raw[i] & 0x0F
            i += 1
            if d == 13:
                d, i = raw[i] + 13, i + 1
            elif d == 14:
                d, i = struct.unpack(">H", raw[i:i + 2])[0] + 269, i + 2
            if l == 13:
                l, i = raw[i] + 13, i + 1
            elif l == 14:
                l, i = struct.unpack(">H", raw[i:i + 2])[0] + 269, i + 2
            number += d
            self.options.append((number, raw[i:i + l]))
            i += l
        self.payload = raw[i + 1:] if i < len(raw) else b""

    def option(self, number):
        for n, v in self.options:
            if n == number:
                return v
        return None

    @property
    def path(self):
        return "/".join(v.decode() for n, v in self.options if n == 11)

    def json(self):
        return json.loads(self.payload.decode())

    def __repr__(self):
        return (f"<Coap type={self.type} code={self.code} mid={self.mid} token={self.token!r} "
                f"options={self.options} payload={self.payload!r}>")


def parse_coap(raw):
    return Coap(raw)


class ExtService:
    """The extension service on a free UDP port of 127.0.0.1."""

    def __init__(self, responder=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.address = f"{HOST}:{self.port}"
        self.responder = responder or (lambda path, fields: {"ok": True})
        self.received = []  # (Coap, decoded JSON or None)
        self.lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                raw, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            msg = Coap(raw)
            try:
                fields = msg.json()
            except ValueError:
                fields = None
            with self.lock:
                self.received.append((msg, fields))
            if msg.type != CON:
                continue
            answer = self.responder(msg.path, fields)
            if answer is None:
                continue
            body = answer if isinstance(answer, (bytes, str)) else json.dumps(answer)
            self.sock.sendto(coap_message(ACK, 69, msg.mid, msg.token, [(12, b"\x32")], body), peer)

    def messages(self, path=None):
        with self.lock:
            return [(m, f) for m, f in self.received if path is None or m.path == path]

    def wait(self, path, count=1, timeout=MAX_WAIT):
        """The messages on `path` once at least `count` arrived (or the deadline passed)."""
        deadline = time.monotonic() + min(timeout, MAX_WAIT)
        while time.monotonic() < deadline:
            got = self.messages(path)
            if len(got) >= count:
                return got
            time.sleep(0.02)
        return self.messages(path)

    def close(self):
        self._stop = True
        self._thread.join(timeout=MAX_WAIT)
        self.sock.close()
