/*
 * Integration tests for the membership layer on loopback sockets. They cover the host/port
 * helpers, cluster joining, failure detection and its timing, refuting a false suspicion, leaving,
 * rejoining after a restart, secret keys, join error reporting, address resolution and ping. Each
 * member runs on a real NetTransport wrapped in SilenceableTransport, so a test can cut a member
 * off the network without stopping its process. The start() and shortConfig() helpers build one
 * member with fast timings, and ClusterTest::Start joins every member through n0 and then waits
 * for all of them to agree on the count. FakeTcpDns answers one DNS-over-TCP query so the
 * TCP-first lookup can be checked against a known answer.
 */
#include "membership/memberlist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "testutil/eventually.h"

namespace brontel::membership {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Covers bare and ported IPv4 addresses, hostnames and IPv6 addresses. An unbracketed IPv6 literal
// such as "fe80::1" counts as having no port, and ensurePort brackets it before appending the
// default 7946.
TEST(AddressHelpers, PortsAreFoundAndAdded) {
  const struct {
    std::string in;
    bool has_port;
    std::string ensured;
  } cases[] = {
      {"10.0.0.5", false, "10.0.0.5:7946"},         {"10.0.0.5:80", true, "10.0.0.5:80"},
      {"host.example", false, "host.example:7946"}, {"[fe80::1]", false, "[fe80::1]:7946"},
      {"[fe80::1]:99", true, "[fe80::1]:99"},       {"fe80::1", false, "[fe80::1]:7946"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hasPort(c.in), c.has_port);
    EXPECT_EQ(ensurePort(c.in, 7946), c.ensured);
  }
  // joinHostPort brackets an IPv6 host so the colons inside the address cannot be read as the port
  // separator.
  EXPECT_EQ(joinHostPort("::1", 5), "[::1]:5");
}

// A transport around a real one that can be silenced: while silenced it
// drops everything it receives and sends, and refuses to dial.
class SilenceableTransport : public Transport {
 public:
  // Port 0 lets the OS choose a free port, which port() then reads back. A null result means the
  // inner transport could not bind, and start() reports that as a test failure.
  static std::shared_ptr<SilenceableTransport> New(int port = 0) {
    auto inner = NewNetTransport(
        NetTransportConfig{.BindAddrs = {"127.0.0.1"}, .BindPort = port, .logger = nullptr});
    if (!inner) return nullptr;
    return std::shared_ptr<SilenceableTransport>(new SilenceableTransport(std::move(*inner)));
  }
  // The destructor shuts down too, so a transport dropped by a test still stops its forwarding
  // threads. The down_ flag makes a second Shutdown from the membership layer return at once.
  ~SilenceableTransport() override { (void)Shutdown(); }

  int port() const { return inner_->GetAutoBindPort(); }
  // Takes effect right away for dialing and sending. Incoming packets and streams are checked one
  // at a time as the forwarding threads pop them.
  void Silence(bool on) { silenced_.store(on); }

  Result<std::unique_ptr<Conn>> DialTimeout(const std::string& addr,
                                            std::chrono::nanoseconds timeout) override {
    // While silenced, a dial fails the way an unreachable peer would, so TCP probes and push/pull
    // exchanges to or from this member fail.
    if (silenced_.load()) return Fail(Error("dial tcp " + addr + ": silenced"));
    return inner_->DialTimeout(addr, timeout);
  }
  Result<AdvertiseAddr> FinalAdvertiseAddr(const std::string& ip, int port) override {
    return inner_->FinalAdvertiseAddr(ip, port);
  }
  Chan<Packet>& PacketCh() override { return packets_; }
  Chan<std::unique_ptr<Conn>>& StreamCh() override { return streams_; }
  Result<TimePoint> WriteTo(std::string_view bytes, const std::string& addr) override {
    // A silenced send reports success with the current time, so the sender cannot tell the packet
    // was dropped. Peers see only missing acks.
    if (silenced_.load()) return Clock::now();
    return inner_->WriteTo(bytes, addr);
  }
  Status Shutdown() override {
    // exchange returns the old value, so only the first caller goes on and later calls return an
    // empty status.
    if (down_.exchange(true)) return {};
    auto st = inner_->Shutdown();
    // Closing the inner channels ends the forwarding loops, because Pop then returns empty.
    // Assigning an empty jthread afterwards requests stop and joins the old thread. Both threads
    // are therefore gone before the outer channels close, so neither can push into a closed
    // channel.
    inner_->PacketCh().Close();
    inner_->StreamCh().Close();
    packet_thread_ = {};
    stream_thread_ = {};
    packets_.Close();
    streams_.Close();
    return st;
  }

 private:
  explicit SilenceableTransport(std::unique_ptr<NetTransport> inner) : inner_(std::move(inner)) {
    // Forwards packets from the real transport to the membership layer and discards them while
    // silenced.
    packet_thread_ = std::jthread([this] {
      while (auto p = inner_->PacketCh().Pop()) {
        if (!silenced_.load()) packets_.Push(std::move(*p));
      }
    });
    // Incoming stream connections are closed at once while silenced, so the dialing peer sees the
    // connection drop instead of waiting for a reply.
    stream_thread_ = std::jthread([this] {
      while (auto c = inner_->StreamCh().Pop()) {
        if (silenced_.load()) {
          (*c)->Close();
        } else {
          streams_.Push(std::move(*c));
        }
      }
    });
  }

  std::unique_ptr<NetTransport> inner_;
  std::atomic<bool> silenced_{false};
  std::atomic<bool> down_{false};
  // Membership reads from these outer channels, not from the inner transport, so everything passes
  // through the silence filter.
  Chan<Packet> packets_{0};
  Chan<std::unique_ptr<Conn>> streams_{0};
  std::jthread packet_thread_;
  std::jthread stream_thread_;
};

// One cluster member. Config::transport shares the same transport, so the test keeps a handle for
// silencing and reading the port while the membership uses it.
struct Instance {
  std::shared_ptr<SilenceableTransport> transport;
  std::unique_ptr<Membership> m;
  // Uses the port the transport actually bound, because shortConfig asks for port 0.
  std::string addr() const { return "127.0.0.1:" + std::to_string(transport->port()); }
};

// Shortened timings keep the failure-detection tests to a few seconds. The logger discards all
// output.
Config shortConfig(const std::string& name) {
  Config c = DefaultLANConfig();
  c.Name = name;
  c.BindAddr = "127.0.0.1";
  c.ProbeInterval = 200ms;
  c.ProbeTimeout = 100ms;
  c.GossipInterval = 20ms;
  c.PushPullInterval = 1s;
  c.TCPTimeout = 1s;
  c.GossipToTheDeadTime = 3s;
  c.Logger = [](std::string_view) {};
  return c;
}

// BindPort and AdvertisePort are set to the bound port so that the address other members learn for
// this node reaches this socket. On failure the returned Instance has a null m, so callers must
// assert on it.
Instance start(Config c, int port = 0) {
  Instance in;
  in.transport = SilenceableTransport::New(port);
  EXPECT_NE(in.transport, nullptr);
  if (!in.transport) return in;
  c.transport = in.transport;
  c.BindPort = in.transport->port();
  c.AdvertisePort = c.BindPort;
  auto m = Membership::Create(std::move(c));
  EXPECT_TRUE(m.has_value()) << m.error().text();
  if (m) in.m = std::move(*m);
  return in;
}

// Returns nullopt when the member does not know the node at all, which tests can tell apart from
// any known state.
std::optional<NodeStateType> stateOf(Membership& m, const std::string& name) {
  auto s = m.nodeStateForTesting(name);
  if (!s) return std::nullopt;
  return s->State;
}

class ClusterTest : public testing::Test {
 protected:
  // Every node joins through n0 alone, so each successful Join contacts exactly one address and
  // returns 1. Convergence is then reached by gossip and push/pull, and the wait ends only when
  // every member counts all n.
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      nodes_.push_back(start(shortConfig("n" + std::to_string(i))));
      ASSERT_NE(nodes_.back().m, nullptr);
    }
    for (int i = 1; i < n; ++i) {
      auto joined = nodes_[i].m->Join({nodes_[0].addr()});
      ASSERT_TRUE(joined.has_value()) << joined.error().text();
      EXPECT_EQ(*joined, 1);
    }
    ASSERT_TRUE(Eventually([&] {
      for (auto& in : nodes_) {
        if (in.m->NumMembers() != n) return false;
      }
      return true;
    }));
  }
  std::vector<Instance> nodes_;
};

// After convergence every member must see every other member, itself included, as alive.
TEST_F(ClusterTest, FiveInstancesConverge) {
  Start(5);
  for (auto& in : nodes_) {
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(stateOf(*in.m, "n" + std::to_string(j)), NodeStateType::stateAlive);
    }
  }
}

TEST_F(ClusterTest, SilencedInstanceIsSuspectedThenDeclaredDead) {
  Start(4);
  // Four members: k = 2, min = 4 x 200 ms = 800 ms, max = 4.8 s; the other
  // three confirm quickly, so the verdict comes near the minimum.
  nodes_[3].transport->Silence(true);
  // Start of the silence, used for the upper bound on how long the verdict may take.
  const auto silenced_at = std::chrono::steady_clock::now();
  Membership& observer = *nodes_[0].m;
  // Any state other than alive ends this wait, and the next line then requires that state to be
  // suspect rather than dead.
  ASSERT_TRUE(Eventually([&] { return stateOf(observer, "n3") != NodeStateType::stateAlive; }));
  const auto suspected_at = std::chrono::steady_clock::now();
  EXPECT_EQ(stateOf(observer, "n3"), NodeStateType::stateSuspect);
  ASSERT_TRUE(Eventually([&] { return stateOf(observer, "n3") == NodeStateType::stateDead; }));
  const auto dead_at = std::chrono::steady_clock::now();
  // Not before the minimum, counted from the first suspicion anywhere:
  // another member may suspect up to one probe interval (200 ms) before the
  // observer does, and its verdict then reaches the observer by gossip.
  EXPECT_GE(dead_at - suspected_at, 590ms);
  EXPECT_LE(dead_at - silenced_at, 5s);
  // NumMembers on the other three drops to 3 once they see n3 as dead, so the dead node is no
  // longer counted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Eventually([&] { return nodes_[i].m->NumMembers() == 3; }));
  }
}

TEST_F(ClusterTest, FalselySuspectedMemberRefutes) {
  Start(3);
  Membership& accuser = *nodes_[0].m;
  // Uses n1's current incarnation, so the injected suspicion is not stale and does take effect on
  // the accuser.
  const std::uint32_t inc = accuser.nodeStateForTesting("n1")->Incarnation;
  // Only the accuser's local view changes here. n1 has to learn of the suspicion through the
  // cluster and answer with a higher incarnation.
  accuser.suspectForTesting(Suspect{.Incarnation = inc, .Node = "n1", .From = "n0"});
  EXPECT_EQ(stateOf(accuser, "n1"), NodeStateType::stateSuspect);
  ASSERT_TRUE(Eventually([&] {
    auto s = accuser.nodeStateForTesting("n1");
    // The accuser returns to alive only after receiving n1's refutation, which carries an
    // incarnation above the one that was suspected.
    return s->State == NodeStateType::stateAlive && s->Incarnation > inc;
  }));
  EXPECT_GT(nodes_[1].m->incarnationForTesting(), inc);
  // It never turned dead anywhere.
  for (auto& in : nodes_) EXPECT_EQ(in.m->NumMembers(), 3);
}

TEST_F(ClusterTest, LeavingMemberIsSeenAsLeft) {
  Start(3);
  // Leave is given 2 s to spread the departure before it returns.
  ASSERT_TRUE(nodes_[2].m->Leave(2s).has_value());
  for (int i = 0; i < 2; ++i) {
    // A member that left shows up as dead in the other members' state.
    EXPECT_TRUE(
        Eventually([&] { return stateOf(*nodes_[i].m, "n2") == NodeStateType::stateDead; }));
  }
  EXPECT_TRUE(nodes_[2].m->Shutdown().has_value());
  EXPECT_EQ(nodes_[0].m->NumMembers(), 2);
}

TEST_F(ClusterTest, RestartedMemberRejoins) {
  Start(3);
  const int port = nodes_[2].transport->port();
  // Destroying the membership without Leave looks like a crash to the others, so they must detect
  // it by probing.
  nodes_[2].m.reset();  // shut down without leaving
  // Dropping the transport closes its socket, so the same port can be bound again below.
  nodes_[2].transport.reset();
  ASSERT_TRUE(Eventually([&] { return stateOf(*nodes_[0].m, "n2") == NodeStateType::stateDead; }));
  // Reusing the old port gives the restarted n2 the same address the cluster already has for it.
  nodes_[2] = start(shortConfig("n2"), port);
  ASSERT_NE(nodes_[2].m, nullptr);
  auto joined = nodes_[2].m->Join({nodes_[0].addr()});
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  // Every member, including those that had marked n2 dead, must count it again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Eventually([&] { return nodes_[i].m->NumMembers() == 3; })) << i;
  }
  EXPECT_EQ(stateOf(*nodes_[0].m, "n2"), NodeStateType::stateAlive);
}

// Default timings with three members: probes every second, 500 ms for the
// direct ack, a suspicion of 4 s (k = 0). A killed member is declared dead
// roughly 5 to 9 s after it went silent.
TEST(DefaultTimings, KilledMemberIsDeclaredDeadInFiveToNineSeconds) {
  std::vector<Instance> nodes;
  for (int i = 0; i < 3; ++i) {
    Config c = DefaultLANConfig();
    c.Name = "d" + std::to_string(i);
    c.BindAddr = "127.0.0.1";
    c.Logger = [](std::string_view) {};
    nodes.push_back(start(std::move(c)));
    ASSERT_NE(nodes.back().m, nullptr);
  }
  // All members join through d0, as in ClusterTest::Start.
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(nodes[i].m->Join({nodes[0].addr()}).has_value());
  ASSERT_TRUE(Eventually([&] {
    return nodes[0].m->NumMembers() == 3 && nodes[1].m->NumMembers() == 3 &&
           nodes[2].m->NumMembers() == 3;
  }));
  // Destroying the membership stops all replies from d2.
  nodes[2].m.reset();
  const auto killed_at = std::chrono::steady_clock::now();
  Membership& observer = *nodes[0].m;
  // Two waits of at most 5 s each: first the suspicion, then the verdict.
  ASSERT_TRUE(Eventually([&] { return stateOf(observer, "d2") != NodeStateType::stateAlive; }));
  const auto suspected_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return stateOf(observer, "d2") == NodeStateType::stateDead; }));
  const auto dead_at = std::chrono::steady_clock::now();
  // Never long before the 4 s suspicion: the other member may have started
  // its own suspicion up to one probe interval (1 s) before the observer saw
  // one, and its verdict reaches the observer by gossip.
  EXPECT_GE(dead_at - suspected_at, 2900ms);
  // The lower bound covers at least the 500 ms direct-ack wait plus the 4 s suspicion.
  EXPECT_GE(dead_at - killed_at, 4500ms);
  EXPECT_LE(dead_at - killed_at, 9500ms);
}

TEST(ClusterKeys, MismatchedKeysNeverJoin) {
  Config a = shortConfig("a");
  // Both keys are 16 bytes long and differ only in content.
  a.SecretKey = std::string(16, 'a');
  Config b = shortConfig("b");
  b.SecretKey = std::string(16, 'b');
  Instance ia = start(std::move(a));
  Instance ib = start(std::move(b));
  ASSERT_NE(ia.m, nullptr);
  ASSERT_NE(ib.m, nullptr);
  auto joined = ib.m->Join({ia.addr()});
  // With different keys neither side can read the other's messages, so the join fails.
  EXPECT_FALSE(joined.has_value());
  // Gives late packets time to arrive, so the check below would also catch a merge that happened
  // after Join returned.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ia.m->NumMembers(), 1);
  EXPECT_EQ(ib.m->NumMembers(), 1);
}

TEST(ClusterKeys, SameKeyJoins) {
  Config a = shortConfig("a");
  // A 32-byte key is accepted, and identical keys let the two members exchange state normally.
  a.SecretKey = std::string(32, 'k');
  Config b = shortConfig("b");
  b.SecretKey = std::string(32, 'k');
  Instance ia = start(std::move(a));
  Instance ib = start(std::move(b));
  ASSERT_NE(ia.m, nullptr);
  ASSERT_NE(ib.m, nullptr);
  auto joined = ib.m->Join({ia.addr()});
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  EXPECT_TRUE(Eventually([&] { return ia.m->NumMembers() == 2 && ib.m->NumMembers() == 2; }));
}

TEST(JoinTest, CountsSuccessesAndReportsOnlyTotalFailure) {
  Instance ia = start(shortConfig("a"));
  Instance ib = start(shortConfig("b"));
  ASSERT_NE(ia.m, nullptr);
  ASSERT_NE(ib.m, nullptr);
  // A closed port next to a live one: one success, no error.
  auto dead_port = SilenceableTransport::New();
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead_port->port());
  dead_port.reset();
  // One of the two addresses works, so Join returns a count of 1 and no error. A failed address
  // does not fail the whole call.
  auto joined = ib.m->Join({dead_addr, ia.addr()});
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  EXPECT_EQ(*joined, 1);
  // When no address succeeds, Join returns an error naming the address that failed.
  auto failed = ib.m->Join({dead_addr});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("Failed to join 127.0.0.1: "), std::string::npos)
      << failed.error().text();
}

TEST(ResolveAddr, LiteralsAndSystemResolver) {
  Instance ia = start(shortConfig("a"));
  ASSERT_NE(ia.m, nullptr);
  // Addresses given without a port resolve to the member's own bind port.
  const auto port = static_cast<std::uint16_t>(ia.transport->port());
  auto v4 = ia.m->resolveAddr("10.0.0.5");
  ASSERT_TRUE(v4.has_value());
  // A literal IPv4 address resolves without a lookup to its four raw address bytes.
  EXPECT_EQ(
      *v4,
      (std::vector<std::pair<std::string, std::uint16_t>>{{std::string("\x0a\0\0\x05", 4), port}}));
  // A bracketed IPv6 literal yields one 16-byte address, which IPString turns back into text.
  auto v6 = ia.m->resolveAddr("[fe80::1]");
  ASSERT_TRUE(v6.has_value());
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(IPString((*v6)[0].first), "fe80::1");
  EXPECT_EQ((*v6)[0].second, port);
  auto local = ia.m->resolveAddr("localhost:1234");  // no dot: system resolver
  ASSERT_TRUE(local.has_value()) << local.error().text();
  bool found = false;
  // The system resolver may return several addresses for localhost, so the test looks for the IPv4
  // loopback among them.
  for (const auto& [ip, p] : *local) found |= IPString(ip) == "127.0.0.1" && p == 1234;
  EXPECT_TRUE(found);
  // A port above 65535 makes resolution fail.
  EXPECT_FALSE(ia.m->resolveAddr("10.0.0.5:99999").has_value());
}

// A DNS server over TCP that answers one query with a CNAME, an A and an
// AAAA record.
class FakeTcpDns {
 public:
  // Binds an OS-chosen loopback port and starts serving at once. The test then learns the port
  // through port() and writes it into the resolver configuration.
  FakeTcpDns() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a serve thread waiting in poll. The jthread member,
  // declared last, is destroyed first and joins that thread before fd_ closes the socket.
  ~FakeTcpDns() { ::shutdown(fd_.get(), SHUT_RDWR); }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Each wait is capped at 5 s, so the thread ends even if no query ever arrives.
    if (::poll(&p, 1, 5000) <= 0) return;
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    std::string in;
    char buf[512];
    // DNS over TCP puts a two-byte big-endian length before the message, so reading continues
    // until the prefix and that many bytes have arrived. For example, a prefix of 0x00 0x1e means
    // 32 bytes in total.
    while (in.size() < 2 || in.size() < 2u + ((unsigned char)in[0] << 8 | (unsigned char)in[1])) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) return;
      const ssize_t n = ::read(c.get(), buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, n);
    }
    // Strips the length prefix, leaving the DNS message itself.
    const std::string query = in.substr(2);
    // Header: same id, a response with one question and three answers.
    std::string resp =
        query.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x03\x00\x00\x00\x00", 10);
    // Copies everything after the 12-byte header, so the answer repeats the question exactly as
    // sent.
    resp += query.substr(12);  // the question as asked
    const std::string ptr("\xc0\x0c", 2), in_ttl("\x00\x01\x00\x00\x00\x3c", 6);
    resp += ptr + std::string("\x00\x05", 2) + in_ttl + std::string("\x00\x04", 2) +
            std::string("\x01x\xc0\x0c", 4);
    resp += ptr + std::string("\x00\x01", 2) + in_ttl + std::string("\x00\x04", 2) +
            std::string("\x0a\x01\x02\x03", 4);
    resp += ptr + std::string("\x00\x1c", 2) + in_ttl + std::string("\x00\x10", 2) +
            std::string("\xfd\x00", 2) + std::string(13, '\0') + std::string("\x07", 1);
    // Puts the two-byte length prefix in front of the response.
    std::string out{static_cast<char>(resp.size() >> 8), static_cast<char>(resp.size() & 0xff)};
    out += resp;
    (void)!::write(c.get(), out.data(), out.size());
    (void)!::read(c.get(), buf, sizeof(buf));
  }

  UniqueFd fd_;
  int port_ = 0;
  std::jthread thread_;
};

TEST(ResolveAddr, TcpFirstLookupUsesTheConfiguredServer) {
  FakeTcpDns dns;
  char path[] = "/tmp/membership-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // A resolver configuration naming the fake server, with its port, as the only nameserver.
  const std::string conf = "# test\nnameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n";
  ASSERT_EQ(::write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
  ::close(fd);
  std::mutex mu;
  std::vector<std::string> lines;
  Config c = shortConfig("a");
  c.DNSConfigPath = path;
  // The membership may log from its own threads, so lines are collected under a mutex.
  c.Logger = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  Instance ia = start(std::move(c));
  ASSERT_NE(ia.m, nullptr);
  auto got = ia.m->resolveAddr("host.example:4000");
  ::unlink(path);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The A record comes first and the AAAA record second; the CNAME contributes no address.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(IPString((*got)[0].first), "10.1.2.3");
  EXPECT_EQ((*got)[0].second, 4000);
  EXPECT_EQ(IPString((*got)[1].first), "fd00::7");
  // Destroying the membership before reading the log guarantees that no logger call runs at the
  // same time as the search.
  ia.m.reset();
  std::lock_guard lock(mu);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[DEBUG] membership: Ignoring CNAME RR in TCP-first answer for 'host.example'"),
      lines.end());
}

TEST(PingTest, AnswersAndTimesOut) {
  Config ca = shortConfig("a");
  // A 1 s probe timeout bounds how long the unanswered ping below waits.
  ca.ProbeInterval = 2s;
  ca.ProbeTimeout = 1s;
  Instance ia = start(std::move(ca));
  Instance ib = start(shortConfig("b"));
  ASSERT_NE(ia.m, nullptr);
  ASSERT_NE(ib.m, nullptr);
  // Pings b directly by address, with no join needed, and returns the round-trip time.
  auto rtt = ia.m->Ping("b", ib.addr());
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
  EXPECT_LT(*rtt, 1s);
  // A ping naming another member is not answered.
  auto wrong = ia.m->Ping("c", ib.addr());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "No response from node c");
  // An empty name is answered.
  EXPECT_TRUE(ia.m->Ping("", ib.addr()).has_value());
}

}  // namespace
}  // namespace brontel::membership
