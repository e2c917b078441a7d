"""Message routing against the real broker: wildcards, overlapping subscriptions, QoS
lowering, retained messages, "$share/", "$queue/" and other "$" topics."""

import time
import unittest

from harness import (BrokerTestCase, MosquittoSub, PahoPeer, mosquitto_pub, publish_packet,
                     subscribe_packet, unsubscribe_packet)
from routing_peers import Peer, restart


class WildcardTest(BrokerTestCase):

    def test_each_filter_receives_exactly_the_topics_it_matches(self):
        cases = {
            # filter: topics it receives, of the published ones below
            "a/+": {"a/b"},
            "a/#": {"a", "a/b", "a/b/c"},
            "#": {"a", "a/b", "a/b/c", "x/b"},
            "+/b": {"a/b", "x/b"},
            "+": {"a"},
            "a/+/c": {"a/b/c"},
            "a/b": {"a/b"},
        }
        topics = ["a", "a/b", "a/b/c", "x/b"]
        subs = {}
        pub = Peer(self.broker.port, "wild-pub")
        try:
            for i, flt in enumerate(cases):
                subs[flt] = Peer(self.broker.port, f"wild-{i}")
                self.assertEqual(subs[flt].subscribe((flt, 0)), [0])
            for t in topics:
                pub.publish1(t, t)
            for flt, want in cases.items():
                with self.subTest(filter=flt):
                    got = subs[flt].messages(len(want))
                    self.assertEqual({m[0] for m in got}, want)
                    self.assertTrue(all(m[1] == m[0].encode() for m in got))
                    self.assertTrue(subs[flt].quiet(), f"{flt} received more than {want}")
        finally:
            pub.close()
            for p in subs.values():
                p.close()

    def test_overlapping_filters_deliver_once_per_client(self):
        both = Peer(self.broker.port, "overlap-both")
        other = Peer(self.broker.port, "overlap-other")
        pub = Peer(self.broker.port, "overlap-pub")
        try:
            both.subscribe(("a/+", 1), ("#", 1), ("a/b", 1))
            other.subscribe(("a/b", 1))
            pub.publish1("a/b", "once")
            self.assertEqual([m[:2] for m in both.messages(1)], [("a/b", b"once")])
            self.assertEqual([m[:2] for m in other.messages(1)], [("a/b", b"once")])
            self.assertTrue(both.quiet())
            self.assertTrue(other.quiet())
        finally:
            for p in (both, other, pub):
                p.close()

    def test_delivery_qos_is_the_lower_of_message_and_subscription(self):
        cases = [
            # subscription QoS, published QoS, delivered QoS
            (0, 2, 0), (1, 2, 1), (2, 2, 2), (2, 1, 1), (1, 0, 0),
        ]
        sub = Peer(self.broker.port, "qos-sub")
        try:
            for i, (sub_qos, pub_qos, want) in enumerate(cases):
                with self.subTest(sub=sub_qos, pub=pub_qos):
                    topic = f"qos/{i}"
                    sub.subscribe((topic, sub_qos))
                    r = mosquitto_pub(self.broker.port, topic, "m", qos=pub_qos,
                                      extra=("-i", "qos-pub"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got_topic, payload, qos, retain, dup, pid = sub.messages(1)[0]
                    self.assertEqual((got_topic, payload, qos, retain, dup),
                                     (topic, b"m", want, False, False))
                    self.assertEqual(pid != 0, want > 0)
        finally:
            sub.close()


class RetainedTest(BrokerTestCase):

    def test_set_replace_and_clear(self):
        pub = Peer(self.broker.port, "ret-pub")
        try:
            pub.publish1("r/a", "first", retain=True)
            pub.publish1("r/a", "second", retain=True)
            with Peer(self.broker.port, "ret-1") as s:
                s.subscribe(("r/a", 1))
                self.assertEqual(s.messages(1)[0][:4], ("r/a", b"second", 1, True))
                self.assertTrue(s.quiet(), "the replaced message was kept too")
            # An empty retained payload removes it; the removal is routed too.
            pub.publish1("r/a", "", retain=True)
            with Peer(self.broker.port, "ret-2") as s:
                s.subscribe(("r/a", 1))
                self.assertTrue(s.quiet())
        finally:
            pub.close()

    def test_live_subscribers_get_retained_publications_without_the_flag(self):
        with Peer(self.broker.port, "ret-live") as s, Peer(self.broker.port, "ret-pub2") as pub:
            s.subscribe(("live/t", 1))
            pub.publish1("live/t", "now", retain=True)
            self.assertEqual(s.messages(1)[0][:4], ("live/t", b"now", 1, False))

    def test_new_subscribers_get_matching_retained_messages_at_the_lower_qos(self):
        pub = Peer(self.broker.port, "ret-pub3")
        try:
            pub.publish1("m/a", "on a", retain=True)
            pub.publish1("m/a/b", "on a/b", retain=True)
            pub.publish1("m/x/b", "on x/b", retain=True)
            cases = [
                # filter, subscription QoS, {topic: payload} it receives
                ("m/a/+", 1, {"m/a/b": b"on a/b"}),
                ("m/+/b", 0, {"m/a/b": b"on a/b", "m/x/b": b"on x/b"}),
                ("m/#", 2, {"m/a": b"on a", "m/a/b": b"on a/b", "m/x/b": b"on x/b"}),
                ("m/a", 1, {"m/a": b"on a"}),
            ]
            for i, (flt, qos, want) in enumerate(cases):
                with self.subTest(filter=flt):
                    with Peer(self.broker.port, f"ret-new-{i}") as s:
                        s.subscribe((flt, qos))
                        got = s.messages(len(want))
                        self.assertEqual({m[0]: m[1] for m in got}, want)
                        for m in got:
                            self.assertTrue(m[3], "retained delivery without the retain flag")
                            self.assertEqual(m[2], min(qos, 1))
                        self.assertTrue(s.quiet())
        finally:
            pub.close()

    def test_every_subscribe_repeats_the_retained_message(self):
        with Peer(self.broker.port, "ret-again") as s:
            s.publish1("again/t", "kept", retain=True)
            for _ in range(2):
                s.subscribe(("again/t", 0))
                self.assertEqual(s.messages(1)[0][:2], ("again/t", b"kept"))

    def test_retained_messages_survive_a_restart(self):
        r = mosquitto_pub(self.broker.port, "keep/me", "across", qos=1, retain=True,
                          extra=("-i", "keep-pub"))
        self.assertEqual(r.returncode, 0, r.stderr)
        mosquitto_pub(self.broker.port, "keep/gone", "x", qos=1, retain=True, extra=("-i", "kg1"))
        mosquitto_pub(self.broker.port, "keep/gone", "", qos=1, retain=True, extra=("-i", "kg2"))
        restart(self.broker)
        with Peer(self.broker.port, "ret-after") as s:
            s.subscribe(("keep/#", 1))
            self.assertEqual(s.messages(1)[0][:4], ("keep/me", b"across", 1, True))
            self.assertTrue(s.quiet())


class SharedTopicTest(BrokerTestCase):

    def test_each_message_reaches_exactly_one_subscriber(self):
        subs = [Peer(self.broker.port, f"share-{i}") for i in range(3)]
        pub = Peer(self.broker.port, "share-pub")
        outsider = Peer(self.broker.port, "share-outsider")
        try:
            for s in subs:
                self.assertEqual(s.subscribe(("$share/g/t", 1)), [1])
            outsider.subscribe(("t", 1), ("g/t", 1))
            # A message goes to a subscriber that is not busy delivering, and
            # is dropped when all are: each is published once the one before
            # has arrived, so some subscriber is idle even on a loaded machine.
            for i in range(10):
                pub.publish1("$share/g/t", f"m{i}")
                deadline = time.monotonic() + 5
                while (sum(len(s.inbox) for s in subs) < i + 1
                       and time.monotonic() < deadline):
                    for s in subs:
                        s.poll(0.02)
            got = [m[1] for s in subs for m in s.drain()]
            self.assertEqual(sorted(got), sorted(f"m{i}".encode() for i in range(10)))
            self.assertTrue(outsider.quiet())
        finally:
            for p in subs + [pub, outsider]:
                p.close()

    def test_shared_filter_with_a_wildcard_ends_the_connection(self):
        cases = ["$share/g/a/+", "$share/g/#"]
        for flt in cases:
            with self.subTest(filter=flt):
                with Peer(self.broker.port, "share-bad") as s:
                    s.send(subscribe_packet(1, [(flt, 0)]))
                    self.assertTrue(s.expect_closed())
                    self.assertEqual(s.buf, b"", "no SUBACK expected")

    def test_publishing_on_a_shared_topic_with_a_wildcard_ends_the_connection(self):
        with Peer(self.broker.port, "share-pub-bad") as p:
            p.send(publish_packet("$share/g/+", "x", qos=1, pid=1))
            self.assertTrue(p.expect_closed())
            self.assertEqual(p.buf, b"")


class QueueTopicTest(BrokerTestCase):

    def test_messages_wait_for_a_subscriber_then_arrive_once_in_order(self):
        with Peer(self.broker.port, "queue-pub") as pub:
            for i in range(5):
                pub.publish0("$queue/jobs", f"job{i}")
        with Peer(self.broker.port, "queue-worker") as w:
            w.subscribe(("$queue/jobs", 0))
            got = [m[1] for m in w.messages(5)]
            self.assertEqual(got, [f"job{i}".encode() for i in range(5)])
            self.assertTrue(w.quiet(0.6), "a queued message was delivered twice")

    def test_two_subscribers_share_the_queue(self):
        workers = [Peer(self.broker.port, f"queue-w{i}") for i in range(2)]
        try:
            for w in workers:
                w.subscribe(("$queue/share", 0))
            with Peer(self.broker.port, "queue-pub2") as pub:
                for i in range(8):
                    pub.publish0("$queue/share", f"j{i}")
            got = []
            end = time.monotonic() + 5
            while len(got) < 8 and time.monotonic() < end:
                for w in workers:
                    if w.poll(0.05):
                        got.extend(m[1] for m in w.messages(len(w.inbox)))
            self.assertEqual(sorted(got), sorted(f"j{i}".encode() for i in range(8)))
            for w in workers:
                self.assertTrue(w.quiet(0.6))
        finally:
            for w in workers:
                w.close()

    def test_every_queued_topic_is_drained(self):
        names = ["$queue/q1", "$queue/q2", "$queue/q3"]
        with Peer(self.broker.port, "queue-pub-many") as pub:
            for n in names:
                for i in range(2):
                    pub.publish0(n, f"{n}#{i}")
        with Peer(self.broker.port, "queue-all") as w:
            w.subscribe(*[(n, 0) for n in names])
            got = w.messages(6)
            for n in names:
                self.assertEqual([m[1] for m in got if m[0] == n],
                                 [f"{n}#0".encode(), f"{n}#1".encode()])

    def test_queued_messages_survive_a_restart(self):
        with Peer(self.broker.port, "queue-pub3") as pub:
            pub.publish0("$queue/kept", "before restart")
        restart(self.broker)
        with Peer(self.broker.port, "queue-after") as w:
            w.subscribe(("$queue/kept", 0))
            self.assertEqual(w.messages(1)[0][:2], ("$queue/kept", b"before restart"))

    def test_qos_above_zero_ends_the_publishers_connection(self):
        for qos in (1, 2):
            with self.subTest(qos=qos):
                with Peer(self.broker.port, f"queue-q{qos}") as p:
                    if qos == 1:
                        p.send(publish_packet("$queue/jobs", "x", qos=1, pid=7))
                    else:
                        # QoS 2 is routed at PUBREL: PUBREC first, then the end.
                        p.send(publish_packet("$queue/jobs", "x", qos=2, pid=7))
                        self.assertEqual(p.read_packet().type, 5)
                        p.send(bytes([0x62, 2, 0, 7]))
                    self.assertTrue(p.expect_closed())
                    self.assertEqual(p.buf, b"", "no acknowledgement expected")


class DollarTopicTest(BrokerTestCase):

    def test_other_dollar_topics_reach_nobody_and_are_acknowledged(self):
        with Peer(self.broker.port, "sys-sub") as s, Peer(self.broker.port, "sys-pub") as p:
            s.subscribe(("#", 1), ("$SYS/#", 1), ("$SYS/x", 1))
            p.publish1("$SYS/x", "hidden")
            p.sync()  # the publisher's connection is still served
            self.assertTrue(s.quiet())

    def test_invalid_topic_names_end_the_publishers_connection(self):
        cases = ["a/#/b", "a+", "", "a/+"]
        for topic in cases:
            with self.subTest(topic=topic):
                with Peer(self.broker.port, "bad-topic") as p:
                    p.send(publish_packet(topic, "x", qos=1, pid=3))
                    # A topic name holding a wildcard would reach the
                    # subscribers of the filters it matches: refused too.
                    self.assertTrue(p.expect_closed())
                    self.assertEqual(p.buf, b"")


class SubscriptionRulesTest(BrokerTestCase):

    def test_invalid_filter_ends_the_connection_but_unsubscribe_is_answered(self):
        with Peer(self.broker.port, "rules-unsub") as p:
            p.send(unsubscribe_packet(4, ["a/#/b"]))
            self.assertEqual(p.read_packet().raw, b"\xb0\x02\x00\x04")
        with Peer(self.broker.port, "rules-sub") as p:
            p.send(subscribe_packet(5, [("a/#/b", 0)]))
            self.assertTrue(p.expect_closed())
            self.assertEqual(p.buf, b"")

    def test_unsubscribed_filter_no_longer_receives(self):
        with Peer(self.broker.port, "rules-u") as s, Peer(self.broker.port, "rules-p") as p:
            s.subscribe(("u/t", 1), ("u/+", 1))
            s.unsubscribe("u/t")
            p.publish1("u/t", "via u/+")
            self.assertEqual(s.messages(1)[0][:2], ("u/t", b"via u/+"))
            s.unsubscribe("u/+")
            p.publish1("u/t", "nobody")
            self.assertTrue(s.quiet())

    def test_mosquitto_and_paho_peers_meet(self):
        sub = MosquittoSub(self.broker.port, "peers/#", qos=1, client_id="peers-sub", verbose=True)
        try:
            peer = PahoPeer(self.broker.port, client_id="paho-pub")
            try:
                peer.publish("peers/x", b"hello", qos=1)
            finally:
                peer.disconnect()
            self.assertIn("peers/x hello", sub.wait_messages(1))
        finally:
            sub.stop()


if __name__ == "__main__":
    unittest.main()
