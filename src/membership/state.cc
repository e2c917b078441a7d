// The member table: applying alive, suspect and dead records, refuting
// accusations against this member, merging received state and removing
// long-dead members.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "membership/memberlist.h"

namespace brontel::membership {

namespace {

// Absent bytes print as "[]"; present but empty bytes print as an empty string. Otherwise each
// byte prints as two lowercase hex digits.
std::string hexBytes(const OptBytes& b) {
  std::string out;
  if (!b) return "[]";
  for (const unsigned char c : *b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// Maps an empty metadata string to an absent value, so logs and outgoing alive messages show "no
// metadata" rather than zero bytes.
OptBytes optMeta(const std::string& meta) {
  if (meta.empty()) return std::nullopt;
  return meta;
}

}  // namespace

std::string Node::Address() const { return JoinHostPort(IPString(Addr), Port); }

std::string Node::Vsn() const {
  return std::string{static_cast<char>(PMin), static_cast<char>(PMax), static_cast<char>(PCur),
                     static_cast<char>(DMin), static_cast<char>(DMax), static_cast<char>(DCur)};
}

// Extra bytes after the sixth are ignored. This order must match Vsn() so that a round trip
// restores every field.
void Node::SetVsn(const OptBytes& vsn) {
  if (!vsn || vsn->size() < 6) return;
  const auto* v = reinterpret_cast<const std::uint8_t*>(vsn->data());
  PMin = v[0];
  PMax = v[1];
  PCur = v[2];
  DMin = v[3];
  DMax = v[4];
  DCur = v[5];
}

void Membership::handleAlive(std::string_view body, const std::string& from) {
  auto a = decode<Alive>(body);
  if (!a) {
    log(fmt::format("[ERR] membership: Failed to decode alive message: {} {}", a.error().text(),
                    LogAddress(from)));
    return;
  }
  // Senders below protocol version 2, or a port of 0, fall back to this instance's own bind port.
  if (config_.ProtocolVersion < 2 || a->Port == 0) {
    a->Port = static_cast<std::uint16_t>(config_.BindPort);
  }
  aliveNode(*a, nullptr, false);
}

void Membership::handleSuspect(std::string_view body, const std::string& from) {
  auto s = decode<Suspect>(body);
  if (!s) {
    log(fmt::format("[ERR] membership: Failed to decode suspect message: {} {}", s.error().text(),
                    LogAddress(from)));
    return;
  }
  suspectNode(*s);
}

void Membership::handleDead(std::string_view body, const std::string& from) {
  auto d = decode<Dead>(body);
  if (!d) {
    log(fmt::format("[ERR] membership: Failed to decode dead message: {} {}", d.error().text(),
                    LogAddress(from)));
    return;
  }
  deadNode(*d);
}

// Applies an alive claim under node_mu_. It may create the entry, change its address, refute a
// claim about this member, or broadcast and record the claim, then reports join or update events.
// `notify` goes to the broadcast, and `bootstrap` lets this member's own first alive message be
// applied instead of refuted.
void Membership::aliveNode(const Alive& a, const NotifyCh& notify, bool bootstrap) {
  std::unique_lock lock(node_mu_);
  auto it = node_map_.find(a.Node);
  std::shared_ptr<NodeState> state = it != node_map_.end() ? it->second : nullptr;
  const bool is_me = a.Node == config_.Name;

  // Once this member has left, claims about itself are not refuted, so it does not bring itself
  // back.
  if (hasLeft() && is_me) return;

  const std::size_t vsn_len = a.Vsn ? a.Vsn->size() : 0;
  // The protocol range is checked only when at least three version bytes are present; shorter or
  // missing Vsn skips it. For example, bytes 3, 2, … are rejected because pmin > pmax.
  if (vsn_len >= 3) {
    const auto* v = reinterpret_cast<const std::uint8_t*>(a.Vsn->data());
    const std::uint8_t pmin = v[0], pmax = v[1], pcur = v[2];
    if (pmin == 0 || pmax == 0 || pmin > pmax) {
      log(fmt::format(
          "[WARN] membership: Ignoring an alive message for '{}' ({}:{}) because protocol "
          "version(s) are wrong: {} <= {} <= {} should be >0",
          a.Node, IPString(a.Addr), a.Port, pmin, pcur, pmax));
      return;
    }
  }

  if (config_.Alive) {
    // With an Alive delegate, all six version bytes are required so that the delegate sees a
    // complete Node; the delegate can veto the message.
    if (vsn_len < 6) {
      log(fmt::format(
          "[WARN] membership: ignoring alive message for '{}' ({}:{}) because Vsn is not present",
          a.Node, IPString(a.Addr), a.Port));
      return;
    }
    Node n{.Name = a.Node, .Addr = a.Addr, .Port = a.Port, .Meta = a.Meta.value_or("")};
    n.SetVsn(a.Vsn);
    if (auto st = config_.Alive->NotifyAlive(n); !st) {
      log(fmt::format("[WARN] membership: ignoring alive message for '{}': {}", a.Node,
                      st.error().text()));
      return;
    }
  }

  bool updates_node = false;
  if (state) {
    if (state->node.Addr != a.Addr || state->node.Port != a.Port) {
      // A new address for a known name is accepted only when DeadNodeReclaimTime is positive, the
      // member is dead, and it has been dead longer than that time. Otherwise the conflict is
      // logged and reported, and the message is dropped.
      const bool can_reclaim = config_.DeadNodeReclaimTime > std::chrono::nanoseconds::zero() &&
                               state->State == NodeStateType::stateDead &&
                               Clock::now() - state->StateChange > config_.DeadNodeReclaimTime;
      if (!can_reclaim) {
        log(fmt::format(
            "[ERR] membership: Conflicting address for {}. Mine: {}:{} Theirs: {}:{} Old state: {}",
            state->node.Name, IPString(state->node.Addr), state->node.Port, IPString(a.Addr),
            a.Port, static_cast<int>(state->State)));
        if (config_.Conflict) {
          Node other{.Name = a.Node, .Addr = a.Addr, .Port = a.Port, .Meta = a.Meta.value_or("")};
          config_.Conflict->NotifyConflict(state->node, other);
        }
        return;
      }
      log(fmt::format("[INFO] membership: Updating address for failed node {} from {}:{} to {}:{}",
                      state->node.Name, IPString(state->node.Addr), state->node.Port,
                      IPString(a.Addr), a.Port));
      updates_node = true;
    }
  } else {
    // Unknown names are refused once the table holds MaxMembers entries.
    if (nodes_.size() >= config_.MaxMembers) {
      log(fmt::format(
          "[WARN] membership: Ignoring an alive message for '{}': the member table is full ({})",
          a.Node, nodes_.size()));
      return;
    }
    state = std::make_shared<NodeState>();
    state->node = Node{.Name = a.Node, .Addr = a.Addr, .Port = a.Port, .Meta = a.Meta.value_or("")};
    state->node.SetVsn(a.Vsn);
    // A new entry starts dead with incarnation 0. That way the incarnation check below applies as
    // usual, and a successful apply reports a join.
    state->State = NodeStateType::stateDead;
    node_map_[a.Node] = state;
    const std::size_t n = nodes_.size();
    nodes_.push_back(state);
    // The new entry at index n swaps places with the one at randomOffset(n), so newcomers do not
    // always sit at the end of nodes_.
    if (n > 0) {
      const std::size_t offset = randomOffset(n);
      std::swap(nodes_[offset], nodes_[n]);
    }
    num_nodes_.fetch_add(1);
  }

  // For other members an equal incarnation is stale unless the address is being reclaimed. For
  // this member an equal incarnation still goes on to the refutation check.
  if (a.Incarnation <= state->Incarnation && !is_me && !updates_node) return;
  if (a.Incarnation < state->Incarnation && is_me) return;

  // An accepted alive claim ends any running suspicion of the member.
  node_timers_.erase(a.Node);
  const NodeStateType old_state = state->State;
  const std::string old_meta = state->node.Meta;

  if (!bootstrap && is_me) {
    const std::string own_vsn = state->node.Vsn();
    // An exact echo of this member's current incarnation, metadata and six version bytes is not an
    // accusation, so nothing is refuted.
    const bool same = a.Incarnation == state->Incarnation &&
                      a.Meta.value_or("") == state->node.Meta && a.Vsn && *a.Vsn == own_vsn;
    if (same) return;
    refute(*state, a.Incarnation);
    log(fmt::format(
        "[WARN] membership: Refuting an alive message for '{}' ({}:{}) meta:({} VS {}), vsn:({} "
        "VS {})",
        a.Node, IPString(a.Addr), a.Port, hexBytes(a.Meta), hexBytes(optMeta(state->node.Meta)),
        hexBytes(a.Vsn), hexBytes(own_vsn)));
  } else {
    // The claim is broadcast before the entry changes, and `notify` goes with the broadcast.
    encodeBroadcastNotify(a.Node, MessageType::aliveMsg, a, notify);
    state->node.SetVsn(a.Vsn);
    state->Incarnation = a.Incarnation;
    state->node.Meta = a.Meta.value_or("");
    state->node.Addr = a.Addr;
    state->node.Port = a.Port;
    // StateChange moves only on a real transition. That keeps the suspicion callback's time check
    // and resetNodes' dead-time check meaningful.
    if (state->State != NodeStateType::stateAlive) {
      state->State = NodeStateType::stateAlive;
      state->StateChange = Clock::now();
    }
  }

  if (config_.Events) {
    // A member that was dead, including one just created, produces a join; otherwise only a
    // metadata change produces an update.
    if (old_state == NodeStateType::stateDead) {
      config_.Events->NotifyJoin(state->node);
    } else if (old_meta != state->node.Meta) {
      config_.Events->NotifyUpdate(state->node);
    }
  }
}

void Membership::suspectNode(const Suspect& s) {
  std::unique_lock lock(node_mu_);
  auto it = node_map_.find(s.Node);
  if (it == node_map_.end()) return;
  NodeState& state = *it->second;
  // Older incarnations are ignored; an equal one may still start a suspicion.
  if (s.Incarnation < state.Incarnation) return;

  // While a suspicion is already running, a suspect message only counts as a confirmation. It is
  // rebroadcast only when Confirm returns true.
  if (auto timer = node_timers_.find(s.Node); timer != node_timers_.end()) {
    if (timer->second->Confirm(s.From)) {
      encodeAndBroadcast(s.Node, MessageType::suspectMsg, s);
    }
    return;
  }

  // Suspect and dead members are not suspected again; only alive members enter this path.
  if (state.State != NodeStateType::stateAlive) return;

  if (state.node.Name == config_.Name) {
    refute(state, s.Incarnation);
    log(fmt::format("[WARN] membership: Refuting a suspect message (from: {})", s.From));
    return;
  }
  encodeAndBroadcast(s.Node, MessageType::suspectMsg, s);
  state.Incarnation = s.Incarnation;
  state.State = NodeStateType::stateSuspect;
  const TimePoint change_time = Clock::now();
  state.StateChange = change_time;

  const int n = estNumNodes();
  // k is the number of confirmations asked for, dropped to 0 in small clusters. With SuspicionMult
  // 4 and 3 estimated nodes, k starts at 2, but 3 - 2 = 1 < 2, so k = 0.
  int k = config_.SuspicionMult - 2;
  if (n - 2 < k) k = 0;
  const auto min = suspicionTimeout(config_.SuspicionMult, n, config_.ProbeInterval);
  // The longest timeout is SuspicionMaxTimeoutMult times the shortest one.
  const auto max = static_cast<std::int64_t>(config_.SuspicionMaxTimeoutMult) * min;
  const std::string name = s.Node;
  auto gate = gate_;
  auto fn = [this, gate, name, k, change_time](int num_confirmations) {
    if (!gate->Enter()) return;
    if (!hasShutdown()) {
      std::unique_lock inner(node_mu_);
      auto found = node_map_.find(name);
      // The member is declared dead only if it is still suspect with this very StateChange. A
      // refute followed by a new suspicion changes StateChange, so a leftover timer callback does
      // nothing.
      if (found != node_map_.end() && found->second->State == NodeStateType::stateSuspect &&
          found->second->StateChange == change_time) {
        (void)k;  // membership.degraded.timeout when k > 0 and fewer confirmations
        log(
            fmt::format("[INFO] membership: Marking {} as failed, suspect timeout reached ({} peer "
                        "confirmations)",
                        name, num_confirmations));
        // deadNodeLocked is used because node_mu_ is already held here, and this member is named
        // as the sender.
        deadNodeLocked(
            Dead{.Incarnation = found->second->Incarnation, .Node = name, .From = config_.Name});
      }
    }
    gate->Leave();
  };
  node_timers_[s.Node] = newSuspicion(s.From, k, min, max, std::move(fn), timers_, executor_);
}

void Membership::deadNode(const Dead& d) {
  std::unique_lock lock(node_mu_);
  deadNodeLocked(d);
}

// Requires node_mu_ to be held by the caller. It clears any suspicion timer even when the member
// is already dead, as long as the incarnation is not older.
void Membership::deadNodeLocked(const Dead& d) {
  auto it = node_map_.find(d.Node);
  if (it == node_map_.end()) return;
  NodeState& state = *it->second;
  if (d.Incarnation < state.Incarnation) return;

  node_timers_.erase(d.Node);

  if (state.DeadOrLeft()) return;

  if (state.node.Name == config_.Name) {
    // A dead claim about this member is refuted unless it has left. After leaving, the claim is
    // broadcast with leave_broadcast_ as its notify, and this member is marked dead locally.
    if (!hasLeft()) {
      refute(state, d.Incarnation);
      log(fmt::format("[WARN] membership: Refuting a dead message (from: {})", d.From));
      return;
    }
    encodeBroadcastNotify(d.Node, MessageType::deadMsg, d, leave_broadcast_);
  } else {
    encodeAndBroadcast(d.Node, MessageType::deadMsg, d);
  }

  state.Incarnation = d.Incarnation;
  state.State = NodeStateType::stateDead;
  state.StateChange = Clock::now();
  if (config_.Events) config_.Events->NotifyLeave(state.node);
}

void Membership::refute(NodeState& me, std::uint32_t accused_inc) {
  // An accusation far ahead of the own counter is either forged or stale
  // garbage; following it would wrap the 32-bit incarnation.
  const std::uint64_t current = incarnation_.load();
  // The sum is computed in 64 bits, so current + kMaxIncarnationJump cannot wrap. An accusation at
  // UINT32_MAX is refused as well, because no higher incarnation exists.
  if (static_cast<std::uint64_t>(accused_inc) > current + kMaxIncarnationJump ||
      accused_inc == UINT32_MAX) {
    log(fmt::format(
        "[WARN] membership: Ignoring an accusation with incarnation {} far above the own {}",
        accused_inc, current));
    return;
  }
  std::uint32_t inc = nextIncarnation();
  // The new incarnation must exceed the accused one. For example, with inc 5 and accused_inc 7,
  // skipIncarnation is asked for 7 - 5 + 1 = 3 more.
  if (accused_inc >= inc) inc = skipIncarnation(accused_inc - inc + 1);
  me.Incarnation = inc;
  awareness_.ApplyDelta(1);

  Alive a{.Incarnation = inc,
          .Node = me.node.Name,
          .Addr = me.node.Addr,
          .Port = me.node.Port,
          .Meta = optMeta(me.node.Meta),
          .Vsn = me.node.Vsn()};
  encodeAndBroadcast(IPString(me.node.Addr), MessageType::aliveMsg, a);
}

void Membership::mergeState(const std::vector<PushNodeState>& remote) {
  for (const auto& r : remote) {
    // States other than alive, suspect and dead are skipped, and each record goes through the same
    // checks as a gossiped message.
    switch (r.State) {
      case NodeStateType::stateAlive:
        aliveNode(Alive{.Incarnation = r.Incarnation,
                        .Node = r.Name,
                        .Addr = r.Addr,
                        .Port = r.Port,
                        .Meta = r.Meta,
                        .Vsn = r.Vsn},
                  nullptr, false);
        break;
      case NodeStateType::stateSuspect:
      case NodeStateType::stateDead:
        // A member reported dead elsewhere is only suspected here, so it gets
        // the chance to refute.
        suspectNode(Suspect{.Incarnation = r.Incarnation, .Node = r.Name, .From = config_.Name});
        break;
      default:
        break;
    }
  }
}

void Membership::resetNodes() {
  std::unique_lock lock(node_mu_);
  const TimePoint now = Clock::now();
  auto gone = [&](const NodeState& s) {
    return s.State == NodeStateType::stateDead && now - s.StateChange > config_.GossipToTheDeadTime;
  };
  // Move the long-dead members to the end, then cut them off.
  std::size_t end = nodes_.size();
  // A removed entry swaps with the last kept one and i stays put, so the entry swapped in is
  // checked too. For example, with [dead-old, alive, dead-old], end becomes 1 and only the alive
  // entry stays.
  for (std::size_t i = 0; i < end;) {
    if (gone(*nodes_[i])) {
      --end;
      std::swap(nodes_[i], nodes_[end]);
    } else {
      ++i;
    }
  }
  // Entries past `end` also leave node_map_ and node_timers_, so no lookup or timer still refers
  // to them.
  for (std::size_t i = end; i < nodes_.size(); ++i) {
    node_map_.erase(nodes_[i]->node.Name);
    node_timers_.erase(nodes_[i]->node.Name);
  }
  nodes_.resize(end);
  num_nodes_.store(static_cast<int>(nodes_.size()));
  // The swaps above disturbed the order anyway, so the remaining members are reshuffled and the
  // count is updated to match.
  shuffleNodes(nodes_);
}

}  // namespace brontel::membership
