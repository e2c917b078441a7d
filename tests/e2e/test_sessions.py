"""Persistent and clean sessions against the real broker: stored subscriptions,
offline queues, re-sent unacknowledged deliveries, packet identifiers and wills,
within one run and across a restart (SIGTERM, start again)."""

import unittest

from harness import BrokerTestCase, MosquittoSub, ack_packet, unique_id
from routing_peers import Peer, restart


class SessionTestCase(BrokerTestCase):
    """The exchanges the session tests repeat."""

    def away_with(self, client_id, *filters, clean=False):
        """A client (persistent unless `clean`) subscribes to `filters` and leaves with
        DISCONNECT."""
        c = Peer(self.broker.port, client_id, clean=clean)
        c.subscribe(*filters)
        c.disconnect()

    def publish1(self, topic, *payloads):
        """A client of its own publishes `payloads` to `topic` at QoS 1, each one
        acknowledged (routed), and leaves."""
        with Peer(self.broker.port, unique_id("pub")) as p:
            for payload in payloads:
                p.publish1(topic, payload)

    def away_unacked(self, client_id, topic, *payloads):
        """A persistent client subscribes to `topic` at QoS 1, receives `payloads` without
        acknowledging them and leaves with DISCONNECT; returns the deliveries."""
        c = Peer(self.broker.port, client_id, clean=False)
        c.subscribe((topic, 1))
        self.publish1(topic, *payloads)
        got = c.messages(len(payloads), ack=False)
        c.disconnect()
        return got


class PersistentSessionTest(SessionTestCase):

    def test_offline_messages_wait_for_qos1_and_qos2_filters_only(self):
        self.away_with("dev1", ("p/a", 1), ("p/c", 0), ("p/q2", 2))
        with Peer(self.broker.port, "pub") as pub:
            pub.publish1("p/a", "for a")
            pub.publish0("p/c", "for c")
            pub.publish0("p/q2", "for q2")
        with Peer(self.broker.port, "dev1", clean=False) as c:
            self.assertEqual(c.connack, (1, 0))
            got = c.messages(2)
            # Delivered at the message's QoS, capped by the subscription.
            self.assertEqual([m[:3] for m in got], [("p/a", b"for a", 1), ("p/q2", b"for q2", 0)])
            self.assertTrue(c.quiet(), "a message on a QoS 0 filter was queued")

    def test_subscriptions_come_back_at_the_next_persistent_login(self):
        self.away_with("dev2", ("back/t", 1))
        with Peer(self.broker.port, "dev2", clean=False) as c:
            self.publish1("back/t", "live again")
            self.assertEqual(c.messages(1)[0][:3], ("back/t", b"live again", 1))

    def test_offline_queue_is_emptied_by_delivery(self):
        self.away_with("dev3", ("once/t", 1))
        self.publish1("once/t", "m0", "m1", "m2")
        with Peer(self.broker.port, "dev3", clean=False) as c:
            self.assertEqual([m[1] for m in c.messages(3)], [b"m0", b"m1", b"m2"])
            c.disconnect()
        with Peer(self.broker.port, "dev3", clean=False) as c:
            self.assertTrue(c.quiet())

    def test_similar_identifiers_keep_separate_queues(self):
        self.away_with("dev", ("sep/a", 1))
        self.away_with("dev10", ("sep/b", 1))
        self.publish1("sep/a", "to dev")
        self.publish1("sep/b", "to dev10")
        for cid, want in (("dev", b"to dev"), ("dev10", b"to dev10")):
            with self.subTest(client=cid):
                with Peer(self.broker.port, cid, clean=False) as c:
                    self.assertEqual(c.messages(1)[0][1], want)
                    self.assertTrue(c.quiet())

    def test_clean_login_finds_nothing_and_forgets_the_session(self):
        self.away_with("dev5", ("gone/t", 1))
        self.publish1("gone/t", "queued")
        with Peer(self.broker.port, "dev5", clean=True) as c:
            self.assertEqual(c.connack, (0, 0))
            self.assertTrue(c.quiet())
            c.disconnect()
        # Nor does a later persistent login find the old subscription or queue.
        with Peer(self.broker.port, "dev5", clean=False) as c:
            self.assertEqual(c.connack, (1, 0))
            self.publish1("gone/t", "after clean")
            self.assertTrue(c.quiet())

    def test_a_clean_session_leaves_no_offline_queue(self):
        self.away_with("dev6", ("clean/t", 1), clean=True)
        self.publish1("clean/t", "lost")
        with Peer(self.broker.port, "dev6", clean=False) as c:
            self.assertTrue(c.quiet())

    def test_unacknowledged_deliveries_are_sent_again_with_dup(self):
        first = self.away_unacked("dev7", "dup/t", "unacked 1", "unacked 2")
        with Peer(self.broker.port, "dev7", clean=False) as c:
            again = c.messages(2, ack=False)
            self.assertEqual(sorted((m[0], m[1], m[2], m[5]) for m in again),
                             sorted((m[0], m[1], m[2], m[5]) for m in first))
            self.assertTrue(all(m[4] for m in again), "re-sent PUBLISH without DUP")
            # Acknowledged now: the next login re-sends nothing.
            for m in again:
                c.send(ack_packet(4, m[5]))
            c.sync()
            c.disconnect()
        with Peer(self.broker.port, "dev7", clean=False) as c:
            self.assertTrue(c.quiet())

    def test_packet_identifiers_continue_across_logins(self):
        # A first session that sent no QoS 1 message: the next one starts at 1. A later
        # session goes on after the last identifier used, which may still be in flight.
        Peer(self.broker.port, "dev8", clean=False).disconnect()
        c = Peer(self.broker.port, "dev8", clean=False)
        c.subscribe(("ids/t", 1))
        self.publish1("ids/t", "a", "b")
        self.assertEqual([m[5] for m in c.messages(2)], [1, 2])
        c.disconnect()
        with Peer(self.broker.port, "dev8", clean=False) as c:
            self.publish1("ids/t", "c")
            self.assertEqual(c.messages(1)[0][5], 3)

    def test_a_stored_will_outlives_a_login_without_will(self):
        watcher = MosquittoSub(self.broker.port, "will/dev9", qos=1, client_id="will-watch",
                               verbose=True)
        try:
            Peer(self.broker.port, "dev9", clean=False,
                 will=("will/dev9", "gone", 1, False)).drop()
            self.assertEqual(watcher.wait_messages(1), ["will/dev9 gone"])
            # Logs in again without a will and is lost again: the stored will is published.
            Peer(self.broker.port, "dev9", clean=False).drop()
            self.assertEqual(watcher.wait_messages(2), ["will/dev9 gone", "will/dev9 gone"])
        finally:
            watcher.stop()


class RestartTest(SessionTestCase):

    def test_subscription_and_queue_survive_a_restart(self):
        self.away_with("keep1", ("r/t", 1))
        self.publish1("r/t", "before restart")
        restart(self.broker)
        # After the restart the stored filter still collects messages.
        self.publish1("r/t", "after restart")
        with Peer(self.broker.port, "keep1", clean=False) as c:
            self.assertEqual(c.connack, (1, 0))
            self.assertEqual([m[1] for m in c.messages(2)], [b"before restart", b"after restart"])
            # And the subscription is live again.
            self.publish1("r/t", "live")
            self.assertEqual(c.messages(1)[0][1], b"live")

    def test_unacknowledged_delivery_is_resent_after_a_restart(self):
        first = self.away_unacked("keep2", "r/dup", "in flight")[0]
        restart(self.broker)
        with Peer(self.broker.port, "keep2", clean=False) as c:
            topic, payload, qos, retain, dup, pid = c.messages(1, ack=False)[0]
            self.assertEqual((topic, payload, qos, pid, dup), ("r/dup", b"in flight", 1, first[5],
                                                               True))

    def test_clean_login_after_restart_finds_nothing(self):
        self.away_with("keep3", ("r/clean", 1))
        self.publish1("r/clean", "queued")
        restart(self.broker)
        with Peer(self.broker.port, "keep3", clean=True) as c:
            self.assertEqual(c.connack, (0, 0))
            self.assertTrue(c.quiet())


if __name__ == "__main__":
    unittest.main()
