"""The broker keeping in-flight QoS packets in a real redis-server (-ps redis://)."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (HOST, BrokerTestCase, RawClient, ack_packet, free_port, publish_packet,
                     subscribe_packet, wait_until)


class RedisServer:
    """A redis-server of the test's own on a free loopback port."""

    def __init__(self):
        if shutil.which("redis-server") is None:
            raise unittest.SkipTest("redis-server is not installed")
        self.port = free_port(("tcp",))
        self.dir = tempfile.mkdtemp(prefix="brontel-redis-")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", HOST, "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.cli("PING") == "PONG"):
            self.stop()
            raise AssertionError("redis-server did not start")

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-h", HOST, "-p", str(self.port), *args],
                           capture_output=True, text=True, timeout=5)
        return r.stdout.strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class RedisPacketStoreTest(BrokerTestCase):
    start_broker = False

    def setUp(self):
        super().setUp()
        self.redis = RedisServer()
        self.addCleanup(self.redis.stop)
        self.broker = self.new_broker(["-ps", f"redis://{HOST}:{self.redis.port}"])

    def subscriber(self, client_id, qos):
        c = RawClient(self.broker.port)
        c.connect(client_id, clean=False)
        c.send(subscribe_packet(1, [("redis/t", qos)]))
        self.assertEqual(c.read_packet().type, 9)
        return c

    def test_unacknowledged_deliveries_are_sent_again_after_reconnect(self):
        for qos in (1, 2):
            with self.subTest(qos=qos):
                cid = f"persist{qos}"
                sub = self.subscriber(cid, qos)
                with RawClient(self.broker.port) as pub:
                    pub.connect(f"pub{qos}")
                    pub.send(publish_packet("redis/t", f"m{qos}", qos=qos, pid=9))
                    if qos == 1:
                        self.assertEqual(pub.read_packet().raw, ack_packet(4, 9))
                    else:
                        self.assertEqual(pub.read_packet().raw, ack_packet(5, 9))
                        pub.send(ack_packet(6, 9))
                        self.assertEqual(pub.read_packet().raw, ack_packet(7, 9))
                first = sub.read_packet()
                topic, payload, got_qos, _, dup, pid = first.publish()
                self.assertEqual((topic, payload, got_qos, dup), ("redis/t", f"m{qos}".encode(),
                                                                  qos, False))
                # The packet waits in the client's hash of the outgoing direction.
                self.assertTrue(wait_until(lambda: self.redis.cli("HEXISTS", f"o:{cid}",
                                                                  str(pid)) == "1"))
                sub.close()  # no acknowledgement
                time.sleep(0.2)
                again = RawClient(self.broker.port)
                present, code = again.connect(cid, clean=False)
                self.assertEqual((present, code), (1, 0))
                p = again.read_packet()
                topic, payload, got_qos, _, dup, pid2 = p.publish()
                self.assertEqual((topic, payload, got_qos, dup, pid2),
                                 ("redis/t", f"m{qos}".encode(), qos, True, pid))
                if qos == 1:
                    again.send(ack_packet(4, pid))
                else:
                    again.send(ack_packet(5, pid))
                    self.assertEqual(again.read_packet().raw, ack_packet(6, pid))
                    again.send(ack_packet(7, pid))
                self.assertTrue(wait_until(lambda: self.redis.cli("HLEN", f"o:{cid}") == "0"))
                again.close()

    def test_incoming_qos2_is_kept_until_pubrel_and_unknown_pubrel_is_completed(self):
        with RawClient(self.broker.port) as c:
            c.connect("in2", clean=False)
            c.send(publish_packet("redis/in", "x", qos=2, pid=77))
            self.assertEqual(c.read_packet().raw, ack_packet(5, 77))
            self.assertTrue(wait_until(lambda: self.redis.cli("HEXISTS", "i:in2", "77") == "1"))
            c.send(ack_packet(6, 77))
            self.assertEqual(c.read_packet().raw, ack_packet(7, 77))
            self.assertTrue(wait_until(lambda: self.redis.cli("HEXISTS", "i:in2", "77") == "0"))
            # A PUBREL for an identifier the store does not hold is still completed.
            c.send(ack_packet(6, 4242))
            self.assertEqual(c.read_packet().raw, ack_packet(7, 4242))

    def test_unreachable_server_stops_start_up(self):
        port = free_port(("tcp",))
        b = self.new_broker(["-ps", f"redis://{HOST}:{port}"], start=False)
        b.start(wait_for=None)
        self.assertEqual(b.wait_exit(), 2)
        self.assertNotIn("Brontel on tcp", b.log())


if __name__ == "__main__":
    unittest.main()
