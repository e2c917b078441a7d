#pragma once

// A membership instance: a SWIM-style gossip member that keeps a table of the
// cluster's members, probes one member per probe interval, spreads changes
// by piggybacking on packets and by gossip, and exchanges full state with a
// random member now and then (and when joining).
//
// Threads and timers. Three owned threads run the periodic work, each after
// a random first delay below its period: "probe" (one probe at a time; a
// probe waits at most the scaled probe interval), "gossip" (a gossip pass
// every GossipInterval) and "pushpull" (a state exchange per scaled
// interval, bounded by TCPTimeout). The network side (net.h) owns the intake
// threads. The process TimerService runs the expiry of pending probes, the
// nack wait of relayed pings and the suspicion timers; their callbacks and
// the TCP fallback probe run as short tasks on the process Executor. Every
// callback enters `gate_` first, so nothing touches the instance once it was
// shut down and destroyed.
//
// Locks, in the order they may nest: node_mu_ (the member table; hooks
// marked "under the table lock" run inside it) -> the broadcast queue's lock
// -> the awareness lock / a suspicion's lock -> timer and executor locks.
// ack_mu_ (pending probes) and the schedule/leave/shutdown locks are never
// held together with node_mu_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/timer.h"
#include "membership/awareness.h"
#include "membership/broadcast.h"
#include "membership/config.h"
#include "membership/handlers.h"
#include "membership/net.h"
#include "membership/queue.h"
#include "membership/state.h"
#include "membership/suspicion.h"

namespace brontel::membership {

inline const Error ErrShutDown{"membership has been shut down"};
inline const Error ErrLeaveAfterShutdown{"leave after shutdown"};
inline const Error ErrLeaveTimeout{"timeout waiting for leave broadcast"};
inline const Error ErrUpdateTimeout{"timeout waiting for update broadcast"};
inline const Error ErrMetaTooLong{"Node meta data provided is longer than the limit"};

// Incarnations of accusations more than this far above the own one are
// ignored rather than followed (which would wrap the 32-bit counter).
inline constexpr std::uint32_t kMaxIncarnationJump = 1u << 24;
// Pending probe waits (own probes, relayed pings, Ping calls).
inline constexpr std::size_t kMaxAckHandlers = 1024;
inline constexpr int pushPullScaleThreshold = 32;

// Gate lets callbacks that may outlive the instance check in and out; Close
// refuses new entries and waits until the running ones have left.
class Gate {
 public:
  bool Enter();
  void Leave();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

class Membership : private Handlers {
 public:
  // A running instance, announced and scheduled. Errors: "Protocol version
  // '%d' too low. Must be in range: [%d, %d]", "... too high ...", the key
  // errors of the keyring, "Cannot specify both LogOutput and Logger. Please
  // choose a single log configuration setting.", "Could not set up network
  // transport: %v", "Failed to get final advertise address: %v".
  [[nodiscard]] static Result<std::unique_ptr<Membership>> Create(Config conf);
  // Shuts down (without leaving) and waits for every callback to finish.
  ~Membership() override;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Joins through each address text ("host", "host:port", "[v6]:port") with a
  // joining state exchange; returns how many succeeded. Fails only when none
  // did, with the collected errors. Blocks up to TCPTimeout per address.
  [[nodiscard]] Result<int> Join(const std::vector<std::string>& existing);
  // Announces this member's departure and waits until it was sent often
  // enough or `timeout` (0: no limit) passed.
  [[nodiscard]] Status Leave(std::chrono::nanoseconds timeout);
  // Stops the transport and the periodic tasks. Idempotent; always succeeds.
  Status Shutdown();

  // Members not dead (this one included), in table order.
  std::vector<Node> Members();
  int NumMembers();
  // A copy of this member's own entry.
  Node LocalNode();
  // Sets this member's metadata and re-announces it with a new incarnation,
  // so every peer learns the metadata with the record. Fails above 512 bytes.
  [[nodiscard]] Status SetLocalMeta(std::string meta);
  // Re-announces this member with the delegate's metadata and waits up to
  // `timeout` for the announcement to go out.
  [[nodiscard]] Status UpdateNode(std::chrono::nanoseconds timeout);
  int GetHealthScore() const { return awareness_.GetHealthScore(); }
  std::uint8_t ProtocolVersion() const { return config_.ProtocolVersion; }
  // Probes `addr` once over UDP; the time to the answer, or "No response from
  // node %s".
  [[nodiscard]] Result<std::chrono::nanoseconds> Ping(const std::string& node,
                                                      const std::string& addr);

  // Address resolution for Join (exposed for tests).
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::uint16_t>>> resolveAddr(
      const std::string& text);

  // The state of `name` as this member sees it, for tests and diagnostics.
  std::optional<NodeState> nodeStateForTesting(const std::string& name);
  // Applies records as if received (for tests).
  void aliveForTesting(const Alive& a) { aliveNode(a, nullptr, false); }
  void suspectForTesting(const Suspect& s) { suspectNode(s); }
  void deadForTesting(const Dead& d) { deadNode(d); }
  std::uint32_t incarnationForTesting() const { return incarnation_.load(); }
  int estNumNodes() const { return num_nodes_.load(); }

 private:
  friend class MembershipTestPeer;
  explicit Membership(Config conf);

  // ---- Handlers (called by the network side) ----
  std::string localName() override { return config_.Name; }
  void handlePing(std::string_view body, const std::string& from) override;
  void handleIndirectPing(std::string_view body, const std::string& from) override;
  void handleAck(std::string_view body, const std::string& from, TimePoint timestamp) override;
  void handleNack(std::string_view body, const std::string& from) override;
  void handleSuspect(std::string_view body, const std::string& from) override;
  void handleAlive(std::string_view body, const std::string& from) override;
  void handleDead(std::string_view body, const std::string& from) override;
  void notifyMsg(std::string_view body) override;
  [[nodiscard]] Status sendLocalState(Conn& conn, bool join) override;
  [[nodiscard]] Status mergeRemoteState(const RemoteState& remote) override;
  std::vector<std::string> getBroadcasts(std::size_t overhead, std::size_t limit) override;
  std::optional<std::uint8_t> memberProtocolMax(const std::string& name) override;

  // ---- member state (state.cc) ----
  void aliveNode(const Alive& a, const NotifyCh& notify, bool bootstrap);
  void suspectNode(const Suspect& s);
  void deadNode(const Dead& d);
  void deadNodeLocked(const Dead& d);
  void refute(NodeState& me, std::uint32_t accused_inc);
  void mergeState(const std::vector<PushNodeState>& remote);
  void resetNodes();
  std::uint32_t nextIncarnation() { return incarnation_.fetch_add(1) + 1; }
  std::uint32_t skipIncarnation(std::uint32_t offset) {
    return incarnation_.fetch_add(offset) + offset;
  }
  std::uint32_t nextSeqNo() { return sequence_num_.fetch_add(1) + 1; }
  bool hasLeft() const { return leave_.load(); }
  bool hasShutdown() const { return shutdown_.load(); }
  template <typename R>
  void encodeAndBroadcast(const std::string& node, MessageType t, const R& record) {
    encodeBroadcastNotify(node, t, record, nullptr);
  }
  template <typename R>
  void encodeBroadcastNotify(const std::string& node, MessageType t, const R& record,
                             const NotifyCh& notify) {
    broadcasts_.QueueBroadcast(
        std::make_unique<MembershipBroadcast>(node, encode(t, record), notify));
  }
  void log(std::string_view line) const;

  // ---- gossip and state exchange (gossip.cc) ----
  void gossip();
  void pushPull();
  [[nodiscard]] Status pushPullNode(const std::string& addr, bool join);
  [[nodiscard]] Result<RemoteState> sendAndReceiveState(const std::string& addr, bool join);
  [[nodiscard]] Status verifyProtocol(const std::vector<PushNodeState>& remote);

  // ---- probing (probe.cc) ----
  void probe();
  void probeNode(const NodeState& node);
  struct AckMessage {
    bool Complete = false;
    std::string Payload;
    TimePoint Timestamp;
  };
  using AckFn = std::function<void(std::string_view payload, TimePoint timestamp)>;
  using NackFn = std::function<void()>;
  [[nodiscard]] bool setProbeChannels(std::uint32_t seq_no,
                                      const std::shared_ptr<Chan<AckMessage>>& ack_ch,
                                      const std::shared_ptr<Chan<bool>>& nack_ch,
                                      std::chrono::nanoseconds timeout);
  [[nodiscard]] bool setAckHandler(std::uint32_t seq_no, AckFn ack_fn,
                                   std::chrono::nanoseconds timeout);
  void invokeAckHandler(const AckResp& ack, TimePoint timestamp);
  void invokeNackHandler(const NackResp& nack);
  [[nodiscard]] Result<bool> sendPingAndWaitForAck(const std::string& addr, const struct Ping& ping,
                                                   TimePoint deadline);
  // Waits for the next value of `ch` until `deadline`, waking early at shutdown.
  template <typename T>
  std::optional<T> waitOn(Chan<T>& ch, TimePoint deadline);
  // Waits on `sent` (until `timeout` from now; 0: without end) when another
  // member is alive to receive the broadcast it reports; `late` on time-out.
  [[nodiscard]] Status awaitBroadcast(Chan<bool>& sent, std::chrono::nanoseconds timeout,
                                      const Error& late);
  bool isKnownAddress(const std::string& addr);
  // Outgoing streams are tracked so that Shutdown can interrupt them.
  void trackConn(Conn* conn);
  void untrackConn(Conn* conn);
  // An outgoing stream tracked for its scope, then untracked and closed.
  class TrackedConn {
   public:
    TrackedConn(Membership& m, Conn& c) : m_(m), c_(c) { m_.trackConn(&c_); }
    TrackedConn(const TrackedConn&) = delete;
    TrackedConn& operator=(const TrackedConn&) = delete;
    ~TrackedConn() {
      m_.untrackConn(&c_);
      c_.Close();
    }

   private:
    Membership& m_;
    Conn& c_;
  };

  // ---- life cycle (memberlist.cc) ----
  [[nodiscard]] Status setAlive();
  void schedule();
  void deschedule();
  void runPeriodic(std::stop_token stop, std::chrono::nanoseconds period,
                   const std::function<std::chrono::nanoseconds()>& next_period,
                   const std::function<void()>& fn);
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::uint16_t>>> tcpLookupIP(
      const std::string& host, std::uint16_t port);
  std::string advertiseAddrText();
  // Runs `fn` on an executor task when the instance is still up.
  void goTask(std::function<void()> fn);
  // Schedules `fn` on the timer service, guarded by the gate.
  Timer afterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

  Config config_;
  membership::Logger logger_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Network> network_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  TimerService& timers_;
  Executor& executor_;

  std::atomic<bool> shutdown_{false};
  std::atomic<bool> leave_{false};
  NotifyCh leave_broadcast_ = MakeNotify();
  std::mutex shutdown_mu_;
  std::mutex leave_mu_;

  std::atomic<std::uint32_t> sequence_num_{0};
  std::atomic<std::uint32_t> incarnation_{0};
  std::atomic<int> num_nodes_{0};
  std::atomic<std::uint32_t> push_pull_req_{0};

  mutable std::shared_mutex node_mu_;
  std::vector<std::shared_ptr<NodeState>> nodes_;                            // guarded by node_mu_
  std::unordered_map<std::string, std::shared_ptr<NodeState>> node_map_;     // guarded by node_mu_
  std::unordered_map<std::string, std::unique_ptr<Suspicion>> node_timers_;  // guarded by node_mu_

  Awareness awareness_;
  TransmitLimitedQueue broadcasts_;

  std::mutex ack_mu_;
  struct AckHandler {
    AckFn ack_fn;
    NackFn nack_fn;
    Timer timer;
  };
  std::unordered_map<std::uint32_t, AckHandler> ack_handlers_;  // guarded by ack_mu_

  std::size_t probe_index_ = 0;  // used by the probe thread only

  std::mutex conns_mu_;
  std::vector<Conn*> conns_;  // guarded by conns_mu_; open outgoing streams

  std::mutex ticker_mu_;
  std::vector<std::jthread> tickers_;  // guarded by ticker_mu_
};

template <typename T>
inline std::optional<T> Membership::waitOn(Chan<T>& ch, TimePoint deadline) {
  // Waits in slices so that a shutdown ends the wait soon.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(100);
  while (true) {
    const TimePoint now = Clock::now();
    if (now >= deadline || hasShutdown()) return ch.TryPop();
    auto v = ch.PopFor(std::min<std::chrono::nanoseconds>(deadline - now, kSlice));
    if (v) return v;
  }
}

// ---- helpers (gossip.cc) ----

// 0 for n == 0, else a random value below n.
std::uint64_t randomOffset(std::uint64_t n);
// Up to k distinct members chosen at random that `filter` accepts (filter
// returns true to leave a member out).
std::vector<NodeState> kRandomNodes(int k, const std::vector<std::shared_ptr<NodeState>>& nodes,
                                    const std::function<bool(const NodeState&)>& exclude);
// A uniform random permutation.
void shuffleNodes(std::vector<std::shared_ptr<NodeState>>& nodes);
// The state exchange period for about `n` members.
std::chrono::nanoseconds pushPullScale(std::chrono::nanoseconds interval, int n);

// Whether a send error came from the remote side of a TCP exchange (dial,
// read or write), as opposed to a local failure.
bool failedRemote(const Error& err);

// ---- address helpers (memberlist.cc) ----
std::string joinHostPort(std::string_view host, std::uint16_t port);
bool hasPort(std::string_view s);
std::string ensurePort(std::string_view s, int port);

}  // namespace brontel::membership
