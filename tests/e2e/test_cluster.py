"""Three real broker processes on one host form a cluster: they join, list one
another on "/brokers", forward MQTT client publications exactly once, keep the
local-only cases local, refuse strangers, and notice a member that dies.

The nodes share one set-up (joining takes a few seconds); the tests of
`ClusterTest` run in name order and the last ones stop members.
"""

import http.client
import json
import os
import signal
import socket
import struct
import time
import unittest

import test_coap
from harness import (HOST, Broker, RawClient, connect_packet, free_port, publish_packet,
                     subscribe_packet, unique_id)

KEY = "0123456789abcdef"  # 16 bytes: AES-128 gossip key
TOKEN = "synctok"
SYST = "systok"


def until(pred, seconds=15):
    """True once `pred` holds within `seconds`: gossip rounds stretch when
    other tests load the processors, so these waits are longer than the
    harness's."""
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def wait_log(node, text):
    return until(lambda: text in node.log())


def membership_logs(*nodes):
    """The membership logs of `nodes` (found beside their data), for failures."""
    out = []
    for node in nodes:
        for path in (os.path.join(node.dir, "cluster.log"), os.path.join(node.data_dir, "cluster.log")):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    out.append(f"--- {path}\n" + "".join(f.readlines()[-60:]))
    return "\n".join(out)


def get_brokers(node):
    conn = http.client.HTTPConnection(HOST, node.http_port, timeout=5)
    conn.request("GET", "/brokers?token=" + SYST)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def http_pub(node, topic, body=b"h"):
    conn = http.client.HTTPConnection(HOST, node.http_port, timeout=5)
    conn.request("POST", "/pub?topic=" + topic, body=body)
    resp = conn.getresponse()
    resp.read()
    conn.close()
    return resp.status


def subscriber(node, topic, qos=1, will=None):
    c = RawClient(node.port)
    c.send(connect_packet(unique_id("sub"), will=will))
    assert c.read_packet().first == 0x20
    if topic is not None:
        c.send(subscribe_packet(1, [(topic, qos)]))
        assert c.read_packet().first == 0x90
    return c


def drain(client, wait=0.4):
    """Every PUBLISH received within `wait` seconds of quiet, acknowledged."""
    got = []
    while True:
        try:
            p = client.read_packet(timeout=wait)
        except Exception:  # noqa: BLE001 - quiet or closed
            return got
        if p.first >> 4 == 3:
            topic, payload, qos, _, _, pid = p.publish()
            got.append((topic, payload, qos))
            if qos == 1:
                client.send(bytes([0x40, 2]) + struct.pack(">H", pid))


def sync_datagram(token, topic, payload=b"f"):
    """A sync message as a peer would send it."""
    body = (b"\x84\xa5Topic" + bytes([0xa0 | len(topic)]) + topic.encode() +
            b"\xa7Payload\xc4" + bytes([len(payload)]) + payload + b"\xa3QOS\x00\xa6Retain\xc2")
    t = token.encode()
    head = bytes([0x50 | len(t), 0x01, 0x12, 0x34]) + t
    opts = b"\x46raugsl" + b"\x74sync" + b"\x31\x03"
    return head + opts + b"\xff" + body


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common = ["-crk", KEY, "-csk", TOKEN, "-syst", SYST, "-sysl", "0", "-ol", "1"]
        cls.a = Broker(common + ["-nid", "A"]).start()
        seed = f"{HOST}:{cls.a.cluster_port}"
        cls.b = Broker(common + ["-nid", "B", "-mbs", seed]).start()
        cls.c = Broker(common + ["-nid", "C", "-mbs", seed]).start()
        cls.nodes = [cls.a, cls.b, cls.c]
        names = {"A": cls.a, "B": cls.b, "C": cls.c}
        for name, node in names.items():
            for other in names:
                if other != name:
                    if not wait_log(node, f"cluster online {other} "):
                        raise AssertionError(f"{name} did not see {other}:\n{node.log()}")
        # The metadata reaches every peer (an update follows the bare announcement).
        for node in cls.nodes:
            ok = until(lambda n=node: len(json.loads(get_brokers(n)[1] or b"[]")) == 3
                       and all(m["port"] for m in json.loads(get_brokers(n)[1])))
            if not ok:
                raise AssertionError(f"incomplete /brokers on {node.args}: {get_brokers(node)}")

    @classmethod
    def tearDownClass(cls):
        for node in cls.nodes:
            node.stop()
            node.cleanup()

    def test_1_join_logs_once_per_peer(self):
        for name, node in zip("ABC", self.nodes):
            log = node.log()
            self.assertIn("cluster on udp ", log)
            self.assertNotIn("cluster warning", log)
            self.assertNotIn(f"cluster online {name} ", log)  # never itself
            for other in "ABC":
                if other != name:
                    self.assertEqual(log.count(f"cluster online {other} "), 1, log)

    def test_2_brokers_lists_all_three(self):
        ports = {"A": self.a.sync_port, "B": self.b.sync_port, "C": self.c.sync_port}
        for node in self.nodes:
            status, data = get_brokers(node)
            self.assertEqual(status, 200)
            members = json.loads(data)
            self.assertEqual(sorted(m["name"] for m in members), ["A", "B", "C"])
            for m in members:
                self.assertEqual(list(m), ["addr", "name", "port", "public_addr", "version",
                                           "uptime", "datetime"])
                self.assertEqual(m["port"], ports[m["name"]])
                self.assertEqual(m["version"], "7.3.3.6")
                self.assertEqual(m["public_addr"], "unknown")

    def test_3_forwarded_exactly_once_at_qos(self):
        subs = [subscriber(n, "fw/#", qos=1) for n in self.nodes]
        pub = subscriber(self.a, None)
        pub.send(publish_packet("fw/q0", b"zero", qos=0))
        pub.send(publish_packet("fw/q1", b"one", qos=1, pid=5))
        self.assertEqual(pub.read_packet().first, 0x40)
        for s, node in zip(subs, "ABC"):
            got = drain(s, wait=1.0)
            self.assertEqual(sorted(got), [("fw/q0", b"zero", 0), ("fw/q1", b"one", 1)],
                             f"on {node}")
        # The other direction too: B's publication reaches A and C once.
        pub_b = subscriber(self.b, None)
        pub_b.send(publish_packet("fw/b", b"from-b", qos=0))
        for s in subs:
            self.assertEqual(drain(s, wait=1.0), [("fw/b", b"from-b", 0)])
        for c in subs + [pub, pub_b]:
            c.close()

    def test_4_local_only_cases(self):
        remote = [subscriber(self.b, "lo/#", qos=1), subscriber(self.c, "lo/#", qos=1)]
        share_b = subscriber(self.b, "$share/g/lo", qos=0)
        local = subscriber(self.a, "lo/#", qos=1)
        # HTTP and CoAP publications.
        self.assertEqual(http_pub(self.a, "lo/http"), 200)
        rc, out, err = test_coap.coap_client(self.a.coap_port, "topic=lo/coap", "c")
        self.assertEqual(rc, 0, err)
        # A will.
        w = subscriber(self.a, None, will=("lo/will", b"bye", 0, False))
        w.sock.close()
        # An oversized payload.
        big = b"x" * 5000
        pub = subscriber(self.a, None)
        pub.send(publish_packet("lo/big", big, qos=0))
        pub.send(publish_packet("$share/g/lo", b"s", qos=0))
        got_local = sorted(t for t, _, _ in drain(local, wait=1.0))
        self.assertEqual(got_local, ["lo/big", "lo/coap", "lo/http", "lo/will"])
        for s in remote + [share_b]:
            self.assertEqual(drain(s, wait=0.3), [])
        for c in remote + [share_b, local, pub]:
            c.close()

    def test_5_forged_sync_dropped(self):
        members = json.loads(get_brokers(self.a)[1])
        sub = subscriber(self.a, "forge/#", qos=0)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            # A wrong token from anywhere is dropped.
            s.sendto(sync_datagram("synctoX", "forge/token"), (HOST, self.a.sync_port))
            # The right token from an address that is not a member is dropped too
            # (the members advertise the host's private address, not loopback).
            if all(m["addr"] != HOST for m in members):
                s.sendto(sync_datagram(TOKEN, "forge/addr"), (HOST, self.a.sync_port))
        self.assertEqual(drain(sub, wait=0.5), [])
        sub.close()

    def test_6_other_key_never_joins(self):
        stranger = Broker(["-crk", "fedcba9876543210", "-csk", TOKEN, "-nid", "D",
                           "-mbs", f"{HOST}:{self.a.cluster_port}"]).start()
        try:
            time.sleep(2)
            self.assertNotIn("cluster online", stranger.log())
            self.assertNotIn("cluster online D", self.a.log())
        finally:
            self.assertEqual(stranger.stop(), 0)
            stranger.cleanup()

    def test_95_other_sync_token_stays_local(self):
        other = Broker(["-crk", KEY, "-csk", "othertok", "-nid", "E",
                        "-mbs", f"{HOST}:{self.a.cluster_port}"]).start()
        try:
            self.assertTrue(wait_log(self.a, "cluster online E "), self.a.log())
            self.assertTrue(wait_log(other, "cluster online A "), other.log())
            sub = subscriber(other, "tok/#", qos=0)
            pub = subscriber(self.a, None)
            pub.send(publish_packet("tok/x", b"t", qos=0))
            self.assertEqual(drain(sub, wait=0.5), [])
            sub.close()
            pub.close()
        finally:
            self.assertEqual(other.stop(), 0)
            other.cleanup()

    def test_9_sigterm_is_a_leave(self):
        self.assertEqual(self.b.stop(), 0)
        self.assertIn("safe quit", self.b.log())
        self.assertTrue(wait_log(self.a, "cluster offline B "), self.a.log())
        self.assertTrue(wait_log(self.c, "cluster offline B "), self.c.log())

    def test_8_kill_noticed_and_rejoin(self):
        self.c.proc.send_signal(signal.SIGKILL)
        self.c.proc.wait()
        start = time.monotonic()
        # Failure detection needs several probe rounds: about 5-9 s on an idle
        # machine; a member that finds itself slow (other tests loading the
        # processors) stretches its probe timing, hence the wide bound.
        deadline = start + 30
        while time.monotonic() < deadline and not all(
                "cluster offline C " in n.log() for n in (self.a, self.b)):
            time.sleep(0.1)
        self.assertIn("cluster offline C ", self.a.log(), membership_logs(self.a, self.b))
        self.assertIn("cluster offline C ", self.b.log(), membership_logs(self.a, self.b))
        # Forwarding to the dead node in the meantime raised no error for A.
        pub = subscriber(self.a, None)
        pub.send(publish_packet("fw/x", b"x", qos=1, pid=3))
        self.assertEqual(pub.read_packet().first, 0x40)
        # Restarted at once with the same name and ports it joins again
        # (the re-join task of A retries its address every second).
        self.c.start(keep_ports=True)
        sub = subscriber(self.c, "again/#", qos=0)
        deadline = time.monotonic() + 10
        got = []
        while not got and time.monotonic() < deadline:
            pub.send(publish_packet("again/x", b"y", qos=0))
            got = drain(sub, wait=0.3)
        self.assertTrue(got, self.c.log())
        pub.close()
        sub.close()


class ClusterStartTest(unittest.TestCase):
    """A cluster that cannot start stops start-up with a clear message."""

    def refused(self, args, text, hold_sync=False):
        node = Broker(args)
        held = None
        try:
            node.pick_ports()
            if hold_sync:
                held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.bind(("0.0.0.0", node.sync_port))
            node.start(wait_for=None, keep_ports=True)
            status = node.wait_exit()
            self.assertNotIn(status, (None, 0), node.log())
            self.assertIn(text, node.log())
            self.assertNotIn("Brontel on tcp", node.log())
        finally:
            if held:
                held.close()
            node.cleanup()

    def test_refusals(self):
        self.refused(["-crk", "short", "-csk", "t"], "key size must be 16, 24 or 32 bytes")
        self.refused(["-crk", KEY, "-csk", "123456789"], "-csk must be at most 8 bytes")
        self.refused(["-crk", KEY, "-csk", "t"], "cluster sync:", hold_sync=True)

    def test_open_cluster_warns(self):
        node = Broker([]).start()
        try:
            self.assertIn("cluster warning: -crk is empty", node.log())
            self.assertIn("cluster warning: -csk is empty", node.log())
        finally:
            self.assertEqual(node.stop(), 0)
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
