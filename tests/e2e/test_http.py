"""The HTTP door against the real broker: POST "/pub" delivered to MQTT
subscribers, GET "/sys" and "/brokers" with their token and call spacing,
the router's redirect/405/404/OPTIONS answers through the CORS layer, the
body cap, the logins of modes 1 and 2, and shutdown with open connections."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from ext_service import ExtService
from harness import (HOST, MAX_WAIT, Broker, BrokerTestCase, PahoPeer, RawClient,
                     connect_packet, publish_packet, subscribe_packet, wait_until)

TOKEN = "sys-token"
CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Authorization,Content-Length,Content-Type,Content-Base64",
    "access-control-allow-methods": "GET,PUT,POST,DELETE,PATCH",
}
SYS_TEMPLATE = ('{{"connections":{{"count": {}, "max": {}}},\n    "subscriptions":{{"count": {}, '
                '"max": {}}}, "bytes":{{"sent": {}, "received": {}}}, \n    '
                '"messages":{{"sent": {}, "received": {},"retained":{}}}}}')


def request(port, method, target, body=None, headers=None, conn=None):
    """One HTTP request; returns (status, {lower-case header: value}, body bytes)."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection(HOST, port, timeout=MAX_WAIT)
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    hdrs = {k.lower(): v for k, v in resp.getheaders()}
    if own:
        conn.close()
    return resp.status, hdrs, data


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims, key, alg="HS256"):
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    sig = hmac.new(key.encode(), f"{header}.{body}".encode(), hashlib.sha256).digest()
    return f"{header}.{body}.{b64url(sig)}"


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


class HttpCase(BrokerTestCase):
    """Starts the broker and waits until its HTTP server is up."""

    start_broker = False
    http_args = ()

    def setUp(self):
        super().setUp()
        self.broker = self.new_broker(self.http_args, start=False)
        self.broker.start(wait_for="Brontel http publish on tcp")
        self.port = self.broker.http_port

    def pub(self, query, body=b"x", headers=None):
        return request(self.port, "POST", "/pub?" + query, body, headers)

    def subscriber(self, topic="h/#", qos=2, username=None, password=None):
        peer = PahoPeer(self.broker.port, username=username, password=password)
        self.addCleanup(peer.disconnect)
        peer.subscribe(topic, qos)
        return peer

    def assert_nothing_delivered(self, peer, marker_topic="h/marker"):
        """Publishes a marker and checks it is the only thing the peer got."""
        status, _, _ = self.pub("topic=" + marker_topic, b"marker")
        self.assertEqual(status, 200)
        got = peer.wait_messages(1)
        self.assertEqual(got, [(marker_topic, b"marker", 0, False)])


class PublishTest(HttpCase):
    http_args = ("-syst", TOKEN)

    def test_each_qos_delivers_exact_bytes(self):
        peer = self.subscriber()
        payload = bytes(range(256)) * 3
        for qos in (0, 1, 2):
            with self.subTest(qos=qos):
                status, hdrs, body = self.pub(f"topic=h/q{qos}&qos={qos}", payload)
                self.assertEqual((status, body), (200, b'{"ok":true}'))
                self.assertEqual(hdrs["content-type"], "application/json;charset=utf-8")
                self.assertEqual(hdrs["content-length"], "11")
                for k, v in CORS.items():
                    self.assertEqual(hdrs[k], v)
        got = peer.wait_messages(3)
        self.assertEqual(sorted(got), [("h/q0", payload, 0, False), ("h/q1", payload, 1, False),
                                       ("h/q2", payload, 2, False)])

    def test_large_and_chunked_bodies_with_curl(self):
        peer = self.subscriber()
        payload = os.urandom(2 * 1024 * 1024)
        with tempfile.NamedTemporaryFile() as f:
            f.write(payload)
            f.flush()
            for name, extra in (("plain", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])):
                with self.subTest(name):
                    out = subprocess.run(
                        ["curl", "-s", "-o", "-", "-w", "%{http_code}", "--data-binary",
                         "@" + f.name] + extra +
                        [f"http://{HOST}:{self.port}/pub?topic=h/{name}&qos=1"],
                        capture_output=True, timeout=MAX_WAIT)
                    self.assertEqual(out.stdout, b'{"ok":true}200')
        got = peer.wait_messages(2)
        self.assertEqual(sorted(got), [("h/chunked", payload, 1, False),
                                       ("h/plain", payload, 1, False)])

    def test_refusals_publish_nothing(self):
        peer = self.subscriber()
        cases = [
            # query, body, status
            ("topic=h/a&qos=3", b"x", 400),
            ("topic=h/a&qos=x", b"x", 400),
            ("topic=h/a&qos=-1", b"x", 400),
            ("topic=h/a&retain=yes", b"x", 400),
            ("topic=h/a&retain=TRUe", b"x", 400),
            ("qos=1", b"x", 400),
            ("topic=", b"x", 400),
            ("topic=h/%2B", b"x", 400),
            ("topic=h/%23", b"x", 400),
            ("topic=h/a", b"", 204),
            ("topic=h/a&qos=9", b"", 204),
        ]
        for query, body, want in cases:
            with self.subTest(query=query, body=body):
                status, hdrs, data = self.pub(query, body)
                self.assertEqual(status, want)
                self.assertEqual(data, b"")
                self.assertNotIn("www-authenticate", hdrs)
        self.assert_nothing_delivered(peer)

    def test_retain_spellings(self):
        peer = self.subscriber("r/#", 0)
        spellings = [("1", True), ("t", True), ("T", True), ("TRUE", True), ("true", True),
                     ("True", True), ("0", False), ("f", False), ("F", False), ("FALSE", False),
                     ("false", False), ("False", False)]
        for i, (text, _) in enumerate(spellings):
            status, _, _ = self.pub(f"topic=r/{i}&retain={text}", text.encode())
            self.assertEqual(status, 200, text)
        got = {t: (p, r) for t, p, _, r in peer.wait_messages(len(spellings))}
        # The flag travels with the message to live subscribers.
        self.assertEqual(got, {f"r/{i}": (text.encode(), retain)
                               for i, (text, retain) in enumerate(spellings)})

    def test_query_parsing(self):
        peer = self.subscriber("q/#", 2)
        cases = [
            ("topic=q/a;qos=1", ("q/a", 1)),
            ("topic=q/b+c&qos=2", ("q/b c", 2)),
            ("topic=q/first&topic=q/second&qos=1&qos=0", ("q/first", 1)),
            ("topic=q%2Fpct%41&qos=%32", ("q/pctA", 2)),
            ("topic=q/bad&qos=%zz&qos=1", ("q/bad", 1)),
            ("&&topic=q/empty;;", ("q/empty", 0)),
        ]
        for i, (query, (topic, qos)) in enumerate(cases):
            with self.subTest(query=query):
                status, _, _ = self.pub(query, f"m{i}".encode())
                self.assertEqual(status, 200)
                got = peer.wait_messages(i + 1)
                self.assertEqual(got[i], (topic, f"m{i}".encode(), qos, False))

    def test_router_answers_through_cors(self):
        json_type = "application/json;charset=utf-8"
        text_type = "text/plain; charset=utf-8"
        cases = [
            # method, target, status, body, content type, location, allow
            ("GET", "/Brokers", 301, b"", json_type, "/brokers", None),
            ("GET", "/sys/?token=a;b", 301, b"", json_type, "/sys?token=a;b", None),
            ("GET", "//sys", 301, b"", json_type, "/sys", None),
            ("GET", "/x/../SYS", 301, b"", json_type, "/sys", None),
            ("POST", "/PUB?topic=a", 307, b"", json_type, "/pub?topic=a", None),
            ("POST", "/pub/?topic=a", 307, b"", json_type, "/pub?topic=a", None),
            ("GET", "/pub", 405, b"Method Not Allowed\n", text_type, None, "POST, OPTIONS"),
            ("DELETE", "/sys", 405, b"Method Not Allowed\n", text_type, None, "GET, OPTIONS"),
            ("POST", "/nothing", 404, b"404 page not found\n", text_type, None, None),
            ("GET", "/", 404, b"404 page not found\n", text_type, None, None),
            ("PUT", "/pub/", 404, b"404 page not found\n", text_type, None, None),
        ]
        for method, target, status, body, ctype, location, allow in cases:
            with self.subTest(method=method, target=target):
                got_status, hdrs, data = request(self.port, method, target)
                self.assertEqual(got_status, status)
                self.assertEqual(data, body)
                self.assertEqual(hdrs.get("content-type"), ctype)
                self.assertEqual(hdrs.get("location"), location)
                self.assertEqual(hdrs.get("allow"), allow)
                for k, v in CORS.items():
                    self.assertEqual(hdrs[k], v)

    def test_options_on_any_path(self):
        for target in ("/pub", "/sys", "/nothing/at/all", "*"):
            with self.subTest(target=target):
                status, hdrs, data = request(self.port, "OPTIONS", target)
                self.assertEqual((status, data), (200, b""))
                self.assertNotIn("allow", hdrs)
                for k, v in CORS.items():
                    self.assertEqual(hdrs[k], v)

    def test_keep_alive_and_pipelining_on_one_connection(self):
        peer = self.subscriber("p/#", 0)
        with socket.create_connection((HOST, self.port), timeout=MAX_WAIT) as s:
            reqs = b"".join(
                f"POST /pub?topic=p/{i} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nm{i}".encode()
                for i in range(5))
            s.sendall(reqs)
            buf = b""
            deadline = time.monotonic() + MAX_WAIT
            while buf.count(b'{"ok":true}') < 5 and time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            self.assertEqual(buf.count(b"HTTP/1.1 200 OK\r\n"), 5)
        got = peer.wait_messages(5)
        self.assertEqual([t for t, _, _, _ in got], [f"p/{i}" for i in range(5)])


class SysTest(HttpCase):
    http_args = ("-syst", TOKEN, "-sysl", "2")

    def sys(self, token=TOKEN):
        return request(self.port, "GET", "/sys?token=" + token)

    def wait_spacing(self):
        time.sleep(2.05)

    def test_spacing_body_and_tokens(self):
        # Right after start-up the spacing has not passed yet.
        self.assertEqual(self.sys()[0], 429)
        for bad in ("", "wrong", TOKEN + "x", TOKEN[:-1]):
            status, hdrs, data = self.sys(bad)
            self.assertEqual((status, data), (401, b""), bad)
            self.assertNotIn("www-authenticate", hdrs)
        self.wait_spacing()
        status, hdrs, data = self.sys()
        self.assertEqual(status, 200)
        self.assertEqual(data.decode(), SYS_TEMPLATE.format(*[0] * 9))
        self.assertEqual(self.sys()[0], 429)
        self.assertEqual(self.sys("wrong")[0], 401)
        # "/brokers" has its own spacing and lists this node alone (a cluster of one).
        status, _, data = request(self.port, "GET", "/brokers?token=" + TOKEN)
        self.assertEqual(status, 200)
        self.assertEqual([(m["name"], m["port"]) for m in json.loads(data)],
                         [("", self.broker.sync_port)])
        self.assertEqual(request(self.port, "GET", "/brokers?token=" + TOKEN)[0], 429)

        # Twenty simultaneous callers: exactly one is served.
        self.wait_spacing()
        results = []
        lock = threading.Lock()
        barrier = threading.Barrier(20)

        def call():
            conn = http.client.HTTPConnection(HOST, self.port, timeout=MAX_WAIT)
            conn.connect()
            barrier.wait()
            status = request(self.port, "GET", "/sys?token=" + TOKEN, conn=conn)[0]
            conn.close()
            with lock:
                results.append(status)

        threads = [threading.Thread(target=call) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(MAX_WAIT)
        self.assertEqual(sorted(results), [200] + [429] * 19)

    def test_counters_after_traffic(self):
        connect = connect_packet("sys-c")
        subscribe = subscribe_packet(1, [("s/t", 0)])
        publish = publish_packet("s/t", b"hello")
        with RawClient(self.broker.port) as c:
            c.send(connect)
            self.assertEqual(c.read_packet().raw, b"\x20\x02\x00\x00")
            c.send(subscribe)
            self.assertEqual(c.read_packet().type, 9)
            c.send(publish)
            self.assertEqual(c.read_packet().raw, publish)
            self.wait_spacing()
            status, _, data = self.sys()
        self.assertEqual(status, 200)
        sent = 4 + 5 + len(publish)
        received = len(connect) + len(subscribe) + len(publish)
        self.assertEqual(data.decode(),
                         SYS_TEMPLATE.format(1, 1, 1, 1, sent, received, 3, 3, 0))


class NoTokenTest(HttpCase):
    http_args = ("-sysl", "0")

    def test_sys_and_brokers_refuse_every_call(self):
        for target in ("/sys", "/sys?token=", "/sys?token=x", "/brokers", "/brokers?token="):
            with self.subTest(target=target):
                self.assertEqual(request(self.port, "GET", target)[0], 401)


class BodyCapTest(HttpCase):
    http_args = ("-mpl", "1000")

    def test_over_the_cap_answers_413_and_publishes_nothing(self):
        peer = self.subscriber()
        cases = [
            ("length at the cap", {}, b"a" * 1000, 200),
            ("length over the cap", {}, b"a" * 1001, 413),
            ("chunks over the cap", {"Transfer-Encoding": "chunked"}, [b"a" * 600, b"b" * 600], 413),
        ]
        for name, headers, body, want in cases:
            with self.subTest(name):
                conn = http.client.HTTPConnection(HOST, self.port, timeout=MAX_WAIT)
                if isinstance(body, list):
                    conn.request("POST", "/pub?topic=h/cap", body=iter(body), headers=headers,
                                 encode_chunked=True)
                else:
                    conn.request("POST", "/pub?topic=h/cap", body=body, headers=headers)
                resp = conn.getresponse()
                resp.read()
                conn.close()
                self.assertEqual(resp.status, want)
        got = peer.wait_messages(1)
        self.assertEqual(got, [("h/cap", b"a" * 1000, 0, False)])
        self.assert_nothing_delivered_after(peer)

    def assert_nothing_delivered_after(self, peer):
        self.assertEqual(self.pub("topic=h/marker", b"m")[0], 200)
        got = peer.wait_messages(2)
        self.assertEqual(got[1:], [("h/marker", b"m", 0, False)])

    def test_huge_header_answers_431(self):
        status, _, _ = request(self.port, "GET", "/sys", headers={"X-Big": "a" * 70000})
        self.assertEqual(status, 431)


SECRET = "jwt-secret"


class JwtTest(HttpCase):
    http_args = ("-as", "1", "-jsk", SECRET)

    def test_token_table(self):
        now = int(time.time())
        good = jwt({"exp": now + 600}, SECRET)
        peer = self.subscriber(username="u", password=good)
        cases = [
            ("no header", None, 401),
            ("bearer", "Bearer " + good, 401),
            ("other key", "Basic " + jwt({"exp": now + 600}, "other"), 401),
            ("expired", "Basic " + jwt({"exp": now - 60}, SECRET), 401),
            ("not yet valid", "Basic " + jwt({"nbf": now + 600}, SECRET), 401),
            ("garbage", "Basic abc.def.ghi", 401),
            ("valid", "Basic " + good, 200),
        ]
        for name, auth, want in cases:
            with self.subTest(name):
                headers = {"Authorization": auth} if auth else {}
                status, hdrs, data = self.pub("topic=h/jwt", name.encode(), headers)
                self.assertEqual(status, want)
                if want == 401:
                    self.assertEqual(hdrs.get("www-authenticate"), 'Basic realm="Restricted"')
                    self.assertEqual(data, b"")
        self.assertEqual(peer.wait_messages(1), [("h/jwt", b"valid", 0, False)])
        time.sleep(0.2)
        self.assertEqual(len(peer.messages()), 1)


class ExtensionServiceTest(HttpCase):
    def setUp(self):
        self.service = ExtService(
            lambda path, fields: {"ok": path != "auth" or fields.get("username") == "good"})
        self.addCleanup(self.service.close)
        self.http_args = ("-as", "2", "-ha", self.service.address)
        super().setUp()

    def test_logins_through_the_service(self):
        peer = self.subscriber(username="good", password="pw")
        before = len(self.service.messages("auth"))
        cases = [
            ("accepted", "clientid=web1", basic("good:pw:with:colons"), 200, True),
            ("refused", "clientid=web1", basic("bad:pw"), 401, True),
            ("no colon", "clientid=web1", basic("goodpw"), 401, False),
            ("bad base64", "clientid=web1", "Basic !!!", 401, False),
            ("bearer", "clientid=web1", "Bearer " + basic("good:pw")[6:], 401, False),
            ("empty client id", "clientid=", basic("good:pw"), 401, False),
        ]
        for name, query, auth, want, asked in cases:
            with self.subTest(name):
                status, hdrs, _ = self.pub("topic=h/ext&" + query, name.encode(),
                                           {"Authorization": auth})
                self.assertEqual(status, want)
                if want == 401:
                    self.assertEqual(hdrs.get("www-authenticate"), 'Basic realm="Restricted"')
        self.assertEqual(peer.wait_messages(1), [("h/ext", b"accepted", 0, False)])
        asked = [f for m, f in self.service.messages("auth")[before:] if m.type == 0]
        self.assertEqual([(f["cid"], f["username"], f["password"], f["ok"]) for f in asked],
                         [("web1", "good", "pw:with:colons", True), ("web1", "bad", "pw", True)])
        self.assertTrue(asked[0]["remote"].startswith("127.0.0.1:"))
        notices = [f for m, f in self.service.wait("auth", before + 3) if f and f.get("err")]
        self.assertEqual([(f["cid"], f["username"], f["password"], f["ok"], f["err"])
                          for f in notices], [("", "good", "pw", False, "clientId null")])


class ShutdownTest(BrokerTestCase):
    start_broker = False

    def test_sigterm_with_idle_keep_alive_connection_quits_at_once(self):
        b = self.new_broker(("-syst", TOKEN), start=False)
        b.start(wait_for="Brontel http publish on tcp")
        conn = http.client.HTTPConnection(HOST, b.http_port, timeout=MAX_WAIT)
        self.assertEqual(request(b.http_port, "GET", "/sys?token=x", conn=conn)[0], 401)
        t0 = time.monotonic()
        status = b.stop()
        self.assertLess(time.monotonic() - t0, 3.0)
        conn.close()
        self.assertEqual(status, 0)
        self.assertIn("safe quit", b.log())

    def test_busy_http_port_stops_start_up(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind((HOST, 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        b = self.new_broker((), start=False)
        b.pick_ports()
        b.http_port = holder.getsockname()[1]
        b.start(wait_for=None, keep_ports=True)
        self.assertEqual(b.wait_exit(), 1)
        log = b.log()
        self.assertIn(f"listen tcp {HOST}:{b.http_port}: Address already in use", log)
        self.assertNotIn("Brontel http publish", log)


if __name__ == "__main__":
    unittest.main()
