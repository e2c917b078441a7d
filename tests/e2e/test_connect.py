"""Logins, the first packet, PINGREQ, DISCONNECT, wills and bad input, against the real broker."""

import os
import random
import signal
import socket
import time
import unittest

from harness import (DISCONNECT, PINGREQ, BrokerTestCase, ConnectionClosed, MosquittoSub, free_port,
                     PahoPeer, RawClient, connect_packet, mosquitto_pub, packet,
                     publish_packet, subscribe_packet, wait_until)


class LoginTest(BrokerTestCase):
    broker_args = ("-nt", "1")

    def test_connack_bytes_for_both_protocol_levels_and_clean_flags(self):
        cases = [
            # version, clean session, CONNACK bytes
            (3, True, b"\x20\x02\x00\x00"),
            (4, True, b"\x20\x02\x00\x00"),
            (3, False, b"\x20\x02\x01\x00"),
            (4, False, b"\x20\x02\x01\x00"),
        ]
        for i, (version, clean, want) in enumerate(cases):
            with self.subTest(version=version, clean=clean):
                with RawClient(self.broker.port) as c:
                    c.send(connect_packet(f"login-{i}", clean=clean, version=version))
                    self.assertEqual(c.read_packet().raw, want)

    def test_session_present_for_a_never_seen_persistent_client(self):
        with RawClient(self.broker.port) as c:
            self.assertEqual(c.connect("brand-new-id", clean=False), (1, 0))

    def test_paho_logs_in_with_mqtt31_and_mqtt311(self):
        import paho.mqtt.client as mqtt
        for proto in (mqtt.MQTTv31, mqtt.MQTTv311):
            with self.subTest(protocol=proto):
                peer = PahoPeer(self.broker.port, client_id=f"paho-{proto}", protocol=proto)
                try:
                    self.assertEqual(peer.connack, (0, 0))
                    self.assertEqual(peer.subscribe("p/t", 1), [1])
                    peer.publish("p/t", b"x", qos=1)
                    self.assertEqual(peer.wait_messages(1), [("p/t", b"x", 1, False)])
                finally:
                    peer.disconnect()

    def test_empty_client_id_gets_no_connack(self):
        with RawClient(self.broker.port) as c:
            c.send(connect_packet("", clean=True))
            self.assertTrue(c.expect_closed())
            self.assertEqual(c.buf, b"")

    def test_first_packet_other_than_connect_is_not_answered_and_closed_later(self):
        firsts = [PINGREQ, publish_packet("a", "x"), subscribe_packet(1, [("a", 0)]), DISCONNECT]
        for first in firsts:
            with self.subTest(first=first[:1].hex()):
                with RawClient(self.broker.port) as c:
                    c.send(first)
                    # Reading stopped: a CONNECT now is not answered either.
                    c.send(connect_packet("late"))
                    self.assertTrue(c.expect_closed())
                    self.assertEqual(c.buf, b"")

    def test_silent_connection_is_closed_but_logged_in_one_stays(self):
        silent = RawClient(self.broker.port)
        logged = RawClient(self.broker.port)
        try:
            logged.connect("stays")
            self.assertTrue(silent.expect_closed())
            # Well past -nt 1: the logged-in connection still answers.
            logged.send(PINGREQ)
            self.assertEqual(logged.read_packet().raw, b"\xd0\x00")
        finally:
            silent.close()
            logged.close()

    def test_pingreq_gets_pingresp(self):
        with RawClient(self.broker.port) as c:
            c.connect("pinger")
            for _ in range(3):
                c.send(PINGREQ)
                self.assertEqual(c.read_packet().raw, b"\xd0\x00")

    def test_disconnect_closes_the_connection(self):
        with RawClient(self.broker.port) as c:
            c.connect("leaver")
            c.send(DISCONNECT)
            self.assertTrue(c.expect_closed())

    def test_packet_in_several_segments_and_several_packets_in_one(self):
        with RawClient(self.broker.port) as c:
            c.connect("segments")
            c.send(subscribe_packet(1, [("seg/t", 0)]))
            self.assertEqual(c.read_packet().raw, b"\x90\x03\x00\x01\x00")
            pub = publish_packet("seg/t", "a" * 300)
            for i in range(0, len(pub), 7):
                c.send(pub[i:i + 7])
                time.sleep(0.002)
            topic, payload, *_ = c.read_packet().publish()
            self.assertEqual((topic, payload), ("seg/t", b"a" * 300))
            c.send(publish_packet("seg/t", "1") + PINGREQ + publish_packet("seg/t", "2"))
            got = [c.read_packet() for _ in range(3)]
            # Deliveries run beside the reply path, so only the two messages
            # keep their order relative to each other.
            self.assertEqual(sorted(p.type for p in got), [3, 3, 13])
            self.assertEqual([p.publish()[1] for p in got if p.type == 3], [b"1", b"2"])


class WillTest(BrokerTestCase):

    def watcher(self, topic):
        w = RawClient(self.broker.port)
        w.connect(f"watch-{topic}")
        w.send(subscribe_packet(1, [(topic, 0)]))
        self.assertEqual(w.read_packet().type, 9)
        return w

    def test_will_published_when_the_connection_breaks(self):
        with self.watcher("will/broken") as w:
            c = RawClient(self.broker.port)
            c.connect("breaks", will=("will/broken", "gone", 0, False))
            c.sock.close()
            topic, payload, *_ = w.read_packet().publish()
            self.assertEqual((topic, payload), ("will/broken", b"gone"))

    def test_will_published_on_a_second_connect(self):
        with self.watcher("will/dup") as w:
            with RawClient(self.broker.port) as c:
                c.connect("dup", will=("will/dup", "twice", 0, False))
                c.send(connect_packet("dup"))
                self.assertTrue(c.expect_closed())
                self.assertEqual(c.buf, b"")
            topic, payload, *_ = w.read_packet().publish()
            self.assertEqual((topic, payload), ("will/dup", b"twice"))

    def test_no_will_after_disconnect_even_when_closed_at_once(self):
        # DISCONNECT and the close reach the broker together; the DISCONNECT
        # must still be read first, so the will is never published.
        with self.watcher("will/clean") as w:
            for i in range(20):
                s = socket.create_connection(("127.0.0.1", self.broker.port))
                s.sendall(connect_packet(f"clean-{i}", will=("will/clean", "no", 0, False)))
                s.recv(4)
                s.sendall(DISCONNECT)
                s.shutdown(socket.SHUT_WR)
                s.close()
            # A marker after the twenty clients: nothing may come before it.
            with RawClient(self.broker.port) as m:
                m.connect("marker")
                m.send(publish_packet("will/clean", "marker"))
                self.assertEqual(w.read_packet().publish()[1], b"marker")

    def test_will_with_mosquitto_clients(self):
        sub = MosquittoSub(self.broker.port, "will/mosq", count=1)
        try:
            peer = PahoPeer(self.broker.port, client_id="mosq-will",
                            will=("will/mosq", b"paho-will", 0, False))
            peer.drop()
            self.assertEqual(sub.wait_messages(1), ["paho-will"])
        finally:
            sub.stop()


class BadInputTest(BrokerTestCase):
    broker_args = ("-nt", "1")

    CASES = [
        ("remaining length never ends", b"\x10\xff\xff\xff\xff\x7f"),
        ("remaining length longer than needed", b"\xc0\x80\x00\xc0\x00"),
        ("connect with bad flags", connect_packet("x")[:0] + bytes([0x12])
         + connect_packet("x")[1:]),
        ("bad protocol name", packet(0x10, b"\x00\x04MQTX\x04\x02\x00\x3c\x00\x01x")),
        ("bad protocol level", packet(0x10, b"\x00\x04MQTT\x05\x02\x00\x3c\x00\x01x")),
        ("reserved connect flag", packet(0x10, b"\x00\x04MQTT\x04\x03\x00\x3c\x00\x01x")),
        ("type 0", b"\x00\x00"),
        ("type 15", b"\xf0\x00"),
        ("truncated connect then close", connect_packet("trunc")[:9]),
    ]

    def test_bad_first_packets_end_that_connection_only(self):
        with RawClient(self.broker.port) as good:
            good.connect("good")
            for name, data in self.CASES:
                with self.subTest(name):
                    with RawClient(self.broker.port) as c:
                        c.send(data)
                        if name.startswith("truncated"):
                            c.sock.shutdown(socket.SHUT_WR)
                        self.assertTrue(c.expect_closed())
                        self.assertEqual(c.buf, b"", "no CONNACK for bad input")
            good.send(PINGREQ)
            self.assertEqual(good.read_packet().raw, b"\xd0\x00")

    def test_bad_packets_after_login_end_the_connection(self):
        cases = [
            ("pubrel with flags 0", b"\x60\x02\x00\x01"),
            ("publish qos 3", b"\x36\x05\x00\x01a\x00\x01"),
            ("subscribe with flags 0", b"\x80\x06\x00\x01\x00\x01a\x00"),
            ("pingreq with body", b"\xc0\x01\x00"),
            ("garbage", b"\xff\xff\xff\xff\xff"),
        ]
        for name, data in cases:
            with self.subTest(name):
                with RawClient(self.broker.port) as c:
                    c.connect("after-" + name.replace(" ", "-"))
                    c.send(data)
                    self.assertTrue(c.expect_closed())

    def test_burst_of_bad_connections_and_the_broker_keeps_serving(self):
        rng = random.Random(7)
        socks = []
        for i in range(100):
            s = socket.create_connection(("127.0.0.1", self.broker.port))
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
            try:
                s.sendall(data)
            except OSError:
                pass
            if i % 2:
                s.close()
            else:
                socks.append(s)
        with RawClient(self.broker.port) as c:
            c.connect("after-burst")
            c.send(subscribe_packet(2, [("burst/t", 1)]))
            self.assertEqual(c.read_packet().raw, b"\x90\x03\x00\x02\x01")
            self.assertEqual(mosquitto_pub(self.broker.port, "burst/t", "ok", qos=1).returncode, 0)
            self.assertEqual(c.read_packet().publish()[:3], ("burst/t", b"ok", 1))
        for s in socks:
            s.close()
        self.assertTrue(self.broker.running())


class ShutdownTest(BrokerTestCase):
    check_clean_stop = False

    def test_sigterm_with_connected_clients_quits_safely(self):
        clients = [RawClient(self.broker.port) for _ in range(5)]
        for i, c in enumerate(clients):
            c.connect(f"stay-{i}", clean=bool(i % 2))
        self.assertEqual(self.broker.stop(signal.SIGTERM), 0)
        self.assertIn("safe quit", self.broker.log())
        for c in clients:
            c.close()

    def test_sigint_quits_safely(self):
        self.assertEqual(self.broker.stop(signal.SIGINT), 0)
        self.assertIn("safe quit", self.broker.log())


class StartupTest(BrokerTestCase):
    start_broker = False
    check_clean_stop = False

    def test_jwt_mode_without_key_is_refused_with_status_2_and_opens_nothing(self):
        b = self.new_broker(["-as", "1"], start=False)
        b.start(wait_for=None)
        self.assertEqual(b.wait_exit(), 2)
        log = b.log()
        self.assertIn("当-as参数为1时即为启用jwt功能，同时必须设置(-jsk参数)jwt密钥", log)
        self.assertNotIn("Brontel on tcp", log)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", b.port), timeout=1).close()

    def test_listener_that_cannot_be_opened_ends_with_status_1(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            b = self.new_broker(start=False)
            b.pick_ports()
            b.port = holder.getsockname()[1]
            b.start(wait_for=None, keep_ports=True)
            self.assertEqual(b.wait_exit(), 1)
            self.assertIn("address already in use", b.log().lower())
        finally:
            holder.close()

    def test_packet_store_choice(self):
        dead = free_port(("tcp",))
        # Unreachable Redis: start-up stops with a fatal error (status 2).
        b = self.new_broker(["-ps", f"redis://127.0.0.1:{dead}/0"], start=False)
        b.start(wait_for=None)
        self.assertEqual(b.wait_exit(), 2)
        self.assertNotIn("Brontel on tcp", b.log())
        # Texts that only look like a server address fall back to the local store.
        for text in ("mongo://x", "redis:/x", "anything"):
            with self.subTest(text):
                b = self.new_broker(["-ps", text])
                self.assertTrue(os.path.isdir(os.path.join(b.data_dir, "outstores")))
                self.assertEqual(b.stop(), 0)

    def test_data_directory_is_beside_the_executable(self):
        b = self.new_broker()
        self.assertTrue(os.path.isdir(b.data_dir))
        self.assertTrue(os.listdir(b.data_dir))
        self.assertEqual(b.stop(), 0)


if __name__ == "__main__":
    unittest.main()
