// Failure detection: one probe per probe interval, direct ping, indirect
// pings through other members, the TCP fallback, and the answering side.

#include "membership/probe.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "base/executor.h"
#include "membership/envelope.h"

namespace brontel::membership {

using std::chrono::nanoseconds;

// Picks the next member in round-robin order through probe_index_, skipping this member and dead
// or left ones, then probes only that one member. num_check counts the steps, so the loop stops
// after one pass if no member qualifies. Example: three nodes, with index 0 being self and the
// others dead. The steps give num_check 1, 2 and 3, and the check 3 >= 3 returns without probing.
void Membership::probe() {
  int num_check = 0;
  while (true) {
    std::optional<NodeState> node;
    bool wrap = false;
    {
      std::shared_lock lock(node_mu_);
      // The bound and the index are read under the lock on every pass, because nodes_ can change
      // between passes.
      if (num_check >= static_cast<int>(nodes_.size())) return;
      if (probe_index_ >= nodes_.size()) {
        wrap = true;
      } else {
        const NodeState& s = *nodes_[probe_index_];
        // The state is copied so that probeNode runs without holding node_mu_.
        if (s.node.Name != config_.Name && !s.DeadOrLeft()) node = s;
      }
    }
    if (wrap) {
      // Past the end, the list is reset after the shared lock is released, and the wrap counts as
      // one step.
      resetNodes();
      probe_index_ = 0;
      ++num_check;
      continue;
    }
    // The index moves on even when the member is skipped, so the next probe starts after it.
    ++probe_index_;
    if (!node) {
      ++num_check;
      continue;
    }
    probeNode(*node);
    return;
  }
}

void Membership::probeNode(const NodeState& node) {
  // The probe interval is scaled by the awareness score, and the scaled value bounds the whole
  // probe.
  const nanoseconds probe_interval = awareness_.ScaleTimeout(config_.ProbeInterval);
  const std::uint32_t seq_no = nextSeqNo();
  const struct Ping ping { .SeqNo = seq_no, .Node = node.node.Name };
  auto ack_ch = std::make_shared<Chan<AckMessage>>(config_.IndirectChecks + 1);
  auto nack_ch = std::make_shared<Chan<bool>>(config_.IndirectChecks + 1);
  // If the handler table is full, the probe is skipped; apply_on_exit does not exist yet, so
  // awareness stays as it is.
  if (!setProbeChannels(seq_no, ack_ch, nack_ch, probe_interval)) return;

  const TimePoint sent = Clock::now();
  const TimePoint deadline = sent + probe_interval;
  const std::string addr = node.node.Address();
  int awareness_delta = 0;
  // Applies awareness_delta on every return from here on, early ones included; the delta starts at
  // 0.
  struct ApplyOnExit {
    Awareness& a;
    int& delta;
    ~ApplyOnExit() { a.ApplyDelta(delta); }
  } apply_on_exit{awareness_, awareness_delta};

  bool direct_failed_remote = false;
  // An alive member gets a ping with piggybacked broadcasts. Any other member gets a compound of
  // the ping and a suspect record, sent raw with its PMax.
  if (node.State == NodeStateType::stateAlive) {
    if (auto st = network_->encodeAndSendMsg(addr, MessageType::pingMsg, ping); !st) {
      log(fmt::format("[ERR] membership: Failed to send ping: {}", st.error().text()));
      // Only errors that failedRemote recognizes as TCP dial, read or write failures let the probe
      // go on to the indirect checks.
      if (!failedRemote(st.error())) return;
      direct_failed_remote = true;
    }
  } else {
    std::vector<std::string> msgs{
        encode(MessageType::pingMsg, ping),
        encode(MessageType::suspectMsg,
               Suspect{
                   .Incarnation = node.Incarnation, .Node = node.node.Name, .From = config_.Name})};
    if (auto st = network_->rawSendMsgPacket(addr, node.node.PMax, makeCompoundMessage(msgs));
        !st) {
      log(fmt::format(
          "[ERR] membership: Failed to send compound ping and suspect message to {}: {}", addr,
          st.error().text()));
      direct_failed_remote = true;
    }
  }

  if (!direct_failed_remote) {
    // The -1 stands if an ack arrives; the failure path below overwrites it.
    awareness_delta = -1;
    const TimePoint timeout_at = sent + config_.ProbeTimeout;
    if (auto msg = waitOn(*ack_ch, timeout_at)) {
      if (msg->Complete) {
        if (config_.Ping) {
          config_.Ping->NotifyPingComplete(node.node, msg->Timestamp - sent, msg->Payload);
        }
        return;
      }
      // An incomplete ack comes from the expiry timer; it is pushed back so that the later wait
      // returns at once.
      ack_ch->TryPush(std::move(*msg));
    } else {
      log(fmt::format("[DEBUG] membership: Failed ping: {} (timeout reached)", node.node.Name));
    }
  }
  if (hasShutdown()) return;

  // Indirect probes through other members.
  std::vector<NodeState> peers;
  {
    std::shared_lock lock(node_mu_);
    // Chooses up to IndirectChecks random members, excluding this one, the target and any member
    // that is not alive.
    peers = kRandomNodes(config_.IndirectChecks, nodes_, [&](const NodeState& s) {
      return s.node.Name == config_.Name || s.node.Name == node.node.Name ||
             s.State != NodeStateType::stateAlive;
    });
  }
  int expected_nacks = 0;
  IndirectPingReq ind{.SeqNo = seq_no,
                      .Target = node.node.Addr,
                      .Port = node.node.Port,
                      .Node = node.node.Name,
                      .Nack = false};
  for (const auto& peer : peers) {
    // Only peers with PMax >= 4 are asked to nack, and expected_nacks counts them.
    ind.Nack = peer.node.PMax >= 4;
    if (ind.Nack) ++expected_nacks;
    if (auto st =
            network_->encodeAndSendMsg(peer.node.Address(), MessageType::indirectPingMsg, ind);
        !st) {
      log(fmt::format("[ERR] membership: Failed to send indirect ping: {}", st.error().text()));
    }
  }

  // The TCP fallback runs beside the indirect probes and reports once.
  std::shared_ptr<Chan<bool>> fallback_ch;
  // The TCP fallback runs only when it is enabled and the target's PMax is at least 3.
  if (!config_.DisableTcpPings && node.node.PMax >= 3) {
    fallback_ch = std::make_shared<Chan<bool>>(1);
    // Everything is captured by value, and the shared fallback_ch stays alive even if probeNode
    // returns before the task reports.
    goTask([this, fallback_ch, addr, ping, deadline] {
      auto did_contact = sendPingAndWaitForAck(addr, ping, deadline);
      if (!did_contact) {
        log(fmt::format("[ERR] membership: Failed fallback ping: {}", did_contact.error().text()));
        // Report no contact so the probe never waits in vain.
        fallback_ch->TryPush(false);
      } else {
        fallback_ch->TryPush(*did_contact);
      }
    });
  }

  // Wait for an ack from any of the paths; an incomplete one arrives at the
  // end of the probe interval at the latest.
  if (auto msg = waitOn(*ack_ch, deadline + std::chrono::milliseconds(100))) {
    if (msg->Complete) return;
  }

  // If the fallback made contact, only a warning is logged and the member is not suspected.
  if (fallback_ch) {
    // The fallback's dial and read are bounded by the probe deadline; allow a
    // little more for the report itself.
    if (auto contact = waitOn(*fallback_ch, deadline + std::chrono::seconds(1));
        contact && *contact) {
      log(fmt::format(
          "[WARN] membership: Was able to connect to {} but other probes failed, network may be "
          "misconfigured",
          node.node.Name));
      return;
    }
  }
  if (hasShutdown()) return;

  // Example: 3 peers asked to nack with 1 nack received gives +2; with 3 or more received it gives
  // 0. When no peer was asked, the delta is +1.
  if (expected_nacks > 0) {
    // Counts the nacks still queued; the channel holds at most IndirectChecks + 1.
    const int nacks = static_cast<int>(nack_ch->size());
    awareness_delta = expected_nacks > nacks ? expected_nacks - nacks : 0;
  } else {
    awareness_delta = 1;
  }

  log(fmt::format("[INFO] membership: Suspect {} has failed, no acks received", node.node.Name));
  // Uses the incarnation copied when the probe began.
  suspectNode(
      Suspect{.Incarnation = node.Incarnation, .Node = node.node.Name, .From = config_.Name});
}

// A one-off UDP ping with no indirect or TCP checks. It returns the time from sending to the ack's
// timestamp. No nack channel is registered.
Result<nanoseconds> Membership::Ping(const std::string& node, const std::string& addr) {
  if (hasShutdown()) return Fail(ErrShutDown);
  const std::uint32_t seq_no = nextSeqNo();
  const struct Ping ping { .SeqNo = seq_no, .Node = node };
  auto ack_ch = std::make_shared<Chan<AckMessage>>(config_.IndirectChecks + 1);
  if (!setProbeChannels(seq_no, ack_ch, nullptr, config_.ProbeInterval)) {
    return Fail(Error("too many pending probes"));
  }
  const TimePoint sent = Clock::now();
  if (auto st = network_->encodeAndSendMsg(addr, MessageType::pingMsg, ping); !st) {
    return Fail(st.error());
  }
  // Both an incomplete ack from the timer and a timeout from waitOn give a failure.
  if (auto msg = waitOn(*ack_ch, sent + config_.ProbeTimeout); msg && msg->Complete) {
    return msg->Timestamp - sent;
  }
  log(fmt::format("[DEBUG] membership: Failed UDP ping: {} (timeout reached)", node));
  return Fail(Errorf("No response from node {}", node));
}

// Registers the ack callback and, if given, the nack callback under seq_no. When timeout expires,
// the timer removes the entry and pushes an incomplete ack so waiters wake. It returns false when
// kMaxAckHandlers entries are pending.
bool Membership::setProbeChannels(std::uint32_t seq_no,
                                  const std::shared_ptr<Chan<AckMessage>>& ack_ch,
                                  const std::shared_ptr<Chan<bool>>& nack_ch, nanoseconds timeout) {
  AckFn ack_fn = [ack_ch](std::string_view payload, TimePoint timestamp) {
    ack_ch->TryPush(
        AckMessage{.Complete = true, .Payload = std::string(payload), .Timestamp = timestamp});
  };
  NackFn nack_fn;
  if (nack_ch) nack_fn = [nack_ch] { nack_ch->TryPush(true); };
  std::lock_guard lock(ack_mu_);
  if (ack_handlers_.size() >= kMaxAckHandlers) return false;
  // operator[] creates the entry, or replaces one with the same sequence number.
  AckHandler& h = ack_handlers_[seq_no];
  h.ack_fn = std::move(ack_fn);
  h.nack_fn = std::move(nack_fn);
  h.timer = afterFunc(timeout, [this, seq_no, ack_ch] {
    {
      std::lock_guard inner(ack_mu_);
      ack_handlers_.erase(seq_no);
    }
    ack_ch->TryPush(AckMessage{.Complete = false, .Payload = {}, .Timestamp = Clock::now()});
  });
  return true;
}

// Like setProbeChannels but with a bare callback and no nack; on expiry the entry is removed and
// nothing is signalled.
bool Membership::setAckHandler(std::uint32_t seq_no, AckFn ack_fn, nanoseconds timeout) {
  std::lock_guard lock(ack_mu_);
  if (ack_handlers_.size() >= kMaxAckHandlers) return false;
  AckHandler& h = ack_handlers_[seq_no];
  h.ack_fn = std::move(ack_fn);
  h.timer = afterFunc(timeout, [this, seq_no] {
    std::lock_guard inner(ack_mu_);
    ack_handlers_.erase(seq_no);
  });
  return true;
}

// Under ack_mu_, stops the timer and removes the entry, so each sequence number fires at most
// once. The callback runs after the lock is released, so it may send or register handlers. Unknown
// or expired numbers are ignored, and a missing payload is passed as empty.
void Membership::invokeAckHandler(const AckResp& ack, TimePoint timestamp) {
  AckFn fn;
  {
    std::lock_guard lock(ack_mu_);
    auto it = ack_handlers_.find(ack.SeqNo);
    if (it == ack_handlers_.end()) return;
    it->second.timer.Stop();
    fn = std::move(it->second.ack_fn);
    ack_handlers_.erase(it);
  }
  if (fn) fn(ack.Payload.value_or(""), timestamp);
}

// The entry stays in place, so a later ack can still complete the probe; the nack callback is
// copied, not moved, for that reason.
void Membership::invokeNackHandler(const NackResp& nack) {
  NackFn fn;
  {
    std::lock_guard lock(ack_mu_);
    auto it = ack_handlers_.find(nack.SeqNo);
    if (it == ack_handlers_.end()) return;
    fn = it->second.nack_fn;
  }
  if (fn) fn();
}

// Decides by the prefix of the error text alone.
bool failedRemote(const Error& err) {
  const std::string& t = err.text();
  return t.starts_with("dial tcp") || t.starts_with("read tcp") || t.starts_with("write tcp");
}

// The stream is recorded before the shutdown check, so an aborted stream is still in conns_ for
// untrackConn to remove.
void Membership::trackConn(Conn* conn) {
  std::lock_guard lock(conns_mu_);
  conns_.push_back(conn);
  // A stream opened while shutting down is cut off at once.
  if (hasShutdown()) conn->Abort();
}

void Membership::untrackConn(Conn* conn) {
  std::lock_guard lock(conns_mu_);
  std::erase(conns_, conn);
}

// A linear scan that compares the host:port text of each member.
bool Membership::isKnownAddress(const std::string& addr) {
  std::shared_lock lock(node_mu_);
  for (const auto& s : nodes_) {
    if (s->node.Address() == addr) return true;
  }
  return false;
}

void Membership::handlePing(std::string_view body, const std::string& from) {
  auto p = decode<struct Ping>(body);
  if (!p) {
    log(fmt::format("[ERR] membership: Failed to decode ping request: {} {}", p.error().text(),
                    LogAddress(from)));
    return;
  }
  // An empty Node accepts the ping for any member name.
  if (!p->Node.empty() && p->Node != config_.Name) {
    log(fmt::format("[WARN] membership: Got ping for unexpected node '{}' {}", p->Node,
                    LogAddress(from)));
    return;
  }
  AckResp ack{.SeqNo = p->SeqNo, .Payload = std::nullopt};
  if (config_.Ping) ack.Payload = config_.Ping->AckPayload();
  // Broadcasts ride only on acks to known members, so an unknown sender
  // cannot use us to reflect traffic elsewhere.
  Status st = isKnownAddress(from) ? network_->encodeAndSendMsg(from, MessageType::ackRespMsg, ack)
                                   : network_->rawSendMsgPacket(
                                         from, std::nullopt, encode(MessageType::ackRespMsg, ack));
  if (!st) {
    log(fmt::format("[ERR] membership: Failed to send ack: {} {}", st.error().text(),
                    LogAddress(from)));
  }
}

// Relays a ping for a peer under a fresh local sequence number. When the local ack arrives, it
// forwards an ack under the requester's number. If the requester asked for nacks, it sends a nack
// after ProbeTimeout when no ack has come.
void Membership::handleIndirectPing(std::string_view body, const std::string& from) {
  auto ind = decode<IndirectPingReq>(body);
  if (!ind) {
    log(fmt::format("[ERR] membership: Failed to decode indirect ping request: {} {}",
                    ind.error().text(), LogAddress(from)));
    return;
  }
  // Port 0, or protocol version below 2, means the target is taken to use this member's BindPort.
  if (config_.ProtocolVersion < 2 || ind->Port == 0) {
    ind->Port = static_cast<std::uint16_t>(config_.BindPort);
  }
  // Relay only pings about members we know at that address: otherwise
  // anyone could use this member to send probes anywhere.
  {
    std::shared_lock lock(node_mu_);
    auto it = node_map_.find(ind->Node);
    if (it == node_map_.end() || it->second->node.Addr != ind->Target ||
        it->second->node.Port != ind->Port) {
      log(fmt::format("[WARN] membership: Ignoring indirect ping for unknown member '{}' {}",
                      ind->Node, LogAddress(from)));
      return;
    }
  }

  const std::uint32_t local_seq = nextSeqNo();
  const struct Ping ping { .SeqNo = local_seq, .Node = ind->Node };
  // Shared by the ack callback and the nack timer, which may run on different threads.
  auto acked = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t remote_seq = ind->SeqNo;
  AckFn fn = [this, acked, from, remote_seq](std::string_view, TimePoint) {
    acked->store(true);
    AckResp ack{.SeqNo = remote_seq, .Payload = std::nullopt};
    if (auto st = network_->encodeAndSendMsg(from, MessageType::ackRespMsg, ack); !st) {
      log(fmt::format("[ERR] membership: Failed to forward ack: {} {}", st.error().text(),
                      LogAddress(from)));
    }
  };
  // When the handler table is full, nothing is sent, so no ack or nack will follow.
  if (!setAckHandler(local_seq, std::move(fn), config_.ProbeTimeout)) {
    log(fmt::format("[WARN] membership: Too many pending probes, dropping indirect ping {}",
                    LogAddress(from)));
    return;
  }
  const std::string target = JoinHostPort(IPString(ind->Target), ind->Port);
  if (auto st = network_->encodeAndSendMsg(target, MessageType::pingMsg, ping); !st) {
    log(fmt::format("[ERR] membership: Failed to send indirect ping: {} {}", st.error().text(),
                    LogAddress(from)));
  }
  if (ind->Nack) {
    // One timer per relayed ping, not a waiting task.
    afterFunc(config_.ProbeTimeout, [this, acked, from, remote_seq] {
      // The nack goes out only when no ack was forwarded within ProbeTimeout.
      if (acked->load()) return;
      NackResp nack{.SeqNo = remote_seq};
      if (auto st = network_->encodeAndSendMsg(from, MessageType::nackRespMsg, nack); !st) {
        log(fmt::format("[ERR] membership: Failed to send nack: {} {}", st.error().text(),
                        LogAddress(from)));
      }
    });
  }
}

void Membership::handleAck(std::string_view body, const std::string& from, TimePoint timestamp) {
  auto ack = decode<AckResp>(body);
  if (!ack) {
    log(fmt::format("[ERR] membership: Failed to decode ack response: {} {}", ack.error().text(),
                    LogAddress(from)));
    return;
  }
  invokeAckHandler(*ack, timestamp);
}

void Membership::handleNack(std::string_view body, const std::string& from) {
  auto nack = decode<NackResp>(body);
  if (!nack) {
    log(fmt::format("[ERR] membership: Failed to decode nack response: {} {}", nack.error().text(),
                    LogAddress(from)));
    return;
  }
  invokeNackHandler(*nack);
}

// Returns false without an error when the deadline has already passed or the dial fails. It
// returns an error when sending or reading fails, when the reply is not an ack, or when the
// sequence number differs. It returns true only for the matching ack.
Result<bool> Membership::sendPingAndWaitForAck(const std::string& addr, const struct Ping& ping,
                                               TimePoint deadline) {
  const nanoseconds left = deadline - Clock::now();
  if (left <= nanoseconds::zero()) return false;
  auto conn = transport_->DialTimeout(addr, left);
  if (!conn) return false;  // no contact, and no error
  TrackedConn tracked(*this, **conn);
  (*conn)->SetDeadline(deadline);
  if (auto st = network_->rawSendMsgStream(**conn, encode(MessageType::pingMsg, ping)); !st) {
    return Fail(st.error());
  }
  auto msg = network_->readStream(**conn);
  if (!msg) return Fail(msg.error());
  if (msg->type != MessageType::ackRespMsg) {
    return Fail(Errorf("Unexpected msgType ({}) from ping {}", static_cast<int>(msg->type),
                       LogAddress((*conn)->RemoteAddr())));
  }
  auto ack = msg->reader.Decode<AckResp>();
  if (!ack) return Fail(ack.error());
  if (ack->SeqNo != ping.SeqNo) {
    return Fail(
        Errorf("Sequence number from ack ({}) doesn't match ping ({})", ack->SeqNo, ping.SeqNo));
  }
  return true;
}

}  // namespace brontel::membership
