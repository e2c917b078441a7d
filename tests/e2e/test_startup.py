"""Start-up refusals of the real broker: option values outside their meaning, a data
directory held by another broker, and the packet store named in the log."""

import os
import socket
import subprocess
import unittest

from harness import HOST, MAX_WAIT, BrokerTestCase, RawClient, free_port, wait_until

JWT_KEY_MISSING = "当-as参数为1时即为启用jwt功能，同时必须设置(-jsk参数)jwt密钥"

# Each command line ends start-up with status 2 and names the refused value.
BAD_OPTIONS = [
    (["-t", "0"], 'invalid value "0" for flag -t: must be from 1 to 2147483647 (seconds)'),
    (["-t", "-5"], 'invalid value "-5" for flag -t: must be from 1 to 2147483647 (seconds)'),
    (["-nt", "-1"], 'invalid value "-1" for flag -nt: must be from 1 to 2147483647 (seconds)'),
    (["-nt", "0"], 'invalid value "0" for flag -nt: must be from 1 to 2147483647 (seconds)'),
    (["-pl", "-1"], 'invalid value "-1" for flag -pl: must be from 0 to 2147483647 (seconds)'),
    (["-psl", "-1"],
     'invalid value "-1" for flag -psl: must be from 0 to 2147483647 (milliseconds)'),
    (["-st", "-1"], 'invalid value "-1" for flag -st: must be from 0 to 2147483647 (seconds)'),
    (["-mpl", "-7"], 'invalid value "-7" for flag -mpl: must be 0 or more (bytes)'),
    (["-max", "0"], 'invalid value "0" for flag -max: must be from 1 to 1024'),
    (["-as", "7"], 'invalid value "7" for flag -as: unknown mode '
                   '(0 no authentication, 1 JWT, 2 extension service)'),
    (["-as", "1"], JWT_KEY_MISSING),
    (["-l", "127.0.0.1:99999"],
     'invalid value "127.0.0.1:99999" for flag -l: port 99999 out of range (0 to 65535)'),
    (["-l", "127.0.0.1"], 'invalid value "127.0.0.1" for flag -l: missing port in address'),
    (["-hl", ":65536"], 'invalid value ":65536" for flag -hl: port 65536 out of range (0 to 65535)'),
    (["-cl", "::1:5683"], 'invalid value "::1:5683" for flag -cl: too many colons in address'),
    (["-csp", "70000"], 'invalid value "70000" for flag -csp: must be from 1 to 65535'),
    (["-crp", "-1"], 'invalid value "-1" for flag -crp: must be from 0 to 65535'),
]


class BadOptionsTest(BrokerTestCase):
    start_broker = False
    check_clean_stop = False

    def test_values_outside_their_meaning_end_start_up_with_status_2(self):
        for args, message in BAD_OPTIONS:
            with self.subTest(args=args):
                # The bad value comes after the harness's own ports, so it is the one in force.
                b = self.new_broker(args, start=False)
                b.start(wait_for=None)
                self.assertEqual(b.wait_exit(), 2, b.log())
                log = b.log()
                self.assertIn(message, log)
                self.assertNotIn("Brontel on tcp", log)
                # Nothing was opened: no data directory, no listener.
                self.assertFalse(os.path.exists(b.data_dir))
                with self.assertRaises(OSError):
                    socket.create_connection((HOST, b.port), timeout=1).close()

    def test_every_refused_value_is_named(self):
        b = self.new_broker(["-t", "0", "-mpl", "-7"], start=False)
        b.start(wait_for=None)
        self.assertEqual(b.wait_exit(), 2)
        self.assertIn("flag -mpl", b.log())
        self.assertIn("flag -t", b.log())

    def test_values_at_the_edge_of_their_range_start(self):
        b = self.new_broker(["-t", "1", "-nt", "1", "-pl", "0", "-psl", "0", "-max", "1",
                             "-mpl", "0", "-as", "1", "-jsk", "k"])
        with RawClient(b.port) as c:
            # A JWT broker answers a login without token with "not authorized".
            self.assertEqual(c.connect("edge", username="u")[1], 5)
        self.assertEqual(b.stop(), 0)


class PacketStoreLogTest(BrokerTestCase):
    start_broker = False

    def test_log_names_the_local_packet_store(self):
        b = self.new_broker()
        self.assertIn(f"packet store: leveldb {b.data_dir}\n", b.log())

    def test_log_names_the_redis_server_without_its_password(self):
        server = RedisServer()
        self.addCleanup(server.stop)
        b = self.new_broker(["-ps", f"redis://:s3cret@{HOST}:{server.port}/2"])
        self.assertIn(f"packet store: redis {HOST}:{server.port}/2\n", b.log())
        self.assertNotIn("s3cret", b.log())


class RedisServer:
    """A password-protected redis-server on a free loopback port."""

    def __init__(self):
        self.port = free_port(("tcp",))
        try:
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", HOST, "--save", "",
                 "--appendonly", "no", "--requirepass", "s3cret"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except FileNotFoundError:
            raise unittest.SkipTest("redis-server is not installed")

        def up():
            try:
                socket.create_connection((HOST, self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        if not wait_until(up):
            self.stop()
            raise AssertionError("redis-server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=MAX_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class DataDirectoryInUseTest(BrokerTestCase):
    def test_second_broker_on_the_same_directory_is_refused_and_the_first_keeps_serving(self):
        first = self.broker
        with RawClient(first.port) as c:
            self.assertEqual(c.connect("before", clean=False)[1], 0)
        second = self.new_broker(start=False)
        # Same directory (same executable, same data), other ports.
        second.dir, second.exe, second.log_path = first.dir, first.exe, first.log_path + ".2"
        second.own_dir = False
        second.start(wait_for=None)
        self.assertEqual(second.wait_exit(), 2, second.log())
        self.assertIn(f"data directory {first.data_dir} is in use by another process "
                      f"(pid {first.proc.pid})", second.log())
        self.assertNotIn("Brontel on tcp", second.log())
        # The first broker still serves.
        with RawClient(first.port) as c:
            self.assertEqual(c.connect("after", clean=False)[1], 0)


if __name__ == "__main__":
    unittest.main()
