"""No client can stall or crash the broker, and nothing acknowledged is lost.

Each test is a small fixture that shows one fault: a subscriber that never
reads, connections stalled in the middle of a packet, lengths claimed far
above what arrives, a client identifier reused while its first connection is
open, and kill -9 while a persistent client is connected.
"""

import os
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (BrokerTestCase, RawClient, ConnectionClosed, connect_packet,
                     publish_packet, subscribe_packet, ack_packet, wait_until, unique_id,
                     PahoPeer, HOST, MAX_WAIT)


def proc_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def subscribe(client, pid, topic, qos=0):
    client.send(subscribe_packet(pid, [(topic, qos)]))
    p = client.read_packet()
    assert p.type == 9, p


class SlowReaderTest(BrokerTestCase):
    # A short write deadline, so the reader that never reads is ended soon.
    broker_args = ("-t", "2")

    def test_reader_that_never_reads_does_not_slow_another_subscriber(self):
        port = self.broker.port
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect((HOST, port))
        slow.settimeout(MAX_WAIT)
        slow.sendall(connect_packet(unique_id("slow")))
        slow.sendall(subscribe_packet(1, [("load/#", 0)]))
        time.sleep(0.2)  # CONNACK and SUBACK arrive; after them nothing is read

        fast = RawClient(port)
        fast.connect(unique_id("fast"))
        subscribe(fast, 1, "load/#")

        pub = RawClient(port)
        pub.connect(unique_id("pub"))
        payload = b"x" * 1000
        received = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    p = fast.read_packet(timeout=1.0)
                except socket.timeout:
                    continue
                except (ConnectionClosed, OSError):
                    return
                if p.type == 3:
                    received.append(time.monotonic())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        sent = 0
        start = time.monotonic()
        # Several MiB: far more than the slow reader's buffers hold.
        while time.monotonic() - start < 4.0:
            pub.send(publish_packet("load/a", payload) * 50)
            sent += 50
            time.sleep(0.002)
        got = wait_until(lambda: len(received) >= sent, timeout=MAX_WAIT)
        stop.set()
        t.join(timeout=2)
        self.assertTrue(got, f"fast subscriber got {len(received)} of {sent}")
        # The slow reader is ended once its queue stays full for the deadline.
        self.assertTrue(self.broker.wait_log("slow consumer"), "slow reader was not ended")
        slow.settimeout(MAX_WAIT)
        closed = False
        deadline = time.monotonic() + MAX_WAIT
        while time.monotonic() < deadline:
            try:
                if not slow.recv(1 << 20):
                    closed = True
                    break
            except (ConnectionResetError, socket.timeout):
                closed = True
                break
        self.assertTrue(closed, "slow reader's connection stayed open")
        slow.close()
        fast.close()
        pub.close()


class StalledConnectionsTest(BrokerTestCase):
    start_broker = False

    def test_connections_stalled_mid_packet_hold_no_thread(self):
        raise_fd_limit(8192)
        b = self.new_broker(("-nt", "60"))
        pid = b.proc.pid
        base_threads = proc_threads(pid)
        socks = []
        head = connect_packet("stalled")[:7]  # a CONNECT cut after a few bytes
        for _ in range(1000):
            s = socket.create_connection((HOST, b.port), timeout=MAX_WAIT)
            s.sendall(head)
            socks.append(s)
        time.sleep(1.0)
        threads = proc_threads(pid)
        # A login still works at once.
        with RawClient(b.port) as c:
            t0 = time.monotonic()
            self.assertEqual(c.connect(unique_id("alive")), (0, 0))
            self.assertLess(time.monotonic() - t0, 2.0)
        self.assertLess(threads, base_threads + 16,
                        f"{threads} threads with 1000 stalled connections (from {base_threads})")
        for s in socks:
            s.close()

    def test_claimed_length_far_above_what_arrives_takes_no_memory(self):
        b = self.new_broker()
        pid = b.proc.pid
        base = proc_rss_kib(pid)
        socks = []
        # CONNECT headers claiming 250 MB each, followed by a few bytes only.
        claim = bytes([0x10, 0xff, 0xff, 0xff, 0x77]) + b"\x00\x04MQTT" + b"z" * 100
        for _ in range(16):
            s = socket.create_connection((HOST, b.port), timeout=MAX_WAIT)
            s.sendall(claim)
            socks.append(s)
        time.sleep(1.0)
        grown = proc_rss_kib(pid) - base
        self.assertLess(grown, 64 * 1024, f"resident memory grew by {grown} KiB")
        with RawClient(b.port) as c:
            self.assertEqual(c.connect(unique_id("alive")), (0, 0))
        for s in socks:
            s.close()


class TakeOverTest(BrokerTestCase):

    def test_second_connection_with_the_same_identifier_takes_over(self):
        port = self.broker.port
        pid = self.broker.proc.pid
        cid = unique_id("dev")
        watcher = RawClient(port)
        watcher.connect(unique_id("watch"))
        subscribe(watcher, 1, "wills/#")
        time.sleep(0.2)
        base_fds = proc_fds(pid)

        old = RawClient(port)
        old.connect(cid, clean=False, will=("wills/" + cid, b"gone", 0, False))
        subscribe(old, 1, "data/#", qos=1)
        new = RawClient(port)
        # The older connection ends first, as a broken one: its will goes out.
        self.assertEqual(new.connect(cid, clean=False), (1, 0))
        self.assertTrue(old.expect_closed(), "older connection stayed open")
        will = watcher.read_packet()
        self.assertEqual(will.type, 3)
        self.assertEqual(will.publish()[1], b"gone")

        subscribe(new, 2, "data/#", qos=1)
        with RawClient(port) as pub:
            pub.connect(unique_id("pub"))
            pub.send(publish_packet("data/x", b"for the new one", qos=0))
            p = new.read_packet()
            self.assertEqual(p.type, 3)
            self.assertEqual(p.publish()[1], b"for the new one")
        new.send(b"\xe0\x00")
        new.close()
        old.close()
        self.assertTrue(wait_until(lambda: proc_fds(pid) <= base_fds),
                        f"descriptors {proc_fds(pid)}, were {base_fds}")
        watcher.close()


class SocketOptionsTest(BrokerTestCase):

    def test_accepted_connections_have_keepalive_probes(self):
        """The broker's side of a connection probes a silent peer after 15 s
        of silence: the listener's settings reach every accepted connection."""
        with RawClient(self.broker.port) as c:
            c.connect(unique_id("opts"))
            local = c.sock.getsockname()
            out = subprocess.run(["ss", "-tnoi", "state", "established",
                                  f"( sport = :{self.broker.port} and dport = :{local[1]} )"],
                                 capture_output=True, text=True, check=True).stdout
            self.assertRegex(out, r"timer:\(keepalive,1[0-5]sec", out)


class CrashDurabilityTest(BrokerTestCase):
    check_clean_stop = False

    def test_kill_9_keeps_subscriptions_and_retained_messages(self):
        b = self.broker
        cid = unique_id("persist")
        c = RawClient(b.port)
        c.connect(cid, clean=False)
        subscribe(c, 1, "dur/#", qos=1)
        with RawClient(b.port) as p:
            p.connect(unique_id("pub"))
            p.send(publish_packet("ret/a", b"kept", retain=True))
            p.send(b"\xe0\x00")
        time.sleep(1.5)  # retained messages are written back within a second
        b.stop(sig=signal.SIGKILL)
        c.close()
        b.start(keep_ports=True)

        c = RawClient(b.port)
        self.assertEqual(c.connect(cid, clean=False), (1, 0))
        with RawClient(b.port) as p:
            p.connect(unique_id("pub"))
            p.send(publish_packet("dur/x", b"after restart", qos=1, pid=1))
            self.assertEqual(p.read_packet().type, 4)
        got = c.read_packet()
        self.assertEqual(got.type, 3)
        self.assertEqual(got.publish()[1], b"after restart")
        c.send(ack_packet(4, got.publish()[5]))
        c.close()

        with RawClient(b.port) as s:
            s.connect(unique_id("late"))
            s.send(subscribe_packet(1, [("ret/#", 0)]))
            self.assertEqual(s.read_packet().type, 9)
            r = s.read_packet()
            self.assertEqual(r.publish()[1], b"kept")


class HalfOpenClientTest(BrokerTestCase):
    """A device whose network vanishes without a FIN: its link goes down.

    The client runs in a network namespace joined to this host by a veth
    pair; taking the link down leaves the broker with a half-open connection
    that only TCP keep-alive can notice (about 75 s: 15 s idle, then four
    probes 15 s apart).
    """

    start_broker = False

    def setUp(self):
        super().setUp()
        tag = f"{os.getpid() % 10000}"
        self.ns = f"brn-ho-{tag}"
        self.host_if = f"bho{tag}h"
        self.peer_if = f"bho{tag}c"
        self.net = f"10.231.{os.getpid() % 200 + 20}"
        steps = [
            ["ip", "netns", "add", self.ns],
            ["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if],
            ["ip", "link", "set", self.peer_if, "netns", self.ns],
            ["ip", "addr", "add", f"{self.net}.1/24", "dev", self.host_if],
            ["ip", "link", "set", self.host_if, "up"],
            ["ip", "netns", "exec", self.ns, "ip", "addr", "add", f"{self.net}.2/24", "dev",
             self.peer_if],
            ["ip", "netns", "exec", self.ns, "ip", "link", "set", self.peer_if, "up"],
            ["ip", "netns", "exec", self.ns, "ip", "link", "set", "lo", "up"],
        ]
        for cmd in steps:
            r = subprocess.run(cmd, capture_output=True)
            if r.returncode != 0:
                self._teardown_net()
                self.skipTest(f"cannot build a network namespace ({' '.join(cmd)}): "
                              f"{r.stderr.decode().strip()}")
        self.client = None

    def _teardown_net(self):
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)

    def tearDown(self):
        if self.client is not None:
            self.client.kill()
            self.client.wait()
            self.client.stdout.close()
        self._teardown_net()
        super().tearDown()

    def test_vanished_device_is_cleaned_up_and_its_will_published(self):
        b = self.new_broker(start=False)
        b.pick_ports()
        b.args = ["-l", f":{b.port}"]
        b.start(keep_ports=True)
        watcher = RawClient(b.port)
        watcher.connect(unique_id("watch"))
        subscribe(watcher, 1, "wills/#")

        script = (
            "import socket,struct,sys,time\n"
            "def lp(b): return struct.pack('>H',len(b))+b\n"
            "def pk(f,b):\n"
            "    n=len(b); v=b''\n"
            "    while True:\n"
            "        d=n%128; n//=128\n"
            "        v+=bytes([d|0x80 if n else d])\n"
            "        if not n: break\n"
            "    return bytes([f])+v+b\n"
            "body=lp(b'MQTT')+bytes([4,0x06])+struct.pack('>H',0)+lp(b'ghost')"
            "+lp(b'wills/ghost')+lp(b'vanished')\n"
            f"s=socket.create_connection(('{self.net}.1',{b.port}),timeout=5)\n"
            "s.sendall(pk(0x10,body))\n"
            "assert s.recv(4)[:1]==b'\\x20'\n"
            "print('ready',flush=True)\n"
            "time.sleep(600)\n")
        self.client = subprocess.Popen(["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c",
                                        script], stdout=subprocess.PIPE)
        line = self.client.stdout.readline()
        self.assertEqual(line.strip(), b"ready")
        # The link goes down: no FIN, no RST ever reaches the broker.
        subprocess.run(["ip", "netns", "exec", self.ns, "ip", "link", "set", self.peer_if,
                        "down"], check=True)
        self.assertTrue(watcher.no_packet(wait=3.0), "will published while the link was up")
        # Keep-alive gives up after about 75 s; waits are taken 5 s at a time.
        will = None
        deadline = time.monotonic() + 150
        while will is None and time.monotonic() < deadline:
            try:
                will = watcher.read_packet(timeout=MAX_WAIT)
            except socket.timeout:
                pass
        self.assertIsNotNone(will, "the vanished client's will was never published")
        self.assertEqual(will.publish()[:2], ("wills/ghost", b"vanished"))
        watcher.close()


if __name__ == "__main__":
    unittest.main()
