"""The CoAP publish door (coap-client-notls as the real peer, paho as the
subscriber) and the extension service (a CoAP peer of our own over UDP that
checks the exact datagrams the broker sends)."""

import base64
import hashlib
import hmac
import json
import os
import socket
import subprocess
import time
import unittest

from ext_service import ACK, CON, NON, ExtService, coap_message, parse_coap
from harness import (HOST, MAX_WAIT, Broker, BrokerTestCase, PahoPeer, RawClient, connect_packet,
                     free_port, subscribe_packet, unsubscribe_packet, publish_packet, DISCONNECT)

COAP_CLIENT = "coap-client-notls"
SECRET = "coap-secret"


def coap_client(port, query="", payload="x", path="pub", non=False, options=(), wait=2):
    """Runs coap-client; returns (exit status, stdout text, stderr text)."""
    uri = f"coap://{HOST}:{port}/{path}"
    cmd = [COAP_CLIENT, "-m", "post", "-B", str(wait)]
    if payload is not None:
        cmd += ["-e", payload]
    if non:
        cmd.append("-N")
    # All parameters go into one Uri-Query option: the client would split
    # a query at "&" into several options, of which only the first counts.
    if query:
        cmd += ["-O", f"15,{query}"]
    for number, text in options:
        cmd += ["-O", f"{number},{text}"]
    r = subprocess.run(cmd + [uri], capture_output=True, timeout=wait + 5)
    return r.returncode, r.stdout.decode().strip(), r.stderr.decode().strip()


def jwt(claims, key=SECRET):
    def b64url(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    sig = hmac.new(key.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(sig)}"


class UdpPeer:
    """A raw UDP socket for hand-made datagrams."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect((HOST, port))

    def send(self, data):
        self.sock.send(data)

    def recv(self, timeout=1.0):
        self.sock.settimeout(timeout)
        try:
            return parse_coap(self.sock.recv(65536))
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class CoapPublishTest(BrokerTestCase):
    """Authentication mode 0."""

    def setUp(self):
        super().setUp()
        self.sub = PahoPeer(self.broker.port)
        self.sub.subscribe("#", 1)

    def tearDown(self):
        self.sub.disconnect()
        super().tearDown()

    def test_publish_with_query_options(self):
        cases = [
            # query, payload, topic, qos delivered
            ("topic=a/b;qos=1;retain=1", "x", "a/b", 1),
            ("topic=c%2Fd;qos=0", "hello world", "c/d", 0),
            ("topic=q2;qos=2;retain=false", "y", "q2", 1),  # the subscription grants 1
        ]
        for i, (query, payload, topic, qos) in enumerate(cases):
            with self.subTest(query):
                self.assertEqual(coap_client(self.broker.coap_port, query, payload)[:2],
                                 (0, '{"ok":true}'))
                got = self.sub.wait_messages(i + 1)
                self.assertEqual(len(got), i + 1)
                self.assertEqual(got[i][:3], (topic, payload.encode(), qos))
        # A retained flag on a CoAP publish stores nothing: a later subscriber gets nothing.
        late = PahoPeer(self.broker.port)
        late.subscribe("a/b", 0)
        time.sleep(0.3)
        self.assertEqual(late.messages(), [])
        late.disconnect()

    def test_refusals_publish_nothing(self):
        cases = [
            ("", "x", '{"ok":false,"err":"uri query not found"}'),
            ("topic=t;x=%zz", "x", '{"ok":false,"err":"query error"}'),
            ("qos=1", "", '{"ok":false,"err":"topic not found"}'),
            ("topic=t", "", '{"ok":false,"err":"content null"}'),
            ("topic=t;qos=x", "x", '{"ok":false,"err":"qos parse err"}'),
            ("topic=t;qos=3", "x", '{"ok":false,"err":"qos range err"}'),
            ("topic=t;retain=yes", "x", '{"ok":false,"err":"retain parse err"}'),
            ("topic=a%2Bb", "x", '{"ok":false,"err":"invalid use of wildcards"}'),
            ("topic=a+b", "x", '{"ok":false,"err":"invalid use of wildcards"}'),
            ("topic=a/%23", "x", '{"ok":false,"err":"invalid use of wildcards"}'),
        ]
        for query, payload, want in cases:
            with self.subTest(query):
                status, out, err = coap_client(self.broker.coap_port, query, payload)
                self.assertEqual(out, want, err)
        time.sleep(0.3)
        self.assertEqual(self.sub.messages(), [])

    def test_only_first_query_option_counts(self):
        # coap-client splits the query at "&": topic in the first option, qos in the second.
        r = subprocess.run([COAP_CLIENT, "-m", "post", "-B", "2", "-e", "z",
                            f"coap://{HOST}:{self.broker.coap_port}/pub?topic=first&qos=1"],
                           capture_output=True, timeout=10)
        self.assertEqual(r.stdout.decode().strip(), '{"ok":true}')
        self.assertEqual(self.sub.wait_messages(1)[0][:3], ("first", b"z", 0))

    def test_unknown_paths_and_malformed_datagrams(self):
        peer = UdpPeer(self.broker.coap_port)
        try:
            # Confirmable to an unknown path: 4.04 with the same ID and token.
            peer.send(coap_message(CON, 2, 0x1111, b"tk", [(11, "nope")], "x"))
            ans = peer.recv()
            self.assertIsNotNone(ans)
            self.assertEqual((ans.type, ans.code, ans.mid, ans.token, ans.payload),
                             (ACK, 132, 0x1111, b"tk", b""))
            # "pub/x" is not "pub".
            peer.send(coap_message(CON, 2, 0x1112, b"", [(11, "pub"), (11, "x")], "x"))
            self.assertEqual(peer.recv().code, 132)
            # Non-confirmable to an unknown path, and undecodable datagrams: silence.
            for d in [coap_message(NON, 2, 0x1113, b"", [(11, "nope")], "x"),
                      b"\x40\x01", b"\x00\x01\x00\x01", b"\x49\x01\x00\x01",
                      b"\x40\x01\x00\x01\xf1x", b"\x40\x01\x00\x01\xb5pu",
                      coap_message(CON, 2, 0x1114, b"", [(11, "pub"), (15, "topic=big")],
                                   "x" * 5000)]:
                peer.send(d)
            self.assertIsNone(peer.recv(timeout=0.5))
            # The next valid request still works.
            peer.send(coap_message(CON, 2, 0x1115, b"\x01", [(11, "pub"), (15, "topic=ok")], "v"))
            ans = peer.recv()
            self.assertEqual((ans.type, ans.code, ans.mid, ans.payload),
                             (ACK, 69, 0x1115, b'{"ok":true}'))
            self.assertEqual(ans.option(12), b"\x32")
            self.assertEqual(self.sub.wait_messages(1)[0][:2], ("ok", b"v"))
        finally:
            peer.close()
        self.assertTrue(self.broker.wait_log("Error parsing short packet"))
        self.assertIn("Error parsing message too long", self.broker.log())

    def test_non_confirmable_publishes_without_answer(self):
        status, out, _ = coap_client(self.broker.coap_port, "topic=n", "quiet", non=True, wait=1)
        self.assertEqual(out, "")
        self.assertEqual(self.sub.wait_messages(1)[0][:2], ("n", b"quiet"))

    def test_retransmitted_request_is_published_once(self):
        peer = UdpPeer(self.broker.coap_port)
        try:
            d = coap_message(CON, 2, 0x2222, b"t", [(11, "pub"), (15, "topic=once")], "1")
            answers = []
            for _ in range(3):
                peer.send(d)
                answers.append(peer.recv())
            self.assertTrue(all(a is not None and a.raw == answers[0].raw for a in answers))
            self.assertEqual(answers[0].payload, b'{"ok":true}')
        finally:
            peer.close()
        time.sleep(0.3)
        self.assertEqual([m[:2] for m in self.sub.messages()], [("once", b"1")])


class CoapJwtTest(BrokerTestCase):
    broker_args = ("-as", "1", "-jsk", SECRET)

    def test_token_in_location_query(self):
        sub = PahoPeer(self.broker.port, username="u", password=jwt({"exp": time.time() + 600}))
        sub.subscribe("j", 0)
        good = jwt({"exp": int(time.time()) + 600})
        cases = [
            ([(20, "Basic " + good)], '{"ok":true}'),
            ([], '{"ok":false,"err":"Unauthorized"}'),
            ([(20, "Basic " + jwt({"sub": "x"}, key="other"))], '{"ok":false,"err":"Unauthorized"}'),
            ([(20, "Basic " + jwt({"exp": int(time.time()) - 60}))],
             '{"ok":false,"err":"Unauthorized"}'),
        ]
        for options, want in cases:
            with self.subTest(options):
                self.assertEqual(coap_client(self.broker.coap_port, "topic=j", "m",
                                             options=options)[1], want)
        # A refused non-confirmable request is dropped silently.
        self.assertEqual(coap_client(self.broker.coap_port, "topic=j", "n", non=True, wait=1)[1], "")
        time.sleep(0.3)
        self.assertEqual([m[:2] for m in sub.messages()], [("j", b"m")])
        sub.disconnect()


class ExtensionServiceTest(BrokerTestCase):
    """Authentication mode 2 against the fake service."""

    start_broker = False

    def setUp(self):
        super().setUp()
        self.answers = {}
        self.svc = ExtService(lambda path, fields: self.answers.get(path, {"ok": True}))
        self.broker = self.new_broker(("-as", "2", "-ha", self.svc.address, "-ht", "tok1"))

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.svc.close()

    def check_datagram(self, msg, mtype, path, payload):
        """The exact bytes, message ID aside."""
        want = (bytes([0x40 | (mtype << 4) | 4, 0x01]) + msg.raw[2:4] + b"tok1" +
                b"\x46raugsl" + bytes([0x70 | len(path)]) + path.encode() + b"\x31\x03" +
                b"\xff" + payload.encode())
        self.assertEqual(msg.raw, want)

    def test_startup_log(self):
        self.assertIn(f"brontel extend service {self.svc.address}", self.broker.log())
        self.assertIn(f"brontel coap publish on udp {HOST}:{self.broker.coap_port}",
                      self.broker.log())

    def test_login_subscribe_publish_and_term(self):
        c = RawClient(self.broker.port)
        c.send(connect_packet("c1", username="u", password="p<&>"))
        self.assertEqual(c.read_packet().raw, b"\x20\x02\x00\x00")
        auth = self.svc.wait("auth")[0]
        remote = f"{HOST}:{c.sock.getsockname()[1]}"
        self.check_datagram(auth[0], CON, "auth",
                            '{"cid":"c1","ok":true,"password":"p\\u003c\\u0026\\u003e",'
                            f'"remote":"{remote}","username":"u"}}')

        # Subscribe: allowed with an extra filter from the answer.
        self.answers["sub"] = {"ok": True, "rep": True, "topic": ["extra/t"]}
        c.send(subscribe_packet(1, [("a/b", 1)]))
        self.assertEqual(c.read_packet().raw, b"\x90\x03\x00\x01\x01")
        self.check_datagram(self.svc.wait("sub")[0][0], CON, "sub",
                            '{"cid":"c1","ok":true,"qos":1,"topic":"a/b"}')
        # Publish: the answer rewrites topic and payload (the payload text as it is).
        self.answers["pub"] = {"ok": True, "rep": True, "topic": "extra/t", "payload": "AQI="}
        c.send(publish_packet("t", b"\x01\x02"))
        p = c.read_packet()
        self.assertEqual(p.publish()[:2], ("extra/t", b"AQI="))
        self.check_datagram(self.svc.wait("pub")[0][0], CON, "pub",
                            '{"cid":"c1","ok":true,"payload":"AQI=","qos":0,"topic":"t"}')

        # Unsubscribe.
        c.send(unsubscribe_packet(3, ["a/b"]))
        self.assertEqual(c.read_packet().raw, b"\xb0\x02\x00\x03")
        self.check_datagram(self.svc.wait("unsub")[0][0], CON, "unsub",
                            '{"cid":"c1","ok":true,"topic":"a/b"}')

        # Disconnect: a notice on term.
        c.send(DISCONNECT)
        c.expect_closed()
        c.close()
        self.check_datagram(self.svc.wait("term")[0][0], NON, "term",
                            '{"cid":"c1","err":"safe disconnect","ok":false}')

        # A refused subscription ends the connection, which is told on term.
        self.answers["sub"] = {"ok": False}
        with RawClient(self.broker.port) as c2:
            c2.connect("c2", username="u", password="p")
            c2.send(subscribe_packet(1, [("deny/me", 0)]))
            self.assertTrue(c2.expect_closed())
        terms = [f for m, f in self.svc.wait("term", 2) if f["cid"] == "c2"]
        self.assertEqual(terms, [{"cid": "c2", "err": "plugin deny", "ok": False}])

    def test_refused_logins(self):
        cases = [({"ok": False}, "deny"), ({"ok": "true"}, "text true")]
        for answer, name in cases:
            with self.subTest(name):
                self.answers["auth"] = answer
                with RawClient(self.broker.port) as c:
                    c.send(connect_packet(f"c-{name}", username="u", password="p"))
                    # A refused login ("plugin deny") ends without CONNACK.
                    self.assertTrue(c.expect_closed())
                    self.assertEqual(c.buf, b"")

    def test_coap_publish_asks_the_service(self):
        sub = PahoPeer(self.broker.port, username="s", password="s")
        sub.subscribe("dev/#", 0)
        basic = "Basic " + base64.b64encode(b"dev:pw").decode()
        self.assertEqual(coap_client(self.broker.coap_port, "topic=dev/1;clientid=d1", "v",
                                     options=[(20, basic)])[1], '{"ok":true}')
        auth = [f for m, f in self.svc.messages("auth") if f.get("cid") == "d1"]
        self.assertEqual(len(auth), 1)
        self.assertEqual((auth[0]["username"], auth[0]["password"], auth[0]["ok"]),
                         ("dev", "pw", True))
        self.assertTrue(auth[0]["remote"].startswith(f"{HOST}:"))
        self.assertEqual(sub.wait_messages(1)[0][:2], ("dev/1", b"v"))

        # Without client identifier: a notice, and Unauthorized.
        self.assertEqual(coap_client(self.broker.coap_port, "topic=dev/2", "v",
                                     options=[(20, basic)])[1],
                         '{"ok":false,"err":"Unauthorized"}')
        notices = [(m, f) for m, f in self.svc.messages("auth") if f.get("cid") == ""]
        self.assertEqual(len(notices), 1)
        self.assertEqual(notices[0][0].type, NON)
        self.assertEqual(notices[0][1]["err"], "clientId null")
        self.assertEqual(notices[0][1]["ok"], False)
        # Refused by the service.
        self.answers["auth"] = {"ok": False}
        self.assertEqual(coap_client(self.broker.coap_port, "topic=dev/3;clientid=d1", "v",
                                     options=[(20, basic)])[1],
                         '{"ok":false,"err":"Unauthorized"}')
        time.sleep(0.3)
        self.assertEqual(len(sub.messages()), 1)
        sub.disconnect()


class SilentServiceTest(BrokerTestCase):
    start_broker = False

    def test_silent_then_dead_service(self):
        self.svc = ExtService(lambda path, fields: None)
        broker = self.new_broker(("-as", "2", "-ha", self.svc.address))
        try:
            with RawClient(broker.port) as c:
                start = time.monotonic()
                c.send(connect_packet("quiet", username="u", password="p"))
                self.assertTrue(c.expect_closed())
                self.assertEqual(c.buf, b"")
                self.assertGreater(time.monotonic() - start, 1.5)
            self.assertTrue(broker.wait_log(
                f"extend service not response {self.svc.address} please check away"))
            # Let logins through, then stop the service altogether.
            self.svc.responder = lambda path, fields: {"ok": True} if path == "auth" else None
            with RawClient(broker.port) as c:
                c.connect("alive", username="u", password="p")
                self.svc.close()
                # Subscription and publication go on, each after the wait.
                c.send(subscribe_packet(1, [("x", 0)]))
                self.assertEqual(c.read_packet(timeout=MAX_WAIT).raw, b"\x90\x03\x00\x01\x00")
                c.send(publish_packet("x", b"still"))
                self.assertEqual(c.read_packet(timeout=MAX_WAIT).publish()[:2], ("x", b"still"))
        finally:
            self.svc.close()


class StartupTest(BrokerTestCase):
    start_broker = False
    check_clean_stop = False

    def test_unusable_addresses_stop_startup(self):
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind((HOST, 0))
        busy = held.getsockname()[1]
        try:
            cases = [
                (("-as", "2", "-ha", "127.0.0.1:5683", "-ht", "123456789"), "hook invalid token length"),
                (("-as", "2", "-ha", "no-such-host.invalid:5683"), "hook dial udp"),
                (("-as", "2", "-ha", "nocolon"), "hook dial udp nocolon: address nocolon: missing port"),
            ]
            for args, text in cases:
                with self.subTest(args):
                    b = self.new_broker(args, start=False)
                    b.start(wait_for=None)
                    self.assertEqual(b.wait_exit(), 1)
                    self.assertIn(text, b.log())
            b = self.new_broker((), start=False)
            b.pick_ports()
            b.coap_port = busy
            b.start(wait_for=None, keep_ports=True)
            self.assertEqual(b.wait_exit(), 1)
            self.assertIn(f"listen udp {HOST}:{busy}", b.log())
        finally:
            held.close()


if __name__ == "__main__":
    unittest.main()
