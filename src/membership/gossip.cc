// Gossip passes, full state exchange and the random choice of members.

#include "membership/gossip.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "membership/envelope.h"

namespace brontel::membership {

namespace {

// The process-wide generator, seeded once from the system's cryptographic
// random source.
std::mt19937_64& rng(std::unique_lock<std::mutex>&) {
  // The lambda runs only on the first call, under rng_mu, because randomU64 holds that lock when
  // it calls rng. If RAND_bytes fails, std::random_device supplies the seed instead.
  static std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  return gen;
}
std::mutex rng_mu;

// Every draw goes through rng_mu, because std::mt19937_64 must not be advanced from two threads at
// once.
std::uint64_t randomU64() {
  std::unique_lock lock(rng_mu);
  return rng(lock)();
}

}  // namespace

// Only the low 32 bits of a draw are used. For n = 7 the result is one of 0 to 6. With n = 0 the
// result is 0 and no division takes place.
std::uint64_t randomOffset(std::uint64_t n) {
  if (n == 0) return 0;
  return static_cast<std::uint32_t>(randomU64()) % n;
}

// Samples with replacement and skips excluded members and repeats. It stops after k picks or after
// 3 * n draws, so it can return fewer than k even when enough members qualify. For example, n = 10
// allows at most 30 draws. An empty table runs no draws. The states are returned by value, so they
// stay usable after node_mu_ is released.
std::vector<NodeState> kRandomNodes(int k, const std::vector<std::shared_ptr<NodeState>>& nodes,
                                    const std::function<bool(const NodeState&)>& exclude) {
  const std::size_t n = nodes.size();
  std::vector<NodeState> out;
  std::vector<const NodeState*> picked;
  for (std::size_t i = 0; i < 3 * n && static_cast<int>(out.size()) < k; ++i) {
    const NodeState* s = nodes[randomOffset(n)].get();
    // A null exclude lets every member through.
    if (exclude && exclude(*s)) continue;
    // Repeats are found by pointer identity with a linear scan over the members already picked.
    if (std::find(picked.begin(), picked.end(), s) != picked.end()) continue;
    picked.push_back(s);
    out.push_back(*s);
  }
  return out;
}

// Fisher–Yates from the back: slot i-1 swaps with an index drawn from [0, i), so every order can
// come out.
void shuffleNodes(std::vector<std::shared_ptr<NodeState>>& nodes) {
  for (std::size_t i = nodes.size(); i > 1; --i) {
    const std::size_t j = randomU64() % i;
    std::swap(nodes[i - 1], nodes[j]);
  }
}

// The multiplier is ceil(log2 n - log2 threshold) + 1. With a threshold of 32 and 30s: n = 33
// gives ceil(0.04) + 1 = 2, so 60s; n = 64 gives 1 + 1 = 2, so 60s; n = 65 gives 2 + 1 = 3, so
// 90s. The fraction is rounded up before the interval is multiplied.
std::chrono::nanoseconds pushPullScale(std::chrono::nanoseconds interval, int n) {
  if (n <= pushPullScaleThreshold) return interval;
  const double mult = std::ceil(std::log2(static_cast<double>(n)) -
                                std::log2(static_cast<double>(pushPullScaleThreshold))) +
                      1.0;
  return interval * static_cast<int>(mult);
}

// Internal broadcasts go first; the delegate's messages only get the space left over. Each
// delegate message is prefixed with the userMsg type byte, so the delegate is charged
// userMsgOverhead on top of the per-message overhead.
std::vector<std::string> Membership::getBroadcasts(std::size_t overhead, std::size_t limit) {
  std::vector<std::string> out =
      broadcasts_.GetBroadcasts(static_cast<int>(overhead), static_cast<int>(limit));
  if (config_.Delegate) {
    std::size_t used = 0;
    for (const auto& m : out) used += overhead + m.size();
    // used < limit is tested first so that limit - used cannot wrap around as unsigned. Example:
    // limit 1400, used 1390, overhead 2, userMsgOverhead 1; then 10 > 3, and the delegate may fill
    // 10 bytes.
    if (used < limit && limit - used > overhead + userMsgOverhead) {
      for (auto& m : config_.Delegate->GetBroadcasts(overhead + userMsgOverhead, limit - used)) {
        std::string msg(1, static_cast<char>(MessageType::userMsg));
        msg += m;
        out.push_back(std::move(msg));
      }
    }
  }
  return out;
}

std::optional<std::uint8_t> Membership::memberProtocolMax(const std::string& name) {
  std::shared_lock lock(node_mu_);
  auto it = node_map_.find(name);
  if (it == node_map_.end()) return std::nullopt;
  return it->second->node.PMax;
}

// Targets are chosen under the read lock and sent to after it is released. This member is skipped.
// Alive and suspect members qualify. Dead members qualify only until GossipToTheDeadTime has
// passed since their state changed. Every other state is excluded.
void Membership::gossip() {
  std::vector<NodeState> targets;
  {
    std::shared_lock lock(node_mu_);
    const TimePoint now = Clock::now();
    targets = kRandomNodes(config_.GossipNodes, nodes_, [&](const NodeState& s) {
      if (s.node.Name == config_.Name) return true;
      switch (s.State) {
        case NodeStateType::stateAlive:
        case NodeStateType::stateSuspect:
          return false;
        case NodeStateType::stateDead:
          return now - s.StateChange > config_.GossipToTheDeadTime;
        default:
          return true;
      }
    });
  }
  // The space for broadcasts is the UDP buffer minus the compound header, minus the encryption
  // overhead when encryption is on.
  std::size_t bytes_avail = config_.UDPBufferSize - compoundHeaderOverhead;
  if (network_->encryptionEnabled()) {
    bytes_avail -= encryptOverhead(network_->encryptionVersion());
  }
  for (const auto& target : targets) {
    // Each target takes a fresh batch from the queue, so different targets can receive different
    // messages. Once the queue and the delegate have nothing left, the remaining targets are
    // skipped.
    auto msgs = getBroadcasts(compoundOverhead, bytes_avail);
    if (msgs.empty()) return;
    const std::string addr = target.node.Address();
    // A single message goes out bare; two or more are wrapped in a compound message. That is why
    // compoundOverhead is charged per message.
    std::string packet = msgs.size() == 1 ? std::move(msgs[0]) : makeCompoundMessage(msgs);
    // A failed send is only logged, and the loop moves on to the next target.
    if (auto st = network_->rawSendMsgPacket(addr, target.node.PMax, std::move(packet)); !st) {
      log(fmt::format("[ERR] membership: Failed to send gossip to {}: {}", addr,
                      st.error().text()));
    }
  }
}

void Membership::pushPull() {
  std::vector<NodeState> targets;
  {
    std::shared_lock lock(node_mu_);
    // Exactly one peer is wanted, and it must be alive and not this member. With no such peer the
    // round does nothing.
    targets = kRandomNodes(1, nodes_, [&](const NodeState& s) {
      return s.node.Name == config_.Name || s.State != NodeStateType::stateAlive;
    });
  }
  if (targets.empty()) return;
  const NodeState& node = targets[0];
  if (auto st = pushPullNode(node.node.Address(), false); !st) {
    log(fmt::format("[ERR] membership: Push/Pull with {} failed: {}", node.node.Name,
                    st.error().text()));
  }
}

// The periodic push/pull calls this with join false, and Join calls it with true.
Status Membership::pushPullNode(const std::string& addr, bool join) {
  auto remote = sendAndReceiveState(addr, join);
  if (!remote) return Fail(remote.error());
  // The merge follows this side's join flag, not the one the peer echoed.
  remote->join = join;
  return mergeRemoteState(*remote);
}

// Dials with TCPTimeout, sends the local state, then reads a single reply. An errMsg reply becomes
// an error carrying the remote text. Any type other than pushPullMsg is rejected, and only a
// pushPullMsg is decoded into a RemoteState.
Result<RemoteState> Membership::sendAndReceiveState(const std::string& addr, bool join) {
  auto conn = transport_->DialTimeout(addr, config_.TCPTimeout);
  if (!conn) return Fail(conn.error());
  log(fmt::format("[DEBUG] membership: Initiating push/pull sync with: {}", addr));
  TrackedConn tracked(*this, **conn);

  if (auto st = sendLocalState(**conn, join); !st) return Fail(st.error());

  (*conn)->SetDeadline(Clock::now() + config_.TCPTimeout);
  auto msg = network_->readStream(**conn);
  if (!msg) return Fail(msg.error());
  if (msg->type == MessageType::errMsg) {
    auto resp = msg->reader.Decode<ErrResp>();
    if (!resp) return Fail(resp.error());
    return Fail(Errorf("remote error: {}", resp->Error));
  }
  if (msg->type != MessageType::pushPullMsg) {
    return Fail(Errorf("received invalid msgType ({}), expected pushPullMsg ({}) {}",
                       static_cast<int>(msg->type), static_cast<int>(MessageType::pushPullMsg),
                       LogAddress((*conn)->RemoteAddr())));
  }
  return readRemoteState(msg->reader, config_.ProtocolVersion,
                         static_cast<std::uint16_t>(config_.BindPort));
}

// Every record in nodes_ is sent, including dead members and this one. Empty metadata goes out as
// an absent OptBytes. The delegate's state is fetched after node_mu_ has been released.
Status Membership::sendLocalState(Conn& conn, bool join) {
  conn.SetDeadline(Clock::now() + config_.TCPTimeout);
  std::vector<PushNodeState> records;
  {
    std::shared_lock lock(node_mu_);
    records.reserve(nodes_.size());
    for (const auto& s : nodes_) {
      records.push_back(PushNodeState{.Name = s->node.Name,
                                      .Addr = s->node.Addr,
                                      .Port = s->node.Port,
                                      .Meta = s->node.Meta.empty() ? OptBytes() : s->node.Meta,
                                      .Incarnation = s->Incarnation,
                                      .State = s->State,
                                      .Vsn = s->node.Vsn()});
    }
  }
  std::string user_state;
  if (config_.Delegate) user_state = config_.Delegate->LocalState(join);
  return network_->rawSendMsgStream(conn, EncodePushPull(records, user_state, join));
}

// Protocol check, merge veto, member merge, user state, in that order. A failed check or a veto by
// NotifyMerge returns before any member or delegate state is changed. The veto is asked only on
// joins and only when a Merge delegate is set.
Status Membership::mergeRemoteState(const RemoteState& remote) {
  if (auto st = verifyProtocol(remote.records); !st) return st;
  if (remote.join && config_.Merge) {
    std::vector<Node> nodes;
    nodes.reserve(remote.records.size());
    for (const auto& r : remote.records) {
      Node n{.Name = r.Name, .Addr = r.Addr, .Port = r.Port, .Meta = r.Meta.value_or("")};
      if (r.Vsn) {
        std::string v = *r.Vsn;
        // The version array is forced to exactly six bytes, so a shorter one from a peer is padded
        // with zeros.
        v.resize(6, '\0');
        n.SetVsn(v);
      }
      nodes.push_back(std::move(n));
    }
    if (auto st = config_.Merge->NotifyMerge(nodes); !st) return st;
  }
  mergeState(remote.records);
  if (!remote.user_state.empty() && config_.Delegate) {
    config_.Delegate->MergeRemoteState(remote.user_state, remote.join);
  }
  return {};
}

// Intersects the [min, max] ranges for protocol and delegate versions. Alive remote records with a
// six-byte version and alive local members take part. Then every remote record and every local
// member must have its current version inside the result. Bytes 0, 1 and 2 are read as protocol
// min, max and current; 3, 4 and 5 as delegate min, max and current. Example: local [1, 5] and
// remote [2, 4] give [2, 4], so a member at 5 fails.
Status Membership::verifyProtocol(const std::vector<PushNodeState>& remote) {
  std::shared_lock lock(node_mu_);
  // The bounds start at 0 and 255, so with no alive records the range still covers every byte
  // value.
  int maxpmin = 0, minpmax = 255, maxdmin = 0, mindmax = 255;
  auto widen = [&](int pmin, int pmax, int dmin, int dmax) {
    maxpmin = std::max(maxpmin, pmin);
    minpmax = std::min(minpmax, pmax);
    maxdmin = std::max(maxdmin, dmin);
    mindmax = std::min(mindmax, dmax);
  };
  for (const auto& r : remote) {
    if (r.State != NodeStateType::stateAlive || !r.Vsn || r.Vsn->size() < 6) continue;
    const auto* v = reinterpret_cast<const std::uint8_t*>(r.Vsn->data());
    widen(v[0], v[1], v[3], v[4]);
  }
  for (const auto& s : nodes_) {
    if (s->State != NodeStateType::stateAlive) continue;
    widen(s->node.PMin, s->node.PMax, s->node.DMin, s->node.DMax);
  }
  auto check = [&](const std::string& name, int pcur, int dcur) -> Status {
    if (pcur < maxpmin || pcur > minpmax) {
      return Fail(Errorf("Node '{}' protocol version ({}) is incompatible: [{}, {}]", name, pcur,
                         maxpmin, minpmax));
    }
    if (dcur < maxdmin || dcur > mindmax) {
      return Fail(Errorf("Node '{}' delegate protocol version ({}) is incompatible: [{}, {}]", name,
                         dcur, maxdmin, mindmax));
    }
    return {};
  };
  for (const auto& r : remote) {
    int pcur = 0, dcur = 0;
    // A record without a full six-byte version is checked with both current versions at 0.
    if (r.Vsn && r.Vsn->size() >= 6) {
      pcur = static_cast<std::uint8_t>((*r.Vsn)[2]);
      dcur = static_cast<std::uint8_t>((*r.Vsn)[5]);
    }
    if (auto st = check(r.Name, pcur, dcur); !st) return st;
  }
  for (const auto& s : nodes_) {
    if (auto st = check(s->node.Name, s->node.PCur, s->node.DCur); !st) return st;
  }
  return {};
}

}  // namespace brontel::membership
