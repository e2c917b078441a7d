"""Persistent and clean sessions against the real broker: stored subscriptions,
offline queues, re-sent unacknowledged deliveries, packet identifiers and wills,
within one run and across a restart (SIGTERM, start again)."""

import unittest

from harness import BrokerTestCase, ack_packet
from routing_peers import MosquittoSubscriber, Peer, restart


class PersistentSessionTest(BrokerTestCase):

    def away_with(self, client_id, *filters):
        """A persistent client subscribes to `filters` and leaves with DISCONNECT."""
        c = Peer(self.broker.port, client_id, clean=False)
        c.subscribe(*filters)
        c.disconnect()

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
        with Peer(self.broker.port, "dev2", clean=False) as c, Peer(self.broker.port, "p2") as p:
            p.publish1("back/t", "live again")
            self.assertEqual(c.messages(1)[0][:3], ("back/t", b"live again", 1))

    def test_offline_queue_is_emptied_by_delivery(self):
        self.away_with("dev3", ("once/t", 1))
        with Peer(self.broker.port, "p3") as p:
            for i in range(3):
                p.publish1("once/t", f"m{i}")
        with Peer(self.broker.port, "dev3", clean=False) as c:
            self.assertEqual([m[1] for m in c.messages(3)], [b"m0", b"m1", b"m2"])
            c.disconnect()
        with Peer(self.broker.port, "dev3", clean=False) as c:
            self.assertTrue(c.quiet())

    def test_similar_identifiers_keep_separate_queues(self):
        self.away_with("dev", ("sep/a", 1))
        self.away_with("dev10", ("sep/b", 1))
        with Peer(self.broker.port, "p4") as p:
            p.publish1("sep/a", "to dev")
            p.publish1("sep/b", "to dev10")
        for cid, want in (("dev", b"to dev"), ("dev10", b"to dev10")):
            with self.subTest(client=cid):
                with Peer(self.broker.port, cid, clean=False) as c:
                    self.assertEqual(c.messages(1)[0][1], want)
                    self.assertTrue(c.quiet())

    def test_clean_login_finds_nothing_and_forgets_the_session(self):
        self.away_with("dev5", ("gone/t", 1))
        with Peer(self.broker.port, "p5") as p:
            p.publish1("gone/t", "queued")
        with Peer(self.broker.port, "dev5", clean=True) as c:
            self.assertEqual(c.connack, (0, 0))
            self.assertTrue(c.quiet())
            c.disconnect()
        # Nor does a later persistent login find the old subscription or queue.
        with Peer(self.broker.port, "dev5", clean=False) as c, Peer(self.broker.port, "p5b") as p:
            self.assertEqual(c.connack, (1, 0))
            p.publish1("gone/t", "after clean")
            self.assertTrue(c.quiet())

    def test_a_clean_session_leaves_no_offline_queue(self):
        c = Peer(self.broker.port, "dev6", clean=True)
        c.subscribe(("clean/t", 1))
        c.disconnect()
        with Peer(self.broker.port, "p6") as p:
            p.publish1("clean/t", "lost")
        with Peer(self.broker.port, "dev6", clean=False) as c:
            self.assertTrue(c.quiet())

    def test_unacknowledged_deliveries_are_sent_again_with_dup(self):
        c = Peer(self.broker.port, "dev7", clean=False)
        c.subscribe(("dup/t", 1))
        with Peer(self.broker.port, "p7") as p:
            p.publish1("dup/t", "unacked 1")
            p.publish1("dup/t", "unacked 2")
        first = c.messages(2, ack=False)
        c.disconnect()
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
        with Peer(self.broker.port, "p8") as p:
            p.publish1("ids/t", "a")
            p.publish1("ids/t", "b")
        self.assertEqual([m[5] for m in c.messages(2)], [1, 2])
        c.disconnect()
        with Peer(self.broker.port, "dev8", clean=False) as c, Peer(self.broker.port, "p8b") as p:
            p.publish1("ids/t", "c")
            self.assertEqual(c.messages(1)[0][5], 3)

    def test_a_stored_will_outlives_a_login_without_will(self):
        watcher = MosquittoSubscriber(self.broker.port, "will-watch", "will/dev9", qos=1)
        try:
            Peer(self.broker.port, "dev9", clean=False,
                 will=("will/dev9", "gone", 1, False)).drop()
            self.assertEqual(watcher.wait_messages(1), ["will/dev9 gone"])
            # Logs in again without a will and is lost again: the stored will is published.
            Peer(self.broker.port, "dev9", clean=False).drop()
            self.assertEqual(watcher.wait_messages(2), ["will/dev9 gone", "will/dev9 gone"])
        finally:
            watcher.stop()


class RestartTest(BrokerTestCase):

    def test_subscription_and_queue_survive_a_restart(self):
        c = Peer(self.broker.port, "keep1", clean=False)
        c.subscribe(("r/t", 1))
        c.disconnect()
        with Peer(self.broker.port, "pr1") as p:
            p.publish1("r/t", "before restart")
        restart(self.broker)
        # After the restart the stored filter still collects messages.
        with Peer(self.broker.port, "pr2") as p:
            p.publish1("r/t", "after restart")
        with Peer(self.broker.port, "keep1", clean=False) as c:
            self.assertEqual(c.connack, (1, 0))
            self.assertEqual([m[1] for m in c.messages(2)], [b"before restart", b"after restart"])
            # And the subscription is live again.
            with Peer(self.broker.port, "pr3") as p:
                p.publish1("r/t", "live")
            self.assertEqual(c.messages(1)[0][1], b"live")

    def test_unacknowledged_delivery_is_resent_after_a_restart(self):
        c = Peer(self.broker.port, "keep2", clean=False)
        c.subscribe(("r/dup", 1))
        with Peer(self.broker.port, "pr4") as p:
            p.publish1("r/dup", "in flight")
        first = c.messages(1, ack=False)[0]
        c.disconnect()
        restart(self.broker)
        with Peer(self.broker.port, "keep2", clean=False) as c:
            topic, payload, qos, retain, dup, pid = c.messages(1, ack=False)[0]
            self.assertEqual((topic, payload, qos, pid, dup), ("r/dup", b"in flight", 1, first[5],
                                                               True))

    def test_clean_login_after_restart_finds_nothing(self):
        c = Peer(self.broker.port, "keep3", clean=False)
        c.subscribe(("r/clean", 1))
        c.disconnect()
        with Peer(self.broker.port, "pr5") as p:
            p.publish1("r/clean", "queued")
        restart(self.broker)
        with Peer(self.broker.port, "keep3", clean=True) as c:
            self.assertEqual(c.connack, (0, 0))
            self.assertTrue(c.quiet())


if __name__ == "__main__":
    unittest.main()
