"""Logins in authentication modes 1 (JWT in the password) and 2 (extension service,
here with none answering), against the real broker."""

import base64
import hashlib
import hmac
import json
import time
import unittest

from harness import BrokerTestCase, PahoPeer, RawClient, connect_packet, free_port

SECRET = "s3cret-key"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(claims, key=SECRET, alg="HS256"):
    """A compact JWT made here with the standard library, independent of the broker's."""
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    signing_input = f"{header}.{body}".encode()
    if alg == "none":
        return f"{header}.{body}."
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512,
              "RS256": hashlib.sha256}[alg]
    sig = hmac.new(key.encode(), signing_input, digest).digest()
    return f"{header}.{body}.{b64url(sig)}"


class JwtLoginTest(BrokerTestCase):
    broker_args = ("-as", "1", "-jsk", SECRET)

    def test_connack_code_by_token(self):
        now = int(time.time())
        cases = [
            # name, user name, password, CONNACK return code
            ("HS256 valid", "u", token({"exp": now + 600}), 0),
            ("HS384 valid", "u", token({"exp": now + 600}, alg="HS384"), 0),
            ("HS512 valid, no time claims", "u", token({"sub": "x"}, alg="HS512"), 0),
            ("user name is not looked at", "anybody-at-all", token({"iat": now - 5}), 0),
            ("expired", "u", token({"exp": now - 60}), 5),
            ("signed with another key", "u", token({"exp": now + 600}, key="other"), 5),
            ("not valid before later", "u", token({"nbf": now + 600}), 5),
            ("issued in the future", "u", token({"iat": now + 600}), 5),
            ("unsigned", "u", token({"exp": now + 600}, alg="none"), 5),
            ("HMAC labelled RS256", "u", token({"exp": now + 600}, alg="RS256"), 5),
            ("not a token", "u", "password", 5),
            ("no password", "u", None, 5),
        ]
        for i, (name, user, password, code) in enumerate(cases):
            with self.subTest(name):
                with RawClient(self.broker.port) as c:
                    c.send(connect_packet(f"jwt-{i}", username=user, password=password))
                    self.assertEqual(c.read_packet().raw, bytes([0x20, 2, 0, code]))
                    if code == 5:
                        self.assertTrue(c.expect_closed(), "refused login left open")
                        self.assertEqual(c.buf, b"", "packets after CONNACK 5")

    def test_token_login_with_paho_then_publish(self):
        peer = PahoPeer(self.broker.port, client_id="jwt-paho", username="u",
                        password=token({"exp": int(time.time()) + 600}))
        try:
            self.assertEqual(peer.connack, (0, 0))
            peer.subscribe("jwt/t", 1)
            peer.publish("jwt/t", b"ok", qos=1)
            self.assertEqual(peer.wait_messages(1), [("jwt/t", b"ok", 1, False)])
        finally:
            peer.disconnect()


class ExtensionServiceDownTest(BrokerTestCase):
    """Mode 2 with an address where no extension service answers."""

    def setUp(self):
        self.service_port = free_port(("udp",))
        self.broker_args = ("-as", "2", "-ha", f"127.0.0.1:{self.service_port}")
        super().setUp()

    def test_login_gets_no_connack_and_the_log_names_the_service(self):
        with RawClient(self.broker.port) as c:
            c.send(connect_packet("ext-1"))
            self.assertTrue(c.expect_closed())
            self.assertEqual(c.buf, b"", "no CONNACK expected")
        self.assertTrue(self.broker.wait_log(
            f"extend service not response 127.0.0.1:{self.service_port} please check away"))

    def test_empty_client_id_is_refused_with_connack_5(self):
        with RawClient(self.broker.port) as c:
            c.send(connect_packet(""))
            self.assertEqual(c.read_packet().raw, b"\x20\x02\x00\x05")


if __name__ == "__main__":
    unittest.main()
