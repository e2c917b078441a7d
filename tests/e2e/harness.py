"""Shared helpers for the end-to-end tests.

Every test talks to the real broker binary (env BRONTEL_BIN). `Broker` starts
it from a fresh temporary directory that holds a symlink to the binary, so each
broker gets its own "data" directory beside "its" executable; all ports are
picked free on 127.0.0.1. `BrokerTestCase` starts one broker per test (options
from `broker_args`), stops it with SIGTERM and checks that it quit cleanly, and
prints the broker's log when the test failed.

Raw-socket helpers (`RawClient`, `connect_packet`, ...) build MQTT packets by
hand where a client library would hide the behaviour under test;
`mosquitto_pub`/`mosquitto_sub` and `paho_client` drive the real peers.

Every wait has a deadline of at most 5 seconds.
"""

import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("BRONTEL_BIN", "")
HOST = "127.0.0.1"
MAX_WAIT = 5.0


def free_port(kinds=("tcp", "udp")):
    """A port that is free for every protocol in `kinds` on 127.0.0.1."""
    for _ in range(200):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
        held = [probe]
        ok = True
        try:
            if "udp" in kinds:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    u.bind((HOST, port))
                    held.append(u)
                except OSError:
                    ok = False
                    u.close()
        finally:
            for s in held:
                s.close()
        if ok:
            return port
    raise RuntimeError("no free port found")


def wait_until(pred, timeout=MAX_WAIT, interval=0.02):
    """Polls `pred` until it is true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + min(timeout, MAX_WAIT)
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)


class Broker:
    """One broker process in its own directory."""

    def __init__(self, args=(), workdir=None):
        if not BIN:
            raise unittest.SkipTest("BRONTEL_BIN is not set")
        self.args = list(args)
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="brontel-e2e-")
        self.exe = os.path.join(self.dir, "brontel")
        if not os.path.lexists(self.exe):
            os.symlink(os.path.abspath(BIN), self.exe)
        self.log_path = os.path.join(self.dir, "broker.log")
        self.proc = None
        self.port = self.http_port = self.coap_port = None
        self.sync_port = self.cluster_port = None
        self.returncode = None

    @property
    def data_dir(self):
        return os.path.join(self.dir, "data")

    def command(self):
        return [self.exe,
                "-l", f"{HOST}:{self.port}",
                "-hl", f"{HOST}:{self.http_port}",
                "-cl", f"{HOST}:{self.coap_port}",
                "-csp", str(self.sync_port),
                "-crp", str(self.cluster_port)] + self.args

    def pick_ports(self):
        """Chooses free ports for every door of the broker."""
        self.port = free_port(("tcp",))
        self.http_port = free_port(("tcp",))
        self.coap_port = free_port(("udp",))
        self.sync_port = free_port(("udp",))
        self.cluster_port = free_port(("tcp", "udp"))

    def start(self, wait_for="Brontel on tcp", keep_ports=False):
        """Starts the broker and waits for `wait_for` in its log (None: no wait)."""
        if not keep_ports or self.port is None:
            self.pick_ports()
        self.returncode = None
        # Only lines of this run count (a restart appends to the same log).
        offset = len(self.log())
        log = open(self.log_path, "ab")
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, env=env)
        log.close()
        if wait_for is not None:
            def logged():
                return wait_for in self.log()[offset:]
            if not wait_until(lambda: logged() or self.proc.poll() is not None):
                raise AssertionError(f"broker did not log {wait_for!r}:\n{self.log()}")
            if not logged():
                raise AssertionError(
                    f"broker ended with status {self.proc.returncode} before {wait_for!r}:\n"
                    f"{self.log()}")
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=MAX_WAIT):
        """True once `text` appears in the log within `timeout`."""
        return bool(wait_until(lambda: text in self.log(), timeout))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=MAX_WAIT):
        """Waits for the process to end by itself; returns its status (None if still running)."""
        try:
            self.returncode = self.proc.wait(timeout=min(timeout, MAX_WAIT))
        except subprocess.TimeoutExpired:
            return None
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=MAX_WAIT):
        """Sends `sig` and waits for the exit; kills it after `timeout`. Returns the status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=min(timeout, MAX_WAIT))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.returncode = "killed after timeout"
                return self.returncode
        self.returncode = self.proc.returncode
        return self.returncode

    def restart(self, extra_args=None):
        """Stops with SIGTERM and starts again in the same directory (same data)."""
        self.stop()
        if extra_args is not None:
            self.args = list(extra_args)
        return self.start()

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class BrokerTestCase(unittest.TestCase):
    """Starts `self.broker` before each test with `broker_args`; checks a clean stop after it.

    A test can start more brokers with `self.new_broker(args)`; all are stopped and
    checked, and their logs are printed when the test fails.
    """

    broker_args = ()
    start_broker = True
    # Whether tearDown insists on exit status 0 and "safe quit".
    check_clean_stop = True

    def setUp(self):
        self._brokers = []
        if self.start_broker:
            self.broker = self.new_broker(self.broker_args)

    def new_broker(self, args=(), start=True):
        b = Broker(args)
        self._brokers.append(b)
        if start:
            b.start()
        return b

    def tearDown(self):
        problems = []
        for b in self._brokers:
            if b.proc is None:
                continue
            was_running = b.running()
            status = b.stop()
            if self.check_clean_stop and was_running:
                if status != 0:
                    problems.append(f"broker exit status {status!r}, want 0")
                elif "safe quit" not in b.log():
                    problems.append("broker log has no 'safe quit'")
        if problems:
            self.fail("; ".join(problems))

    def run(self, result=None):
        if result is None:
            result = self.defaultTestResult()
        bad_before = len(result.failures) + len(result.errors)
        try:
            return super().run(result)
        finally:
            failed = len(result.failures) + len(result.errors) > bad_before
            for b in getattr(self, "_brokers", []):
                if failed:
                    sys.stderr.write(f"\n----- broker log ({b.dir}) -----\n{b.log()}"
                                     "----- end of broker log -----\n")
                b.cleanup()


# ---------------------------------------------------------------------------
# Raw MQTT packets.

def varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def lp(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">H", len(data)) + data


def packet(first_byte, body=b""):
    return bytes([first_byte]) + varint(len(body)) + body


def connect_packet(client_id="c", clean=True, keepalive=60, will=None, username=None,
                   password=None, version=4):
    """CONNECT bytes. `will` is (topic, payload, qos, retain)."""
    name = "MQIsdp" if version == 3 else "MQTT"
    flags = 0x02 if clean else 0
    payload = lp(client_id)
    if will is not None:
        topic, msg, qos, retain = will
        flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += lp(topic) + lp(msg)
    if username is not None:
        flags |= 0x80
        payload += lp(username)
    if password is not None:
        flags |= 0x40
        payload += lp(password)
    body = lp(name) + bytes([version, flags]) + struct.pack(">H", keepalive) + payload
    return packet(0x10, body)


def publish_packet(topic, payload=b"", qos=0, pid=0, retain=False, dup=False):
    if isinstance(payload, str):
        payload = payload.encode()
    first = 0x30 | (0x08 if dup else 0) | (qos << 1) | (0x01 if retain else 0)
    body = lp(topic) + (struct.pack(">H", pid) if qos > 0 else b"") + payload
    return packet(first, body)


def subscribe_packet(pid, filters):
    """`filters` is a list of (filter, qos)."""
    body = struct.pack(">H", pid) + b"".join(lp(t) + bytes([q]) for t, q in filters)
    return packet(0x82, body)


def unsubscribe_packet(pid, filters):
    return packet(0xA2, struct.pack(">H", pid) + b"".join(lp(t) for t in filters))


def ack_packet(kind, pid):
    """PUBACK 4, PUBREC 5, PUBREL 6, PUBCOMP 7 with identifier `pid`."""
    first = (kind << 4) | (0x02 if kind == 6 else 0)
    return bytes([first, 2]) + struct.pack(">H", pid)


PINGREQ = b"\xc0\x00"
DISCONNECT = b"\xe0\x00"


class Packet:
    """A packet read back from the broker."""

    def __init__(self, first, body):
        self.first = first
        self.type = first >> 4
        self.flags = first & 0x0F
        self.body = body

    @property
    def raw(self):
        return bytes([self.first]) + varint(len(self.body)) + self.body

    def pid(self):
        return struct.unpack(">H", self.body[:2])[0]

    def publish(self):
        """(topic, payload, qos, retain, dup, pid) of a PUBLISH."""
        n = struct.unpack(">H", self.body[:2])[0]
        topic = self.body[2:2 + n].decode()
        qos = (self.flags >> 1) & 3
        rest = self.body[2 + n:]
        pid = 0
        if qos:
            pid = struct.unpack(">H", rest[:2])[0]
            rest = rest[2:]
        return topic, rest, qos, bool(self.flags & 1), bool(self.flags & 8), pid

    def __repr__(self):
        return f"<Packet type={self.type} flags={self.flags} body={self.body!r}>"


class ConnectionClosed(Exception):
    pass


class RawClient:
    """A plain TCP connection speaking MQTT bytes."""

    def __init__(self, port, host=HOST, timeout=MAX_WAIT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out waiting for bytes")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionClosed("connection closed by broker")
            self.buf += chunk

    def read_packet(self, timeout=MAX_WAIT):
        deadline = time.monotonic() + min(timeout, MAX_WAIT)
        self._fill(2, deadline)
        i, mult, length = 1, 1, 0
        while True:
            self._fill(i + 1, deadline)
            b = self.buf[i]
            length += (b & 0x7F) * mult
            mult *= 128
            i += 1
            if not b & 0x80:
                break
        self._fill(i + length, deadline)
        first, body = self.buf[0], self.buf[i:i + length]
        self.buf = self.buf[i + length:]
        return Packet(first, body)

    def expect_closed(self, timeout=MAX_WAIT):
        """True when the broker closes the connection within `timeout` (no packet first)."""
        deadline = time.monotonic() + min(timeout, MAX_WAIT)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buf += chunk

    def no_packet(self, wait=0.3):
        """True when nothing arrives within `wait` seconds (and the connection stays open)."""
        try:
            self.read_packet(timeout=wait)
        except socket.timeout:
            return True
        return False

    def connect(self, client_id="c", clean=True, **kw):
        """Sends CONNECT and returns the CONNACK (session_present, code)."""
        self.send(connect_packet(client_id, clean, **kw))
        p = self.read_packet()
        if p.type != 2:
            raise AssertionError(f"expected CONNACK, got {p!r}")
        return p.body[0], p.body[1]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Real peers.

_ids = itertools.count(1)


def unique_id(prefix):
    """A client identifier no other client of this test run uses.

    The broker answers a CONNECT without client identifier with no CONNACK at
    all, so every peer names itself.
    """
    return f"{prefix}-{os.getpid()}-{next(_ids)}"


def mosquitto_pub(port, topic, message, qos=0, retain=False, extra=(), timeout=MAX_WAIT,
                  client_id=None):
    cmd = ["mosquitto_pub", "-h", HOST, "-p", str(port), "-t", topic, "-m", message,
           "-q", str(qos), "-i", client_id or unique_id("pub")]
    cmd += (["-r"] if retain else []) + list(extra)
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


class MosquittoSub:
    """mosquitto_sub in the background; `output()` gives what it printed.

    Waits until its subscription is acknowledged (-d debug output) before returning.
    With `verbose` (-v) every message line is "topic payload".
    """

    def __init__(self, port, topics, qos=0, count=None, extra=(), wait_seconds=MAX_WAIT,
                 client_id=None, verbose=False):
        # stdbuf: mosquitto_sub's standard output is a pipe here, which would
        # otherwise hold every line until it exits.
        cmd = ["stdbuf", "-oL", "mosquitto_sub", "-h", HOST, "-p", str(port), "-q", str(qos), "-d",
               "-W", str(int(wait_seconds)), "-i", client_id or unique_id("sub")]
        for t in ([topics] if isinstance(topics, str) else topics):
            cmd += ["-t", t]
        if count is not None:
            cmd += ["-C", str(count)]
        if verbose:
            cmd.append("-v")
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._out = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not wait_until(lambda: any("SUBACK" in l for l in self.output())):
            self.stop()
            raise AssertionError(f"mosquitto_sub got no SUBACK: {self.output()}")

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self._out.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self._out)

    def messages(self):
        """The payload lines (debug lines filtered out)."""
        return [l for l in self.output() if not l.startswith("Client ")
                and not l.startswith("Subscribed (mid")]

    def wait_messages(self, n, timeout=MAX_WAIT):
        wait_until(lambda: len(self.messages()) >= n, timeout)
        return self.messages()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=MAX_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=MAX_WAIT)
        self.proc.stdout.close()


def paho_client(client_id="", clean_session=True, protocol=None):
    """A paho-mqtt client (works with paho 1.x and 2.x)."""
    import paho.mqtt.client as mqtt
    if protocol is None:
        protocol = mqtt.MQTTv311
    kw = dict(client_id=client_id, clean_session=clean_session, protocol=protocol)
    if hasattr(mqtt, "CallbackAPIVersion"):
        kw["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
    return mqtt.Client(**kw)


class PahoPeer:
    """A connected paho client that records what it receives, with its network loop running."""

    def __init__(self, port, client_id="", clean_session=True, protocol=None, will=None,
                 username=None, password=None):
        self.client = paho_client(client_id or unique_id("paho"), clean_session, protocol)
        self.received = []
        self.lock = threading.Lock()
        self.connack = None
        self.suback = {}
        self.acked = set()
        self._connected = threading.Event()
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.client.on_publish = self._on_publish
        if will is not None:
            topic, payload, qos, retain = will
            self.client.will_set(topic, payload, qos, retain)
        if username is not None:
            self.client.username_pw_set(username, password)
        self.client.connect(HOST, port, keepalive=60)
        self.client.loop_start()
        if not self._connected.wait(MAX_WAIT):
            self.client.loop_stop()
            raise AssertionError("paho client got no CONNACK")

    def _on_connect(self, client, userdata, flags, rc):
        self.connack = (flags.get("session present", 0), rc)
        self._connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.received.append((msg.topic, bytes(msg.payload), msg.qos, bool(msg.retain)))

    def _on_subscribe(self, client, userdata, mid, granted):
        with self.lock:
            self.suback[mid] = list(granted)

    def _on_publish(self, client, userdata, mid):
        with self.lock:
            self.acked.add(mid)

    def subscribe(self, topic, qos=0):
        """Subscribes and waits for the SUBACK; returns the granted QoS list."""
        rc, mid = self.client.subscribe(topic, qos)
        if not wait_until(lambda: mid in self.suback):
            raise AssertionError(f"no SUBACK for {topic}")
        return self.suback[mid]

    def publish(self, topic, payload, qos=0, retain=False, wait=True):
        info = self.client.publish(topic, payload, qos, retain)
        if wait and qos > 0:
            if not wait_until(lambda: info.mid in self.acked):
                raise AssertionError(f"publish of {topic} not acknowledged")
        return info

    def messages(self):
        with self.lock:
            return list(self.received)

    def wait_messages(self, n, timeout=MAX_WAIT):
        wait_until(lambda: len(self.messages()) >= n, timeout)
        return self.messages()

    def disconnect(self):
        self.client.disconnect()
        self.client.loop_stop()

    def drop(self):
        """Ends the connection without DISCONNECT (the broker sees a lost connection)."""
        self.client.loop_stop()
        try:
            self.client.socket().close()
        except Exception:  # noqa: BLE001 - already closed
            pass
