#include "membership/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "membership/net.h"
#include "membership/test_fakes.h"
#include "testutil/eventually.h"

namespace brontel::membership {
namespace {

using namespace std::string_literals;

// IPString renders the 16-byte IPv4-mapped form as a dotted quad, the same as 4 bytes. ParseIP
// returns IPv4 in 4 bytes. JoinHostPort brackets only IPv6 hosts.
TEST(Addresses, FormatAndParse) {
  EXPECT_EQ(IPString("\x7f\x00\x00\x01"s), "127.0.0.1");
  EXPECT_EQ(IPString("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x00\x00\x02"s), "10.0.0.2");
  EXPECT_EQ(IPString(*ParseIP("fe80::1")), "fe80::1");
  EXPECT_EQ(IPString(""), "<nil>");
  EXPECT_EQ(ParseIP("10.1.2.3"), "\x0a\x01\x02\x03"s);
  EXPECT_EQ(ParseIP("nonsense"), std::nullopt);
  EXPECT_EQ(JoinHostPort("::1", 7946), "[::1]:7946");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 7946), "10.0.0.1:7946");

  // A port of -1 marks inputs SplitHostPort must refuse: a missing port, a port above 65535, extra
  // colons without brackets, brackets without a port, and a non-numeric port. Port 0 is accepted.
  const struct {
    std::string in;
    std::string host;
    int port;  // -1: error
  } cases[] = {
      {"10.0.0.1:7946", "10.0.0.1", 7946},
      {"[::1]:80", "::1", 80},
      {"host:0", "host", 0},
      {"host", "", -1},
      {"host:65536", "", -1},
      {"a:b:c", "", -1},
      {"[::1]", "", -1},
      {"host:x", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = SplitHostPort(c.in);
    // ASSERT stops the test on a success/failure mismatch, so the field checks below only run on
    // results of the expected kind.
    ASSERT_EQ(got.has_value(), c.port >= 0);
    if (got) {
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

TEST(Addresses, PrivateRanges) {
  const struct {
    std::string ip;
    bool priv;
  } cases[] = {
      {"10.1.2.3", true},        {"172.16.0.1", true},  {"172.31.255.1", true},
      {"172.32.0.1", false},     {"192.168.1.1", true}, {"100.64.0.1", true},
      {"100.128.0.1", false},    {"8.8.8.8", false},    {"127.0.0.1", false},
      {"fd00::1", true},         {"fc00::1", true},     {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsPrivateIP(*ParseIP(c.ip)), c.priv);
  }
}

// The cases follow PickAdvertiseIP's order. A private IPv4 address wins over earlier public and
// loopback entries, and among private ones the first listed wins. A private IPv6 address beats a
// public IPv4 one. With nothing private, the first public non-link-local address is picked with
// fallback set. Loopback-only picks IPv4 loopback even when it is listed second. An empty list
// gives nullopt.
TEST(Addresses, PickAdvertiseIPFallsBackWithoutPrivateAddress) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, bool>> addrs;  // text, loopback
    std::string want;                                 // empty: none
    bool fallback;
  } cases[] = {
      {"private v4 wins",
       {{"8.8.8.8", false}, {"::1", true}, {"10.0.0.1", false}},
       "10.0.0.1",
       false},
      {"first private v4", {{"172.16.0.1", false}, {"192.168.0.1", false}}, "172.16.0.1", false},
      {"private v6 when no v4", {{"fd00::1", false}, {"8.8.8.8", false}}, "fd00::1", false},
      {"public only",
       {{"127.0.0.1", true}, {"fe80::1", false}, {"203.0.113.5", false}},
       "203.0.113.5",
       true},
      {"loopback only", {{"::1", true}, {"127.0.0.1", true}}, "127.0.0.1", true},
      {"link-local is skipped",
       {{"fe80::1", false}, {"169.254.1.1", false}, {"::1", true}},
       "::1",
       true},
      {"nothing", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceAddr> addrs;
    // Every case text must be valid IP text because ParseIP is dereferenced. The loopback flag
    // comes from the case, not from the address bytes.
    for (const auto& [text, loopback] : c.addrs) addrs.push_back({*ParseIP(text), loopback});
    const auto got = PickAdvertiseIP(addrs);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(IPString(got->ip), c.want);
    EXPECT_EQ(got->fallback, c.fallback);
  }
}

// An empty config has no BindAddrs.
TEST(NetTransport, RequiresBindAddress) {
  EXPECT_EQ(NewNetTransport({}).error().text(), "At least one bind address is required");
}

// The first transport binds port 0 so the kernel chooses a port. The second asks for that same
// port on the same address, and the error names the TCP listener, the quoted address, the port and
// the system error text.
TEST(NetTransport, BindConflictIsReported) {
  auto a = NewNetTransport({{"127.0.0.1"}, 0, {}});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const int port = (*a)->GetAutoBindPort();
  auto b = NewNetTransport({{"127.0.0.1"}, port, {}});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "Failed to start TCP listener on \"127.0.0.1\" port " +
                                  std::to_string(port) + ": Address already in use");
}

// Covers three cases: an explicit ip is parsed and the given port passed through; unparsable text
// is an error; an empty ip on a specific bind gives the bound address in 16-byte form with the
// real listener port instead of the 9000 passed in.
TEST(NetTransport, FinalAdvertiseAddr) {
  LogSink sink;
  auto t = NewNetTransport({{"127.0.0.1"}, 0, sink.logger()});
  ASSERT_TRUE(t.has_value());
  const auto port = static_cast<std::uint16_t>((*t)->GetAutoBindPort());
  EXPECT_EQ((*t)->FinalAdvertiseAddr("10.0.0.7", 9000), (AdvertiseAddr{"\x0a\x00\x00\x07"s, 9000}));
  EXPECT_EQ((*t)->FinalAdvertiseAddr("bad", 9000).error().text(),
            "Failed to parse advertise address \"bad\"");
  // Bound to a specific address: that address (16-byte form) and the real port.
  EXPECT_EQ((*t)->FinalAdvertiseAddr("", 9000),
            (AdvertiseAddr{"\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\x00\x00\x01"s, port}));

  // Bound to every address: some address of this host, never failing for
  // want of a private one.
  auto any = NewNetTransport({{"0.0.0.0"}, 0, sink.logger()});
  ASSERT_TRUE(any.has_value());
  // The port argument 1 is ignored here, since the port comes from the first TCP listener. The
  // warning is checked only when the chosen address is not private, because whether a host has a
  // private address differs between machines.
  const auto adv = (*any)->FinalAdvertiseAddr("", 1);
  ASSERT_TRUE(adv.has_value()) << adv.error().text();
  EXPECT_EQ(adv->ip.size(), 16u);
  EXPECT_EQ(adv->port, (*any)->GetAutoBindPort());
  if (!IsPrivateIP(adv->ip)) {
    EXPECT_TRUE(sink.HasPrefix(
        "[WARN] membership: No private IP address found, and explicit IP not provided; "
        "advertising "));
  }
}

// Two members' network sides over real sockets on loopback.
class Pair : public testing::Test {
 protected:
  // One member's parts. net is declared after transport, so it is destroyed first, while the
  // transport it was given still exists.
  struct Side {
    LogSink sink;
    FakeHandlers handlers;
    std::unique_ptr<NetTransport> transport;
    std::unique_ptr<Network> net;
    std::string addr;
  };

  // handlers.network is set before Start, so handlers can reach the network as soon as messages
  // arrive. addr is what the other side sends to.
  void Open(Side& s, std::shared_ptr<Keyring> ring, bool compression = true) {
    auto t = NewNetTransport({{"127.0.0.1"}, 0, s.sink.logger()});
    ASSERT_TRUE(t.has_value()) << t.error().text();
    s.transport = std::move(*t);
    NetworkConfig cfg;
    cfg.keyring = std::move(ring);
    cfg.EnableCompression = compression;
    cfg.logger = s.sink.logger();
    cfg.GossipPort = static_cast<std::uint16_t>(s.transport->GetAutoBindPort());
    s.net = std::make_unique<Network>(cfg, *s.transport, s.handlers);
    s.handlers.network = s.net.get();
    s.net->Start();
    s.addr = "127.0.0.1:" + std::to_string(s.transport->GetAutoBindPort());
  }

  // The null checks let teardown skip sides never opened. The transport is shut down first so its
  // listener threads stop before the network stops.
  static void Close(Side& s) {
    if (s.transport) (void)s.transport->Shutdown();
    if (s.net) s.net->Stop();
  }
  void TearDown() override {
    Close(a_);
    Close(b_);
  }

  // A keyring holding one key. A failed AddKey is recorded as a test failure, but the ring is
  // still returned.
  static std::shared_ptr<Keyring> Ring(const std::string& key) {
    auto r = std::make_shared<Keyring>();
    EXPECT_TRUE(r->AddKey(key).has_value());
    return r;
  }

  Side a_, b_;
};

// Each case opens fresh local sides instead of a_ and b_, so every mode starts with new
// transports, and it closes them at the end of the iteration.
TEST_F(Pair, PacketsAndStreamsPlainCompressedEncrypted) {
  const struct {
    std::string name;
    std::shared_ptr<Keyring> ka, kb;
    bool compression;
  } cases[] = {
      {"plain", nullptr, nullptr, false},
      {"compressed", nullptr, nullptr, true},
      {"encrypted", Ring("0123456789abcdef"), Ring("0123456789abcdef"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a, b;
    Open(a, c.ka, c.compression);
    Open(b, c.kb, c.compression);
    // Counting calls beforehand lets the wait below require exactly one new call.
    const std::size_t before = b.handlers.calls().size();
    const std::string meta(300, 'm');
    ASSERT_TRUE(a.net->encodeAndSendMsg(b.addr, MessageType::pingMsg, Ping{5, meta}).has_value());
    ASSERT_TRUE(testutil::Eventually([&] { return b.handlers.calls().size() == before + 1; }));
    EXPECT_EQ(b.handlers.calls().back().what, "ping");
    EXPECT_EQ(b.handlers.calls().back().from, a.addr);
    // Decoding the body back to the same Ping shows that the 300-byte meta field survives
    // compression and encryption unchanged.
    EXPECT_EQ(decode<Ping>(b.handlers.calls().back().body), (Ping{5, meta}));

    ASSERT_TRUE(a.net->SendReliable(b.addr, "over a stream").has_value());
    ASSERT_TRUE(testutil::Eventually([&] {
      const auto calls = b.handlers.calls();
      // Stream data shows up as a "user" call with an empty sender.
      return !calls.empty() && calls.back() == Call{"user", "over a stream", ""};
    }));
    Close(a);
    Close(b);
  }
}

// With different keys, b cannot decrypt the packet. b logs the failure with the sender's address
// and calls no handler.
TEST_F(Pair, KeyMismatchIsDroppedAndLogged) {
  Open(a_, Ring("0123456789abcdef"));
  Open(b_, Ring("fedcba9876543210"));
  ASSERT_TRUE(a_.net->encodeAndSendMsg(b_.addr, MessageType::pingMsg, Ping{1, "b"}).has_value());
  EXPECT_TRUE(testutil::Eventually([&] {
    return b_.sink.Has(
        "[ERR] membership: Decrypt packet failed: No installed keys could decrypt "
        "the message from=" +
        a_.addr);
  }));
  EXPECT_TRUE(b_.handlers.calls().empty());
  // The stream is refused too.
  ASSERT_TRUE(a_.net->SendReliable(b_.addr, "x").has_value());
  EXPECT_TRUE(testutil::Eventually([&] {
    return b_.sink.HasPrefix(
        "[ERR] membership: failed to receive: No installed keys could decrypt the message");
  }));
}

TEST_F(Pair, EmptyDatagramIsLoggedOnly) {
  Open(b_, nullptr);
  // A plain socket sends a zero-length datagram directly to b's UDP port, bypassing any Network.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(b_.transport->GetAutoBindPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // getsockname reads the ephemeral port the kernel gave the sending socket, so the expected log
  // line can name the exact sender.
  sockaddr_in me{};
  socklen_t len = sizeof(me);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  ::close(fd);
  const std::string want = "[ERR] membership: UDP packet too short (0 bytes) from=127.0.0.1:" +
                           std::to_string(ntohs(me.sin_port));
  EXPECT_TRUE(testutil::Eventually([&] { return b_.sink.Has(want); }));
  // Only one log line: the empty datagram produces this single error and nothing else.
  EXPECT_EQ(b_.sink.lines().size(), 1u);
  EXPECT_TRUE(b_.handlers.calls().empty());
}

// Port 1 on loopback is expected to refuse the connection. "no-port" cannot be split into host and
// port. After Shutdown, a send to a valid address must fail.
TEST_F(Pair, DialTimeoutAndWriteToErrors) {
  Open(a_, nullptr);
  EXPECT_FALSE(a_.transport->DialTimeout("127.0.0.1:1", std::chrono::seconds(1)).has_value());
  EXPECT_FALSE(a_.transport->WriteTo("x", "no-port").has_value());
  ASSERT_TRUE(a_.transport->Shutdown().has_value());
  EXPECT_FALSE(a_.transport->WriteTo("x", "127.0.0.1:9").has_value());
}

}  // namespace
}  // namespace brontel::membership
