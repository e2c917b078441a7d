"""Admission limits, spacing limits, the packet size limit and JWT logins."""

import base64
import hashlib
import hmac
import json
import socket
import time
import unittest

from harness import (PINGREQ, BrokerTestCase, RawClient, connect_packet, packet,
                     publish_packet, subscribe_packet, wait_until)


class MaxClientTest(BrokerTestCase):
    broker_args = ("-mc", "2")

    def test_extra_connection_is_closed_without_a_packet(self):
        a = RawClient(self.broker.port)
        b = RawClient(self.broker.port)
        try:
            a.connect("mc-a")
            b.connect("mc-b")
            with RawClient(self.broker.port) as extra:
                # Closed at admission, before anything is read from it.
                self.assertTrue(extra.expect_closed())
                self.assertEqual(extra.buf, b"")
            a.send(b"\xe0\x00")
            self.assertTrue(a.expect_closed())
            # The count went down: a new client gets in again.
            ok = wait_until(lambda: self._try_login("mc-c"))
            self.assertTrue(ok, "no room after a client left")
        finally:
            a.close()
            b.close()

    def _try_login(self, cid):
        c = RawClient(self.broker.port)
        try:
            c.send(connect_packet(cid))
            return c.read_packet(timeout=0.5).raw == b"\x20\x02\x00\x00"
        except Exception:  # noqa: BLE001 - refused connection: try again
            return False
        finally:
            c.close()


class NullConnectionTest(BrokerTestCase):
    broker_args = ("-nt", "1")

    def test_connection_without_login_is_closed(self):
        with RawClient(self.broker.port) as c:
            start = time.monotonic()
            self.assertTrue(c.expect_closed())
            # Not before the limit (some slack for the timer).
            self.assertGreater(time.monotonic() - start, 0.5)


class PingLimitTest(BrokerTestCase):
    broker_args = ("-pl", "2", "-dt", "60")

    def test_second_pingreq_too_soon_ends_the_connection(self):
        with RawClient(self.broker.port) as c:
            c.connect("fast-pinger")
            c.send(PINGREQ)
            self.assertEqual(c.read_packet().raw, b"\xd0\x00")
            c.send(PINGREQ)
            self.assertTrue(c.expect_closed())
            self.assertEqual(c.buf, b"")

    def test_will_is_published_when_the_ping_limit_ends_a_client(self):
        with RawClient(self.broker.port) as w:
            w.connect("ping-watch")
            w.send(subscribe_packet(1, [("pl/will", 0)]))
            self.assertEqual(w.read_packet().type, 9)
            with RawClient(self.broker.port) as c:
                c.connect("ping-will", will=("pl/will", "limit", 0, False))
                c.send(PINGREQ + PINGREQ)
                self.assertTrue(c.expect_closed())
            self.assertEqual(w.read_packet().publish()[:2], ("pl/will", b"limit"))


class PubLimitTest(BrokerTestCase):
    broker_args = ("-psl", "150")

    def test_publish_spacing(self):
        with RawClient(self.broker.port) as w:
            w.connect("pub-watch")
            w.send(subscribe_packet(1, [("psl/#", 0)]))
            self.assertEqual(w.read_packet().type, 9)
            with RawClient(self.broker.port) as slow:
                slow.connect("slow")
                slow.send(publish_packet("psl/slow", "1"))
                time.sleep(0.4)
                slow.send(publish_packet("psl/slow", "2"))
                self.assertEqual([w.read_packet().publish()[1] for _ in range(2)], [b"1", b"2"])
            with RawClient(self.broker.port) as fast:
                fast.connect("fast")
                fast.send(publish_packet("psl/fast", "a") + publish_packet("psl/fast", "b"))
                self.assertTrue(fast.expect_closed())
            self.assertEqual(w.read_packet().publish()[1], b"a")
            self.assertTrue(w.no_packet(0.3), "second fast message was routed")


class MaxPacketLengthTest(BrokerTestCase):
    LIMIT = 200
    broker_args = ("-mpl", str(LIMIT))

    def publish_of_total_length(self, total):
        # 1 byte header + 2 bytes remaining length (>= 128) + body.
        body_len = total - 3
        topic = "mpl/t"
        payload = b"p" * (body_len - 2 - len(topic))
        p = publish_packet(topic, payload)
        self.assertEqual(len(p), total)
        return p, payload

    def test_packet_of_exactly_the_limit_is_accepted_one_more_is_refused(self):
        with RawClient(self.broker.port) as sub:
            sub.connect("mpl-sub")
            sub.send(subscribe_packet(1, [("mpl/t", 0)]))
            self.assertEqual(sub.read_packet().type, 9)
            with RawClient(self.broker.port) as c:
                c.connect("mpl-pub")
                exact, payload = self.publish_of_total_length(self.LIMIT)
                c.send(exact)
                self.assertEqual(sub.read_packet().publish()[1], payload)
                bigger, _ = self.publish_of_total_length(self.LIMIT + 1)
                c.send(bigger)
                self.assertTrue(c.expect_closed())
            self.assertTrue(sub.no_packet(0.3))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(key, claims, alg="HS256"):
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
    sig = hmac.new(key.encode(), f"{header}.{body}".encode(), digest).digest()
    return f"{header}.{body}.{b64url(sig)}"


class JwtTest(BrokerTestCase):
    KEY = "e2e-secret"
    broker_args = ("-as", "1", "-jsk", KEY, "-nt", "1")

    def test_tokens(self):
        now = int(time.time())
        cases = [
            ("valid HS256", make_jwt(self.KEY, {"sub": "x", "exp": now + 600}), 0),
            ("valid HS512 without claims", make_jwt(self.KEY, {}, "HS512"), 0),
            ("expired", make_jwt(self.KEY, {"exp": now - 600}), 5),
            ("not valid yet", make_jwt(self.KEY, {"nbf": now + 600}), 5),
            ("wrong key", make_jwt("other-key", {"exp": now + 600}), 5),
            ("not a token", "password", 5),
            ("unsigned", b64url(b'{"alg":"none"}') + "." + b64url(b"{}") + ".", 5),
        ]
        for name, token, code in cases:
            with self.subTest(name):
                with RawClient(self.broker.port) as c:
                    c.send(connect_packet(f"jwt-{name.replace(' ', '-')}", username="any",
                                          password=token))
                    p = c.read_packet()
                    self.assertEqual(p.raw, bytes([0x20, 2, 0, code]))
                    if code == 5:
                        # Nothing more is read from a refused client.
                        c.send(PINGREQ)
                        self.assertTrue(c.expect_closed())
                        self.assertEqual(c.buf, b"")
                    else:
                        c.send(PINGREQ)
                        self.assertEqual(c.read_packet().raw, b"\xd0\x00")

    def test_login_without_password_is_refused(self):
        with RawClient(self.broker.port) as c:
            c.send(connect_packet("jwt-none"))
            self.assertEqual(c.read_packet().raw, b"\x20\x02\x00\x05")


if __name__ == "__main__":
    unittest.main()
