"""Message flows through the real broker: QoS 0/1/2 both ways, QoS lowering,
SUBSCRIBE/UNSUBSCRIBE answers, re-sending after reconnection, many clients."""

import re
import selectors
import socket
import struct
import subprocess
import time
import unittest

from harness import (PINGREQ, BrokerTestCase, MosquittoSub, PahoPeer, RawClient, ack_packet,
                     connect_packet, mosquitto_pub, publish_packet, subscribe_packet,
                     unsubscribe_packet, varint, wait_until)


class QosTest(BrokerTestCase):

    def subscriber(self, cid, filters):
        c = RawClient(self.broker.port)
        c.connect(cid)
        c.send(subscribe_packet(1, filters))
        self.assertEqual(c.read_packet().type, 9)
        return c

    def test_delivery_qos_is_the_lower_of_message_and_subscription(self):
        for pub_qos in (0, 1, 2):
            for sub_qos in (0, 1, 2):
                with self.subTest(pub_qos=pub_qos, sub_qos=sub_qos):
                    topic = f"q/{pub_qos}/{sub_qos}"
                    sub = PahoPeer(self.broker.port, client_id=f"s{pub_qos}{sub_qos}")
                    pub = PahoPeer(self.broker.port, client_id=f"p{pub_qos}{sub_qos}")
                    try:
                        self.assertEqual(sub.subscribe(topic, sub_qos), [sub_qos])
                        pub.publish(topic, b"m", qos=pub_qos)
                        self.assertEqual(sub.wait_messages(1),
                                         [(topic, b"m", min(pub_qos, sub_qos), False)])
                    finally:
                        sub.disconnect()
                        pub.disconnect()

    def test_mosquitto_pub_to_mosquitto_sub_at_each_qos(self):
        for qos in (0, 1, 2):
            with self.subTest(qos=qos):
                sub = MosquittoSub(self.broker.port, f"m/{qos}", qos=qos, count=3)
                try:
                    for i in range(3):
                        r = mosquitto_pub(self.broker.port, f"m/{qos}", f"v{i}", qos=qos)
                        self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(sub.wait_messages(3), ["v0", "v1", "v2"])
                finally:
                    sub.stop()

    def test_inbound_qos1_is_acknowledged_after_routing(self):
        with self.subscriber("q1-sub", [("in/1", 1)]) as sub, RawClient(self.broker.port) as p:
            p.connect("q1-pub")
            p.send(publish_packet("in/1", "hello", qos=1, pid=77))
            self.assertEqual(p.read_packet().raw, b"\x40\x02\x00\x4d")
            topic, payload, qos, retain, dup, pid = sub.read_packet().publish()
            self.assertEqual((topic, payload, qos, retain, dup), ("in/1", b"hello", 1, False, False))
            self.assertNotEqual(pid, 0)

    def test_inbound_qos2_is_routed_once_on_pubrel(self):
        with self.subscriber("q2-sub", [("in/2", 2)]) as sub, RawClient(self.broker.port) as p:
            p.connect("q2-pub")
            p.send(publish_packet("in/2", "first", qos=2, pid=9))
            self.assertEqual(p.read_packet().raw, b"\x50\x02\x00\x09")
            self.assertTrue(sub.no_packet(0.3), "QoS 2 message routed before PUBREL")
            # The same identifier again before PUBREL: only the stored copy changes.
            p.send(publish_packet("in/2", "second", qos=2, pid=9, dup=True))
            self.assertEqual(p.read_packet().raw, b"\x50\x02\x00\x09")
            p.send(ack_packet(6, 9))
            self.assertEqual(p.read_packet().raw, b"\x70\x02\x00\x09")
            topic, payload, qos, *_ = sub.read_packet().publish()
            self.assertEqual((topic, payload, qos), ("in/2", b"second", 2))
            self.assertTrue(sub.no_packet(0.3), "QoS 2 message delivered twice")

    def test_pubrel_for_an_unknown_identifier_ends_the_connection(self):
        with RawClient(self.broker.port) as c:
            c.connect("stray-pubrel")
            c.send(ack_packet(6, 1234))
            self.assertTrue(c.expect_closed())

    def test_outbound_qos2_handshake(self):
        with self.subscriber("out2-sub", [("out/2", 2)]) as sub:
            self.assertEqual(mosquitto_pub(self.broker.port, "out/2", "x", qos=2).returncode, 0)
            p = sub.read_packet()
            topic, payload, qos, retain, dup, pid = p.publish()
            self.assertEqual((topic, payload, qos, dup), ("out/2", b"x", 2, False))
            sub.send(ack_packet(5, pid))
            self.assertEqual(sub.read_packet().raw, bytes([0x62, 2]) + struct.pack(">H", pid))
            sub.send(ack_packet(7, pid))
            sub.send(PINGREQ)
            self.assertEqual(sub.read_packet().raw, b"\xd0\x00")

    def test_suback_and_unsuback_bytes(self):
        with RawClient(self.broker.port) as c:
            c.connect("subber")
            c.send(subscribe_packet(5, [("a/+", 1), ("b/#", 2), ("c", 0)]))
            self.assertEqual(c.read_packet().raw, b"\x90\x05\x00\x05\x01\x02\x00")
            c.send(unsubscribe_packet(6, ["never/subscribed"]))
            self.assertEqual(c.read_packet().raw, b"\xb0\x02\x00\x06")
            c.send(unsubscribe_packet(7, ["a/+"]))
            self.assertEqual(c.read_packet().raw, b"\xb0\x02\x00\x07")
            c.send(publish_packet("a/x", "gone"))
            c.send(publish_packet("b/y/z", "kept"))
            topic, payload, *_ = c.read_packet().publish()
            self.assertEqual((topic, payload), ("b/y/z", b"kept"))

    def test_bad_filter_ends_the_connection_without_suback(self):
        with RawClient(self.broker.port) as c:
            c.connect("bad-filter")
            c.send(subscribe_packet(1, [("a/#/b", 0)]))
            self.assertTrue(c.expect_closed())
            self.assertEqual(c.buf, b"")

    def test_unacknowledged_messages_are_resent_with_dup_after_reconnect(self):
        c = RawClient(self.broker.port)
        c.connect("resend", clean=False)
        c.send(subscribe_packet(1, [("re/t", 1)]))
        self.assertEqual(c.read_packet().type, 9)
        for i in range(3):
            self.assertEqual(mosquitto_pub(self.broker.port, "re/t", f"m{i}", qos=1).returncode, 0)
        first = [c.read_packet().publish() for _ in range(3)]
        self.assertEqual([f[1] for f in first], [b"m0", b"m1", b"m2"])
        # Acknowledge only the first, then drop the connection.
        c.send(ack_packet(4, first[0][5]))
        c.send(PINGREQ)
        self.assertEqual(c.read_packet().raw, b"\xd0\x00")
        c.close()
        time.sleep(0.2)
        with RawClient(self.broker.port) as again:
            self.assertEqual(again.connect("resend", clean=False), (1, 0))
            resent = sorted(again.read_packet().publish() for _ in range(2))
            self.assertEqual([(r[1], r[2], r[4], r[5]) for r in resent],
                             [(b"m1", 1, True, first[1][5]), (b"m2", 1, True, first[2][5])])

    def test_clean_session_drops_unacknowledged_messages(self):
        c = RawClient(self.broker.port)
        c.connect("dropper", clean=False)
        c.send(subscribe_packet(1, [("drop/t", 1)]))
        self.assertEqual(c.read_packet().type, 9)
        self.assertEqual(mosquitto_pub(self.broker.port, "drop/t", "m", qos=1).returncode, 0)
        self.assertEqual(c.read_packet().publish()[1], b"m")
        c.close()
        time.sleep(0.2)
        with RawClient(self.broker.port) as again:
            self.assertEqual(again.connect("dropper", clean=True), (0, 0))
            self.assertTrue(again.no_packet(0.5))


def segments_in(sock):
    """TCP segments this socket has received so far (from `ss -ti`)."""
    local = sock.getsockname()
    peer = sock.getpeername()
    out = subprocess.run(["ss", "-tni", "state", "established",
                          f"( sport = :{local[1]} and dport = :{peer[1]} )"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"segs_in:(\d+)", out)
    assert m, out
    return int(m.group(1))


class WriteDelayTest(BrokerTestCase):
    """The write delay (-pf) is an upper bound: bytes leave as soon as the work
    that produced them is done, and a burst of replies still leaves together."""

    broker_args = ("-pf", "1000")

    def test_lone_qos1_publish_is_acknowledged_and_delivered_without_the_delay(self):
        sub = RawClient(self.broker.port)
        sub.connect("wd-sub")
        sub.send(subscribe_packet(1, [("wd/#", 1)]))
        self.assertEqual(sub.read_packet().type, 9)
        pub = RawClient(self.broker.port)
        pub.connect("wd-pub")
        for i in range(3):
            start = time.monotonic()
            pub.send(publish_packet("wd/x", b"m%d" % i, qos=1, pid=10 + i))
            ack = pub.read_packet()
            acked = time.monotonic() - start
            self.assertEqual((ack.type, ack.body), (4, struct.pack(">H", 10 + i)))
            got = sub.read_packet()
            delivered = time.monotonic() - start
            self.assertEqual(got.publish()[1], b"m%d" % i)
            sub.send(ack_packet(4, got.publish()[5]))
            # One round trip, far below the 1 s write delay (a wide bound).
            self.assertLess(acked, 0.5)
            self.assertLess(delivered, 0.5)
        pub.close()
        sub.close()

    def test_a_burst_of_small_replies_leaves_in_few_writes(self):
        c = RawClient(self.broker.port)
        c.connect("wd-burst")
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        before = segments_in(c.sock)
        # 100 QoS 1 PUBLISH packets in one write: 100 PUBACKs come back.
        c.send(b"".join(publish_packet("wd/none", b"p", qos=1, pid=i) for i in range(1, 101)))
        for i in range(1, 101):
            ack = c.read_packet()
            self.assertEqual((ack.type, ack.body), (4, struct.pack(">H", i)))
        # The broker writes each segment it sends with no delay: one write
        # per PUBACK would arrive as about 100 segments.
        self.assertLessEqual(segments_in(c.sock) - before, 10)
        c.close()


class ManyClientsTest(BrokerTestCase):
    """200 clients at once; each publishes to its neighbour's topic and to a
    common topic, and each receives exactly what it should."""

    N = 200
    PER_CLIENT = 5

    def test_200_clients_receive_exactly_their_messages(self):
        n, k = self.N, self.PER_CLIENT
        sel = selectors.DefaultSelector()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        self.addCleanup(sel.close)
        bufs = {}
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", self.broker.port), timeout=5)
            s.sendall(connect_packet(f"many-{i}"))
            socks.append(s)
            bufs[i] = b""
        received = {i: [] for i in range(n)}
        others = {i: [] for i in range(n)}

        def pump(until, timeout=5.0):
            """Reads every socket until `until()` holds or the deadline passes."""
            deadline = time.monotonic() + timeout
            while not until() and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.1):
                    i = key.data
                    chunk = key.fileobj.recv(65536)
                    if not chunk:
                        raise AssertionError(f"client {i} closed by broker")
                    bufs[i] += chunk
                    b = bufs[i]
                    at = 0
                    while len(b) - at >= 2:
                        length, mult, pos = 0, 1, at + 1
                        complete = False
                        while pos < len(b) and pos - at <= 4:
                            length += (b[pos] & 0x7F) * mult
                            mult *= 128
                            pos += 1
                            if not b[pos - 1] & 0x80:
                                complete = True
                                break
                        if not complete or len(b) < pos + length:
                            break
                        first, body = b[at], b[pos:pos + length]
                        at = pos + length
                        if first >> 4 == 3:
                            tl = struct.unpack(">H", body[:2])[0]
                            topic = body[2:2 + tl].decode()
                            qos = (first >> 1) & 3
                            off = 2 + tl
                            if qos:
                                pid = body[off:off + 2]
                                off += 2
                                key.fileobj.setblocking(True)
                                key.fileobj.sendall(b"\x40\x02" + pid)
                                key.fileobj.setblocking(False)
                            payload = body[off:].decode()
                            if topic == "many/all":
                                received[i].append(payload)
                            else:
                                others[i].append((topic, payload))
                        else:
                            others[i].append(("type", first >> 4))
                    bufs[i] = b[at:]
            return until()

        for i, s in enumerate(socks):
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, i)
        self.assertTrue(pump(lambda: all(("type", 2) in others[i] for i in range(n))),
                        "not every client got its CONNACK")
        for i, s in enumerate(socks):
            s.setblocking(True)
            s.sendall(subscribe_packet(1, [(f"many/{i}", 1), ("many/all", 0)]))
            s.setblocking(False)
        self.assertTrue(pump(lambda: all(("type", 9) in others[i] for i in range(n))),
                        "not every client got its SUBACK")
        for i in range(n):
            others[i].clear()
        for round_ in range(k):
            for i, s in enumerate(socks):
                s.setblocking(True)
                s.sendall(publish_packet(f"many/{(i + 1) % n}", f"{i}:{round_}", qos=1,
                                         pid=round_ + 1))
                if round_ == 0:
                    s.sendall(publish_packet("many/all", f"{i}"))
                s.setblocking(False)
            pump(lambda: False, timeout=0.05)

        def done():
            return all(len(received[i]) >= n
                       and sum(1 for o in others[i] if o[0] != "type") >= k
                       for i in range(n))
        pump(done, timeout=5.0)
        pump(lambda: False, timeout=0.3)  # anything extra would arrive now
        for i in range(n):
            direct = [p for t, p in others[i] if t != "type"]
            prev = (i - 1) % n
            # Deliveries to one client run on several publish workers, so two
            # messages of one publisher may overtake each other; each arrives once.
            self.assertEqual(sorted(direct), [f"{prev}:{r}" for r in range(k)], f"client {i}")
            acks = [p for t, p in others[i] if t == "type"]
            self.assertEqual(acks, [4] * k, f"client {i} PUBACKs")
            self.assertEqual(sorted(received[i]), sorted(f"{j}" for j in range(n)),
                             f"client {i} common topic")


if __name__ == "__main__":
    unittest.main()
