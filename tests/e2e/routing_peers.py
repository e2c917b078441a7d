"""Raw MQTT peers for the routing and session tests: a RawClient with the few
exchanges those tests repeat (subscribe and wait for SUBACK, publish QoS 1 and
wait for PUBACK, end the connection and wait until the broker let it go)."""

import socket

from harness import (DISCONNECT, PINGREQ, ConnectionClosed, RawClient, ack_packet,
                     publish_packet, subscribe_packet, unsubscribe_packet)


def restart(broker):
    """Stops the broker with SIGTERM (it must quit cleanly) and starts it again on the
    same data."""
    status = broker.stop()
    if status != 0:
        raise AssertionError(f"broker exit status {status!r} at restart, want 0")
    broker.start(keep_ports=True)


class Peer(RawClient):
    """A raw connection that keeps the PUBLISH packets it reads on the way."""

    def __init__(self, port, client_id=None, clean=True, **connect_kw):
        super().__init__(port)
        self.pid = 0
        self.inbox = []  # PUBLISH packets read while waiting for something else
        self.connack = None
        if client_id is not None:
            self.connack = self.connect(client_id, clean, **connect_kw)

    def next_pid(self):
        self.pid = self.pid % 65535 + 1
        return self.pid

    def _until(self, ptype, pid=None, timeout=5.0):
        while True:
            p = self.read_packet(timeout)
            if p.type == ptype and (pid is None or p.pid() == pid):
                return p
            if p.type == 3:
                self.inbox.append(p)
            elif p.type == 6:
                self.send(ack_packet(7, p.pid()))  # PUBREL of a QoS 2 delivery
            else:
                raise AssertionError(f"unexpected packet {p!r} while waiting for type {ptype}")

    def subscribe(self, *filters):
        """Subscribes to (filter, qos) pairs and returns the SUBACK codes."""
        pid = self.next_pid()
        self.send(subscribe_packet(pid, list(filters)))
        return list(self._until(9, pid).body[2:])

    def unsubscribe(self, *filters):
        pid = self.next_pid()
        self.send(unsubscribe_packet(pid, list(filters)))
        self._until(11, pid)

    def publish1(self, topic, payload, retain=False):
        """Publishes at QoS 1 and waits for the PUBACK: the message has been routed."""
        pid = self.next_pid()
        self.send(publish_packet(topic, payload, qos=1, pid=pid, retain=retain))
        self._until(4, pid)

    def publish0(self, topic, payload, retain=False):
        """Publishes at QoS 0; a PINGREQ behind it returns once the broker handled it."""
        self.send(publish_packet(topic, payload, qos=0, retain=retain))
        self.sync()

    def sync(self):
        self.send(PINGREQ)
        self._until(13)

    def messages(self, n, timeout=5.0, ack=True):
        """Reads until `n` PUBLISH packets were seen (inbox first); acknowledges QoS 1 ones.

        Returns them as (topic, payload, qos, retain, dup, pid) tuples."""
        out = []
        while len(out) < n:
            p = self.inbox.pop(0) if self.inbox else self.read_packet(timeout)
            if p.type != 3:
                raise AssertionError(f"unexpected packet {p!r} while waiting for PUBLISH")
            m = p.publish()
            out.append(m)
            if ack and m[2] == 1:
                self.send(ack_packet(4, m[5]))
            elif ack and m[2] == 2:
                self.send(ack_packet(5, m[5]))
        return out

    def poll(self, wait):
        """Waits up to `wait` seconds for one packet; keeps a PUBLISH in the inbox.

        True when a packet arrived."""
        try:
            p = self.read_packet(wait)
        except socket.timeout:
            return False
        if p.type != 3:
            raise AssertionError(f"unexpected packet {p!r}")
        self.inbox.append(p)
        return True

    def quiet(self, wait=0.3):
        """True when no PUBLISH is waiting and none arrives within `wait` seconds."""
        return not self.inbox and not self.poll(wait)

    def drain(self, wait=0.3):
        """Every PUBLISH that arrives until none came for `wait` seconds."""
        while self.poll(wait):
            pass
        return self.messages(len(self.inbox))

    def disconnect(self):
        """Sends DISCONNECT and waits until the broker closed the connection.

        The broker closes it only after the client has been terminated, so the
        session is offline once this returns."""
        self.send(DISCONNECT)
        ok = self.expect_closed()
        self.close()
        if not ok:
            raise AssertionError("broker did not close the connection after DISCONNECT")

    def drop(self):
        """Ends the connection without DISCONNECT (a lost connection, will published) and
        waits until the broker closed its side."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            ok = self.expect_closed()
        except ConnectionClosed:
            ok = True
        self.close()
        if not ok:
            raise AssertionError("broker did not close a dropped connection")
