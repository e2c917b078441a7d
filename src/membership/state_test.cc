/*
 * Exercises the membership instance's state handling and packet handlers against an in-memory
 * transport that records every send and refuses every dial. A friend class reaches private members
 * (the broadcast queue, node reset, state merge and protocol check) so tests can inspect queued
 * broadcasts and feed records in directly. Each StateTest builds its instance through Make, which
 * clears whatever creation left in the event log and broadcast queue. Tests that need other
 * settings call Make again with a tweak, which replaces the instance. Events, log lines and sends
 * are collected under mutexes because timers and relays can deliver them off the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "membership/envelope.h"
#include "membership/memberlist.h"
#include "testutil/eventually.h"

namespace brontel::membership {

// Reaches the instance's internals from the tests.
class MembershipTestPeer {
 public:
  // Returns the queued broadcasts as encoded messages with the type byte first, which is the form
  // the fixture's Queued() splits apart.
  static std::vector<std::string> Broadcasts(Membership& m) {
    return m.broadcasts_.GetBroadcasts(2, 65000);
  }
  static int NumQueued(Membership& m) { return m.broadcasts_.NumQueued(); }
  // Empties the queue so that a later Queued() sees only what the step under test added.
  static void Drain(Membership& m) { m.broadcasts_.Reset(); }
  static void ResetNodes(Membership& m) { m.resetNodes(); }
  static void MergeState(Membership& m, const std::vector<PushNodeState>& r) { m.mergeState(r); }
  static Status VerifyProtocol(Membership& m, const std::vector<PushNodeState>& r) {
    return m.verifyProtocol(r);
  }
  static Status MergeRemote(Membership& m, const RemoteState& r) { return m.mergeRemoteState(r); }
  // Membership converts to its Handlers base here. This exposes handlePing and handleIndirectPing,
  // which tests call with a message body and a sender address.
  static Handlers& AsHandlers(Membership& m) { return m; }
};

namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// A transport with no network: sends are recorded, dials fail.
class FakeTransport : public Transport {
 public:
  // Every dial fails, so any stream exchange the instance attempts ends in an error instead of
  // reaching another node.
  Result<std::unique_ptr<Conn>> DialTimeout(const std::string&, std::chrono::nanoseconds) override {
    return Fail(Error("dial refused"));
  }
  Result<AdvertiseAddr> FinalAdvertiseAddr(const std::string&, int) override {
    return AdvertiseAddr{std::string("\x7f\0\0\x01", 4), 7946};
  }
  Chan<Packet>& PacketCh() override { return packets_; }
  Chan<std::unique_ptr<Conn>>& StreamCh() override { return streams_; }
  // Records each packet as (address, bytes) and never delivers it, so nothing ever answers a ping.
  // The lock matters because some sends happen off the test thread, as the indirect-ping test
  // shows by waiting for them.
  Result<TimePoint> WriteTo(std::string_view bytes, const std::string& addr) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(addr, std::string(bytes));
    return Clock::now();
  }
  Status Shutdown() override {
    packets_.Close();
    streams_.Close();
    return {};
  }
  // Returns only the count, so it is cheap enough to poll inside Eventually.
  std::size_t sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  // Both channels have capacity 0. Tests feed no packets or streams through them and call the
  // handlers directly instead.
  Chan<Packet> packets_{0};
  Chan<std::unique_ptr<Conn>> streams_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// Collects join, leave and update notices as text. For example, node a with metadata m1 is
// recorded as "update a m1".
struct Events : EventDelegate {
  std::mutex mu;
  std::vector<std::string> log;
  void NotifyJoin(const Node& n) override { add("join " + n.Name); }
  void NotifyLeave(const Node& n) override { add("leave " + n.Name); }
  void NotifyUpdate(const Node& n) override { add("update " + n.Name + " " + n.Meta); }
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  // Returns and clears the log in one locked step, so each check sees only the notices since the
  // previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
};

// Captures log lines so a test can look for a message by its prefix.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned callback captures this, so the Lines object must outlive the instance. In the
  // fixture, lines_ is declared before m_ and is therefore destroyed after it.
  Logger logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  bool has(std::string_view prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

// Version bytes put on every alive and push record the tests build. The fresh instance reports the
// same bytes for itself.
const std::string kVsn("\x01\x05\x02\x00\x00\x00", 6);

// Builds a four-byte address ending in `last`; the expected log lines render ip4(1) as 10.0.0.1.
std::string ip4(std::uint8_t last) {
  return std::string{'\x0a', '\0', '\0', static_cast<char>(last)};
}

// Builds an alive record at port 7946 with the shared version bytes; without meta, the metadata
// field stays empty.
Alive aliveOf(const std::string& name, std::uint8_t last, std::uint32_t inc,
              OptBytes meta = std::nullopt) {
  return Alive{
      .Incarnation = inc, .Node = name, .Addr = ip4(last), .Port = 7946, .Meta = meta, .Vsn = kVsn};
}

class StateTest : public testing::Test {
 protected:
  void SetUp() override { Make(); }

  // The gossip, probe and push-pull intervals are zeroed, and tweak runs last so it can override
  // any setting. ASSERT_TRUE inside this helper only returns from Make: the failure is recorded,
  // but the calling test keeps running. Assigning m_ destroys the previous instance.
  void Make(std::function<void(Config&)> tweak = nullptr) {
    Config c = DefaultLANConfig();
    c.Name = "me";
    c.transport = transport_;
    c.ProbeInterval = 0s;
    c.GossipInterval = 0s;
    c.PushPullInterval = 0s;
    c.Events = events_;
    c.Logger = lines_.logger();
    if (tweak) tweak(c);
    auto m = Membership::Create(std::move(c));
    ASSERT_TRUE(m.has_value()) << m.error().text();
    m_ = std::move(*m);
    // Clears the event log and the broadcast queue, so each test sees only what it caused itself.
    events_->take();
    MembershipTestPeer::Drain(*m_);
  }

  // Decoded types of the queued broadcasts, newest and largest first.
  std::vector<std::pair<MessageType, std::string>> Queued() {
    std::vector<std::pair<MessageType, std::string>> out;
    for (const auto& b : MembershipTestPeer::Broadcasts(*m_)) {
      // The first byte of each broadcast is its message type; the rest is the encoded record that
      // decode<R> takes.
      out.emplace_back(static_cast<MessageType>(b[0]), b.substr(1));
    }
    return out;
  }

  // Shared with the instance through Config, so the test can read what the instance sent.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  Lines lines_;
  std::unique_ptr<Membership> m_;
};

// A new instance knows only itself: alive at incarnation 1, at the transport's advertise address,
// with the shared version bytes.
TEST_F(StateTest, FreshInstanceListsOnlyItself) {
  const auto members = m_->Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Name, "me");
  EXPECT_EQ(members[0].Address(), "127.0.0.1:7946");
  EXPECT_EQ(members[0].Vsn(), kVsn);
  EXPECT_EQ(m_->NumMembers(), 1);
  EXPECT_EQ(m_->nodeStateForTesting("me")->Incarnation, 1u);
  EXPECT_EQ(m_->LocalNode().Name, "me");
}

// The first alive record creates member a, with a join notice and one aliveMsg broadcast. Later
// records for a are accepted only with a higher incarnation.
TEST_F(StateTest, AliveRecordsJoinUpdateAndStaleOnesAreIgnored) {
  m_->aliveForTesting(aliveOf("a", 1, 1));
  EXPECT_EQ(events_->take(), std::vector<std::string>{"join a"});
  EXPECT_EQ(m_->NumMembers(), 2);
  EXPECT_EQ(m_->estNumNodes(), 2);
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].first, MessageType::aliveMsg);

  // Each step feeds one record, then checks the notices it caused and the resulting incarnation
  // and metadata. The last record has incarnation 9 but a different address, so it is refused and
  // a stays at incarnation 3 with meta m1.
  const struct {
    Alive record;
    std::vector<std::string> events;
    std::uint32_t inc;
    std::string meta;
  } steps[] = {
      {aliveOf("a", 1, 1, "m1"), {}, 1, ""},  // same incarnation: ignored
      {aliveOf("a", 1, 2, "m1"), {"update a m1"}, 2, "m1"},
      {aliveOf("a", 1, 3, "m1"), {}, 3, "m1"},  // newer, same meta: no notice
      {aliveOf("a", 2, 9, "m2"), {}, 3, "m1"},  // other address: conflict
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.record.Incarnation);
    m_->aliveForTesting(s.record);
    EXPECT_EQ(events_->take(), s.events);
    const auto st = m_->nodeStateForTesting("a");
    EXPECT_EQ(st->Incarnation, s.inc);
    EXPECT_EQ(st->node.Meta, s.meta);
  }
  // The conflict is logged with both addresses, the stored one first.
  EXPECT_TRUE(lines_.has(
      "[ERR] membership: Conflicting address for a. Mine: 10.0.0.1:7946 Theirs: 10.0.0.2:7946 "
      "Old state: 0"));
}

// Version bytes whose first byte is 0 fail the version check, so the member is never added and a
// warning is logged.
TEST_F(StateTest, AliveWithBadVersionsIsIgnored) {
  Alive a = aliveOf("a", 1, 1);
  a.Vsn = std::string("\x00\x05\x02\x00\x00\x00", 6);
  m_->aliveForTesting(a);
  EXPECT_FALSE(m_->nodeStateForTesting("a").has_value());
  EXPECT_TRUE(lines_.has(
      "[WARN] membership: Ignoring an alive message for 'a' (10.0.0.1:7946) because protocol "
      "version(s) are wrong: 0 <= 2 <= 5 should be >0"));
}

// Each SetLocalMeta raises the own incarnation by one, so four calls take it from 1 to 5. A
// suspect at incarnation 7 is refuted by jumping past it to 8 and broadcasting an alive record; a
// dead record at 8 then gives 9. The health score is 1 after the first refutation and 3 after the
// third.
TEST_F(StateTest, AccusationsAgainstThisMemberAreRefuted) {
  // Own incarnation 5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m_->SetLocalMeta("").has_value());
  ASSERT_EQ(m_->incarnationForTesting(), 5u);
  // Drops the alive broadcasts from the metadata changes, so the queue holds only the refutation.
  MembershipTestPeer::Drain(*m_);

  m_->suspectForTesting(Suspect{.Incarnation = 7, .Node = "me", .From = "x"});
  EXPECT_EQ(m_->incarnationForTesting(), 8u);
  EXPECT_EQ(m_->nodeStateForTesting("me")->Incarnation, 8u);
  EXPECT_EQ(m_->nodeStateForTesting("me")->State, NodeStateType::stateAlive);
  EXPECT_EQ(m_->GetHealthScore(), 1);
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(q[0].first, MessageType::aliveMsg);
  auto alive = decode<Alive>(q[0].second);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->Incarnation, 8u);
  EXPECT_EQ(alive->Node, "me");
  EXPECT_TRUE(lines_.has("[WARN] membership: Refuting a suspect message (from: x)"));

  m_->deadForTesting(Dead{.Incarnation = 8, .Node = "me", .From = "y"});
  EXPECT_EQ(m_->incarnationForTesting(), 9u);
  EXPECT_EQ(m_->nodeStateForTesting("me")->State, NodeStateType::stateAlive);
  EXPECT_TRUE(lines_.has("[WARN] membership: Refuting a dead message (from: y)"));

  // The own record with the known incarnation, metadata and versions is
  // ignored; with other metadata it is refuted.
  const Node me = m_->LocalNode();
  Alive same{.Incarnation = 9,
             .Node = "me",
             .Addr = me.Addr,
             .Port = me.Port,
             .Meta = std::nullopt,
             .Vsn = kVsn};
  // This record matches the local node in incarnation, address, empty metadata and versions, so
  // the incarnation stays at 9.
  m_->aliveForTesting(same);
  EXPECT_EQ(m_->incarnationForTesting(), 9u);
  // Differing metadata is refuted like an accusation, which takes the incarnation to 10.
  same.Meta = "forged";
  m_->aliveForTesting(same);
  EXPECT_EQ(m_->incarnationForTesting(), 10u);
  EXPECT_EQ(m_->GetHealthScore(), 3);
}

// An accusation more than 2^24 above the own incarnation is ignored. From incarnation 1, (1 << 24)
// + 2 and UINT32_MAX both leave it at 1, while 1 << 24 is followed to (1 << 24) + 1.
TEST_F(StateTest, AccusationFarAboveOwnIncarnationIsIgnored) {
  const struct {
    std::uint32_t inc;
    std::uint32_t want;
  } cases[] = {
      {(1u << 24) + 2, 1u},  // more than 2^24 above 1
      {UINT32_MAX, 1u},
      {(1u << 24), (1u << 24) + 1},  // within reach: followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inc);
    // Each case starts from a fresh instance at incarnation 1.
    Make();
    m_->suspectForTesting(Suspect{.Incarnation = c.inc, .Node = "me", .From = "x"});
    EXPECT_EQ(m_->incarnationForTesting(), c.want);
    EXPECT_EQ(m_->nodeStateForTesting("me")->State, NodeStateType::stateAlive);
  }
}

TEST_F(StateTest, SuspectThenDeadAfterMinimumWithThreeMembers) {
  // Suspicion times derive from the probe interval: 4 x 25 ms here. The
  // probe task's own probes wait far longer than that before suspecting.
  Make([](Config& c) {
    c.ProbeInterval = 25ms;
    c.ProbeTimeout = 5s;
  });
  // With a and b added, the table holds three members, counting the local one.
  m_->aliveForTesting(aliveOf("a", 1, 1));
  m_->aliveForTesting(aliveOf("b", 2, 1));
  events_->take();
  const auto start = std::chrono::steady_clock::now();
  // b accuses a, so a becomes suspect at once. It stays suspect until the suspicion timer runs
  // out, since no other member confirms the accusation.
  m_->suspectForTesting(Suspect{.Incarnation = 1, .Node = "a", .From = "b"});
  EXPECT_EQ(m_->nodeStateForTesting("a")->State, NodeStateType::stateSuspect);
  // Eventually polls until a is marked dead.
  ASSERT_TRUE(
      Eventually([&] { return m_->nodeStateForTesting("a")->State == NodeStateType::stateDead; }));
  // 4 x 25 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  const auto ev = events_->take();
  // Other notices may come first, so the leave notice is searched for rather than compared by
  // position.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "leave a"), ev.end());
  EXPECT_TRUE(lines_.has(
      "[INFO] membership: Marking a as failed, suspect timeout reached (0 peer confirmations)"));
}

// A one-second probe interval keeps the suspicion from expiring during the test. Incarnation 2
// refutes the suspicion made at 1, and a later suspect at 1 is stale against 2.
TEST_F(StateTest, RefutationBeforeTheTimeoutKeepsTheMember) {
  Make([](Config& c) { c.ProbeInterval = 1s; });
  m_->aliveForTesting(aliveOf("a", 1, 1));
  m_->suspectForTesting(Suspect{.Incarnation = 1, .Node = "a", .From = "me"});
  EXPECT_EQ(m_->nodeStateForTesting("a")->State, NodeStateType::stateSuspect);
  // An older suspect record is ignored; the refutation wins.
  m_->aliveForTesting(aliveOf("a", 1, 2));
  EXPECT_EQ(m_->nodeStateForTesting("a")->State, NodeStateType::stateAlive);
  m_->suspectForTesting(Suspect{.Incarnation = 1, .Node = "a", .From = "b"});
  EXPECT_EQ(m_->nodeStateForTesting("a")->State, NodeStateType::stateAlive);
}

TEST_F(StateTest, MergedDeadRecordIsOnlySuspected) {
  // A probe interval long enough that the suspicion cannot run out during the test.
  Make([](Config& c) { c.ProbeInterval = 1s; });
  // a is known and alive at incarnation 1 before the merge, and its merged dead record only makes
  // it suspect.
  m_->aliveForTesting(aliveOf("a", 1, 1));
  MembershipTestPeer::MergeState(*m_, {PushNodeState{.Name = "a",
                                                     .Addr = ip4(1),
                                                     .Port = 7946,
                                                     .Meta = {},
                                                     .Incarnation = 1,
                                                     .State = NodeStateType::stateDead,
                                                     .Vsn = kVsn},
                                       PushNodeState{.Name = "b",
                                                     .Addr = ip4(2),
                                                     .Port = 7946,
                                                     .Meta = "mb",
                                                     .Incarnation = 4,
                                                     .State = NodeStateType::stateAlive,
                                                     .Vsn = kVsn},
                                       PushNodeState{.Name = "c",
                                                     .Addr = ip4(3),
                                                     .Port = 7946,
                                                     .Meta = {},
                                                     .Incarnation = 4,
                                                     .State = NodeStateType::stateSuspect,
                                                     .Vsn = kVsn}});
  EXPECT_EQ(m_->nodeStateForTesting("a")->State, NodeStateType::stateSuspect);
  // b was unknown and alive, so it is added together with its metadata.
  EXPECT_EQ(m_->nodeStateForTesting("b")->State, NodeStateType::stateAlive);
  EXPECT_EQ(m_->nodeStateForTesting("b")->node.Meta, "mb");
  EXPECT_FALSE(m_->nodeStateForTesting("c").has_value());  // unknown members are not suspected
}

// Each case checks push records carrying one version string; an empty want means the check passes.
TEST_F(StateTest, VerifyProtocolRejectsIncompatibleVersions) {
  const struct {
    std::string vsn;
    std::string want;
  } cases[] = {
      {std::string("\x01\x05\x02\x00\x00\x00", 6), ""},
      {std::string("\x01\x05\x06\x00\x00\x00", 6),
       "Node 'x' protocol version (6) is incompatible: [1, 5]"},
      {std::string("\x01\x05\x02\x00\x00\x01", 6),
       "Node 'x' delegate protocol version (1) is incompatible: [0, 0]"},
      {std::string("\x01\x05", 2), "Node 'x' protocol version (0) is incompatible: [1, 5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::vector<PushNodeState> recs{PushNodeState{.Name = "x",
                                                        .Addr = ip4(9),
                                                        .Port = 1,
                                                        .Meta = {},
                                                        .Incarnation = 1,
                                                        .State = NodeStateType::stateAlive,
                                                        .Vsn = c.vsn}};
    const auto st = MembershipTestPeer::VerifyProtocol(*m_, recs);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
      // A failed verification merges nothing.
      EXPECT_FALSE(MembershipTestPeer::MergeRemote(
                       *m_, RemoteState{.join = false, .records = recs, .user_state = ""})
                       .has_value());
      EXPECT_FALSE(m_->nodeStateForTesting("x").has_value());
    }
  }
}

// Dead members are kept for GossipToTheDeadTime, here 100 ms. old has been dead for over 150 ms
// when the reset runs and is dropped; new died just before and is kept. The estimate of 3 counts
// me, new and live.
TEST_F(StateTest, ResetNodesDropsOnlyLongDeadMembers) {
  Make([](Config& c) { c.GossipToTheDeadTime = 100ms; });
  m_->aliveForTesting(aliveOf("old", 1, 1));
  m_->aliveForTesting(aliveOf("new", 2, 1));
  m_->aliveForTesting(aliveOf("live", 3, 1));
  m_->deadForTesting(Dead{.Incarnation = 1, .Node = "old", .From = "me"});
  std::this_thread::sleep_for(150ms);
  m_->deadForTesting(Dead{.Incarnation = 1, .Node = "new", .From = "me"});
  EXPECT_EQ(m_->NumMembers(), 2);  // dead ones are not members
  MembershipTestPeer::ResetNodes(*m_);
  EXPECT_FALSE(m_->nodeStateForTesting("old").has_value());
  EXPECT_TRUE(m_->nodeStateForTesting("new").has_value());
  EXPECT_EQ(m_->estNumNodes(), 3);
}

// With a cap of 3, the local node, n1 and n2 fill the table, so n3 and n4 are refused.
TEST_F(StateTest, MemberTableIsCapped) {
  Make([](Config& c) { c.MaxMembers = 3; });
  for (std::uint8_t i = 1; i <= 4; ++i) m_->aliveForTesting(aliveOf("n" + std::to_string(i), i, 1));
  EXPECT_EQ(m_->NumMembers(), 3);
  EXPECT_FALSE(m_->nodeStateForTesting("n3").has_value());
}

// Setting metadata raises the incarnation from 1 to 2 and queues one alive broadcast that carries
// the new metadata. A 513-byte value is refused with an error.
TEST_F(StateTest, LocalMetaIsAnnouncedWithNewIncarnation) {
  ASSERT_TRUE(m_->SetLocalMeta("{\"name\":\"me\"}").has_value());
  EXPECT_EQ(m_->LocalNode().Meta, "{\"name\":\"me\"}");
  EXPECT_EQ(m_->incarnationForTesting(), 2u);
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  auto alive = decode<Alive>(q[0].second);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->Incarnation, 2u);
  EXPECT_EQ(alive->Meta, OptBytes("{\"name\":\"me\"}"));
  const auto too_long = m_->SetLocalMeta(std::string(513, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "Node meta data provided is longer than the limit");
}

// Leaving while alone marks the local node dead and drops the member count to 0. Shutdown succeeds
// twice; after it, Join, Leave and UpdateNode all fail.
TEST_F(StateTest, LifeCycleCallsFailCleanly) {
  EXPECT_TRUE(m_->Leave(1s).has_value());  // alone: returns at once
  EXPECT_EQ(m_->nodeStateForTesting("me")->State, NodeStateType::stateDead);
  EXPECT_EQ(m_->NumMembers(), 0);
  // Alive records about a member that left are ignored.
  m_->aliveForTesting(Alive{.Incarnation = 50,
                            .Node = "me",
                            .Addr = m_->LocalNode().Addr,
                            .Port = 7946,
                            .Meta = {},
                            .Vsn = kVsn});
  EXPECT_EQ(m_->nodeStateForTesting("me")->State, NodeStateType::stateDead);
  EXPECT_TRUE(m_->Shutdown().has_value());
  EXPECT_TRUE(m_->Shutdown().has_value());
  EXPECT_EQ(m_->Join({"127.0.0.1:1"}).error(), ErrShutDown);
  EXPECT_EQ(m_->Leave(1s).error().text(), "leave after shutdown");
  EXPECT_FALSE(m_->UpdateNode(1s).has_value());
}

// With compression off, the first byte of a sent packet is its own type. Only the ping from a's
// address gets a compound reply, which packs the ack together with the queued broadcast about a.
// The unknown sender gets a bare ack with seq 5 and no payload.
TEST_F(StateTest, AcksCarryBroadcastsOnlyToKnownMembers) {
  Make([](Config& c) { c.EnableCompression = false; });
  m_->aliveForTesting(aliveOf("a", 1, 1));  // queues a broadcast about a
  transport_->Clear();
  Handlers& h = MembershipTestPeer::AsHandlers(*m_);
  std::string ping = encode(MessageType::pingMsg, Ping{.SeqNo = 5, .Node = "me"});
  // substr(1) drops the type byte, because the handlers take only the body.
  h.handlePing(std::string_view(ping).substr(1), "10.9.9.9:1");
  h.handlePing(std::string_view(ping).substr(1), "10.0.0.1:7946");
  // A ping naming someone else is not answered; an empty name is.
  std::string other = encode(MessageType::pingMsg, Ping{.SeqNo = 6, .Node = "x"});
  // This ping names another node, so it only logs a warning; that is why exactly two packets are
  // sent.
  h.handlePing(std::string_view(other).substr(1), "10.0.0.1:7946");
  const auto sent = transport_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "10.9.9.9:1");
  EXPECT_EQ(sent[0].second, encode(MessageType::ackRespMsg, AckResp{.SeqNo = 5, .Payload = {}}));
  EXPECT_EQ(sent[1].first, "10.0.0.1:7946");
  EXPECT_EQ(static_cast<MessageType>(sent[1].second[0]), MessageType::compoundMsg);
  EXPECT_TRUE(lines_.has("[WARN] membership: Got ping for unexpected node 'x' from=10.0.0.1:7946"));
}

// The fake transport delivers nothing, so the relayed ping to a is never answered. After the 50 ms
// probe timeout, the relay sends a nack back to the requester.
TEST_F(StateTest, IndirectPingsAreRelayedOnlyAboutKnownMembersAndNackOnSilence) {
  Make([](Config& c) {
    c.EnableCompression = false;
    c.ProbeTimeout = 50ms;
  });
  m_->aliveForTesting(aliveOf("a", 1, 1));
  MembershipTestPeer::Drain(*m_);
  transport_->Clear();
  Handlers& h = MembershipTestPeer::AsHandlers(*m_);
  const std::string unknown = encode(
      MessageType::indirectPingMsg,
      IndirectPingReq{.SeqNo = 9, .Target = ip4(7), .Port = 7946, .Node = "zzz", .Nack = true});
  // zzz is not in the table, so nothing is sent for this request.
  h.handleIndirectPing(std::string_view(unknown).substr(1), "10.0.0.2:7946");
  EXPECT_TRUE(lines_.has(
      "[WARN] membership: Ignoring indirect ping for unknown member 'zzz' from=10.0.0.2:7946"));
  const std::string known = encode(
      MessageType::indirectPingMsg,
      IndirectPingReq{.SeqNo = 9, .Target = ip4(1), .Port = 7946, .Node = "a", .Nack = true});
  h.handleIndirectPing(std::string_view(known).substr(1), "10.0.0.2:7946");
  // The nack comes only after the probe timeout, so the test polls until both packets are
  // recorded.
  ASSERT_TRUE(Eventually([&] { return transport_->sent() == 2; }));
  const auto sent = transport_->Sent();
  EXPECT_EQ(sent[0].first, "10.0.0.1:7946");
  EXPECT_EQ(static_cast<MessageType>(sent[0].second[0]), MessageType::pingMsg);
  EXPECT_EQ(sent[1].first, "10.0.0.2:7946");
  EXPECT_EQ(sent[1].second, encode(MessageType::nackRespMsg, NackResp{.SeqNo = 9}));
}

// Each invalid setting makes Create fail with the given text. Every case starts from the LAN
// defaults with a name and a fake transport.
TEST(CreateTest, RefusesBadSettings) {
  const struct {
    std::function<void(Config&)> tweak;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.ProtocolVersion = 0; },
       "Protocol version '0' too low. Must be in range: [1, 5]"},
      {[](Config& c) { c.ProtocolVersion = 6; },
       "Protocol version '6' too high. Must be in range: [1, 5]"},
      {[](Config& c) { c.SecretKey = std::string(15, 'k'); },
       "key size must be 16, 24 or 32 bytes"},
      {[](Config& c) {
         c.LogOutput = "/tmp/x.log";
         c.Logger = [](std::string_view) {};
       },
       "Cannot specify both LogOutput and Logger. Please choose a single log configuration "
       "setting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Config conf = DefaultLANConfig();
    conf.Name = "x";
    conf.transport = std::make_shared<FakeTransport>();
    c.tweak(conf);
    auto m = Membership::Create(std::move(conf));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), c.want);
  }
}

// Pins the LAN defaults that the other tests start from.
TEST(DefaultLANConfig, Values) {
  const Config c = DefaultLANConfig();
  EXPECT_EQ(c.BindAddr, "0.0.0.0");
  EXPECT_EQ(c.BindPort, 7946);
  EXPECT_EQ(c.AdvertisePort, 7946);
  EXPECT_EQ(c.ProtocolVersion, 2);
  EXPECT_EQ(c.TCPTimeout, 10s);
  EXPECT_EQ(c.IndirectChecks, 3);
  EXPECT_EQ(c.RetransmitMult, 4);
  EXPECT_EQ(c.SuspicionMult, 4);
  EXPECT_EQ(c.SuspicionMaxTimeoutMult, 6);
  EXPECT_EQ(c.PushPullInterval, 30s);
  EXPECT_EQ(c.ProbeInterval, 1s);
  EXPECT_EQ(c.ProbeTimeout, 500ms);
  EXPECT_FALSE(c.DisableTcpPings);
  EXPECT_EQ(c.AwarenessMaxMultiplier, 8);
  EXPECT_EQ(c.GossipInterval, 200ms);
  EXPECT_EQ(c.GossipNodes, 3);
  EXPECT_EQ(c.GossipToTheDeadTime, 30s);
  EXPECT_TRUE(c.GossipVerifyIncoming);
  EXPECT_TRUE(c.GossipVerifyOutgoing);
  EXPECT_TRUE(c.EnableCompression);
  EXPECT_EQ(c.DNSConfigPath, "/etc/resolv.conf");
  EXPECT_EQ(c.HandoffQueueDepth, 1024u);
  EXPECT_EQ(c.UDPBufferSize, 1400u);
  EXPECT_EQ(c.DeadNodeReclaimTime, 0s);
  EXPECT_FALSE(c.Name.empty());
}

}  // namespace
}  // namespace brontel::membership
