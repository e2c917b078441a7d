/*
 * Tests for the broker's client connection. Each test builds an engine over a recording fake
 * backend in a temporary directory and joins one client to a socket pair. It writes raw MQTT bytes
 * on the peer end and drives the client by calling its read step directly. Replies are read back
 * on the peer end and compared byte for byte, while the backend's records, the engine's counters
 * and its packet store show what the client did. The plain tests at the end cover the send-order
 * sort, the time text and the data directory helpers.
 */
#include "broker/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/backend.h"
#include "broker/engine.h"
#include "packet/publish.h"
#include "session/memory_session.h"
#include "store/pkstore.h"
#include "testutil/temp_dir.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;

// A backend that accepts or refuses logins as told, hands out fresh memory
// sessions and records what reaches it.
class FakeBackend final : public Backend {
 public:
  void Open(Engine&) override {}
  // Every login gets the answer held in `accept`, whatever the credentials; tests set it before
  // the client reads its CONNECT.
  Result<bool> Authenticate(const ClientPtr&, std::string_view, std::string_view) override {
    return accept;
  }
  // An empty client id is refused with ErrClientIDNull; any other id gets a new empty memory
  // session, with true as the second field of the result.
  Result<SetupResult> Setup(const ClientPtr&, std::string_view id) override {
    if (id.empty()) {
      return Fail(ErrClientIDNull);
    }
    return SetupResult{std::make_shared<session::MemorySession>(), true};
  }
  void QueueOffline(const ClientPtr&) override {}
  // Records each termination reason as text, so tests can check which ending reached the backend
  // and that refused logins reach none.
  Status Terminate(const ClientPtr&, const Error& reason) override {
    std::scoped_lock lock(mu);
    terminated.push_back(reason.text());
    return {};
  }
  Status Subscribe(const ClientPtr&, const packet::Subscription&) override { return {}; }
  Status Unsubscribe(const ClientPtr&, std::string_view) override { return {}; }
  void StoreRetained(const ClientPtr&, const packet::Message&) override {}
  void ClearRetained(const ClientPtr&, std::string_view) override {}
  void QueueRetained(const ClientPtr&, std::string_view) override {}
  // Copies the message under `mu`, because tests inspect these vectors under the same lock after
  // the client has run.
  Status Publish(const ClientPtr&, MessagePtr m) override {
    std::scoped_lock lock(mu);
    published.push_back(*m);
    return {};
  }
  Status PublishMono(MessagePtr m) override {
    std::scoped_lock lock(mu);
    mono.push_back(*m);
    return {};
  }
  // No topic ever has matching clients in this backend.
  Result<std::vector<ClientPtr>> GetMatchTopicClients(std::string_view) override {
    return Fail(ErrNotClients);
  }
  void Flush() override {}

  // Not guarded by `mu`; tests set it before the client is driven.
  bool accept = true;
  std::mutex mu;
  std::vector<packet::Message> published;  // guarded by mu
  std::vector<packet::Message> mono;       // guarded by mu
  std::vector<std::string> terminated;     // guarded by mu
};

// Builds a byte string from small integers; each value is narrowed to char, so 0xFF becomes a byte
// with all bits set.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// CONNECT of client id "c1", clean session, keep-alive 60: 16 bytes.
const std::string kConnect = Bytes(
    {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'});
// The same with a will "w" / "bye" at QoS 0.
const std::string kConnectWithWill =
    Bytes({0x10, 0x16, 0x00, 0x04, 'M',  'Q',  'T', 'T',  0x04, 0x06, 0x00, 0x3C,
           0x00, 0x02, 'c',  '1',  0x00, 0x01, 'w', 0x00, 0x03, 'b',  'y',  'e'});
// CONNECT of client id "c1" keeping its session.
const std::string kConnectPersistent = Bytes(
    {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x00, 0x00, 0x3C, 0x00, 0x02, 'c', '1'});
const std::string kConnack = Bytes({0x20, 0x02, 0x00, 0x00});
const std::string kPingreq = Bytes({0xC0, 0x00});
const std::string kPingresp = Bytes({0xD0, 0x00});
const std::string kDisconnect = Bytes({0xE0, 0x00});

// An engine in a temporary directory and one client over a socket pair; the
// test plays the peer on `peer`.
class ClientTest : public ::testing::Test {
 protected:
  // Starts with a limit large enough not to get in the way; tests of the limit call MakeEngine
  // again with a smaller one.
  void SetUp() override { MakeEngine(268435455); }

  // A fresh engine with packet limit `max_len` (the options are fixed once
  // the engine is built).
  void MakeEngine(std::int64_t max_len) {
    // The client was built from the old engine's client context, so it is released before that
    // engine is closed and destroyed.
    client_.reset();
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
    // The raw pointer stays valid while engine_ owns the backend; it is refreshed on every rebuild
    // so a test never reads a previous engine's backend.
    auto backend = std::make_unique<FakeBackend>();
    backend_ = backend.get();
    EngineOptions opts;
    opts.PubFlush = 0;
    opts.NullStoreTtl = 60;
    opts.Atimeout = 2s;
    opts.MaxPackLen = max_len;
    engine_ = Engine::NewEngineWithBackend(std::move(backend), opts, dir_.path() + "/brontel");
  }

  void TearDown() override {
    // Same order as MakeEngine: client first, then the engine.
    client_.reset();
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
  }

  void NewClient() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The client's end was made non-blocking just above, so its read step stops when the pending
    // bytes run out; the peer end stays blocking for Send and Read.
    peer_.reset(sv[1]);
    client_ = Client::New(engine_->clientContext(), UniqueFd(sv[0]));
  }

  // Handles what the peer sent so far, as one readiness report would.
  [[nodiscard]] Status Receive() {
    // Only failure matters here; the bool from ReadSome is dropped.
    Result<bool> r = client_->ReadSome(256);
    if (!r) {
      return Fail(r.error());
    }
    return {};
  }

  void Send(const std::string& bytes) {
    // A partial write fails the test rather than being retried.
    ASSERT_EQ(::write(peer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads exactly n bytes from the peer side (at most 5 s).
  std::string Read(std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls in 100 ms slices until n bytes have arrived, the deadline passes or the peer end
    // reports end of stream; a shorter result is caught by the callers' comparisons.
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      // Never reads past n, so the bytes of a following packet stay for the next Read.
      const ssize_t r = ::read(peer_.get(), buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // True when nothing is waiting on the peer side.
  bool PeerQuiet() {
    pollfd p{peer_.get(), POLLIN, 0};
    // A 50 ms wait with no readable data counts as quiet.
    return ::poll(&p, 1, 50) == 0;
  }

  void Login() {
    Send(kConnect);
    ASSERT_TRUE(Receive());
    // Login leaves the client connected as "c1" with its CONNACK consumed, so the next Read starts
    // at the next reply.
    ASSERT_EQ(Read(4), kConnack);
  }

  bool Deliver(packet::Message m) {
    // Wraps one message as a run of length one, the same path DeliverRun takes for longer runs.
    const MessagePtr one = std::make_shared<const packet::Message>(std::move(m));
    return client_->DeliverRun(std::span<const MessagePtr>(&one, 1));
  }

  testutil::TempDir dir_;
  FakeBackend* backend_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Client> client_;
  UniqueFd peer_;
};

TEST_F(ClientTest, ReaderRefusesBadInputWithItsError) {
  const struct {
    const char* name;
    std::string bytes;
    bool close_after;
    Error want;
  } cases[] = {
      {"end between packets", "", true, ErrEOF},
      {"end inside the fixed header", Bytes({0x10}), true, ErrUnexpectedEOF},
      {"end inside the body", kConnect.substr(0, 9), true, ErrUnexpectedEOF},
      {"remaining length never ends", Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF}), false, ErrReadBody},
      {"remaining length longer than needed", Bytes({0xC0, 0x80, 0x00, 0xC0, 0x00}), false,
       ErrOverlongLength},
      {"type 0", Bytes({0x00, 0x00}), false, packet::ErrInvalidPacketType},
      {"type 15", Bytes({0xF0, 0x00}), false, packet::ErrInvalidPacketType},
      {"first packet not CONNECT", kPingreq, false, ErrFirstConnect},
      {"above the packet limit", Bytes({0x30, 0x7F}), false, ErrReadLimit},
  };
  // Each case gets a fresh engine with a 100-byte limit and a fresh client, so no case sees state
  // left by another; the last case announces 127 remaining bytes, over that limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine(100);
    NewClient();
    Send(c.bytes);
    // Shutting the peer's write side makes the client see end of stream after the sent bytes,
    // which separates a clean end (ErrEOF) from one inside a packet (ErrUnexpectedEOF).
    if (c.close_after) {
      ::shutdown(peer_.get(), SHUT_WR);
    }
    Status s = Receive();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want.text());
    // A failed read step writes no reply, not even a CONNACK, in any case.
    EXPECT_TRUE(PeerQuiet()) << "nothing is answered";
  }
}

TEST_F(ClientTest, DecodeErrorsEndTheConnection) {
  NewClient();
  Send(Bytes({0xC1, 0x00}));  // PINGREQ with flags 1
  Status s = Receive();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid flags, expected 0, got 1");
}

TEST_F(ClientTest, PacketOfExactlyTheLimitIsRead) {
  MakeEngine(100);
  NewClient();
  Login();
  // PUBLISH QoS 0, topic "t", payload of 95 bytes: 1 + 1 + 98 = 100 bytes.
  std::string pub = Bytes({0x30, 98, 0x00, 0x01, 't'}) + std::string(95, 'x');
  ASSERT_EQ(pub.size(), 100u);
  Send(pub);
  // The limit is inclusive: a packet of exactly MaxPackLen bytes, fixed header included, is
  // accepted and published once.
  ASSERT_TRUE(Receive());
  std::scoped_lock lock(backend_->mu);
  ASSERT_EQ(backend_->published.size(), 1u);
  EXPECT_EQ(backend_->published[0].Payload.size(), 95u);
}

TEST_F(ClientTest, CountersGrowByTheBytesOfEachPacket) {
  NewClient();
  Login();
  // After Login: one 16-byte CONNECT in, one 4-byte CONNACK out.
  EXPECT_EQ(engine_->stats().TotalReceived.load(), 16);
  EXPECT_EQ(engine_->stats().MessageReceived.load(), 1);
  EXPECT_EQ(engine_->stats().TotalSend.load(), 4);
  EXPECT_EQ(engine_->stats().MessageSend.load(), 1);

  Send(kPingreq);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Read(2), kPingresp);
  // PUBLISH QoS 1 "a/b" "hi" id 10 (11 bytes), answered by PUBACK (4 bytes).
  Send(Bytes({0x32, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x0A, 'h', 'i'}));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Read(4), Bytes({0x40, 0x02, 0x00, 0x0A}));

  // Totals count every byte of each packet, fixed header included, so the PINGREQ adds 2 and the
  // PUBLISH 11, not just their bodies.
  EXPECT_EQ(engine_->stats().TotalReceived.load(), 16 + 2 + 11);
  EXPECT_EQ(engine_->stats().MessageReceived.load(), 3);
  EXPECT_EQ(engine_->stats().TotalSend.load(), 4 + 2 + 4);
  EXPECT_EQ(engine_->stats().MessageSend.load(), 3);
}

TEST_F(ClientTest, SecondConnectEndsTheConnectionAndPublishesTheWill) {
  NewClient();
  Send(kConnectWithWill);
  ASSERT_TRUE(Receive());
  ASSERT_EQ(Read(4), kConnack);
  Send(kConnect);
  // A second CONNECT on a connected client fails the read step with ErrDupConnect.
  Status s = Receive();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrDupConnect);
  (void)client_->cleanup(s.error());
  std::scoped_lock lock(backend_->mu);
  ASSERT_EQ(backend_->mono.size(), 1u);
  EXPECT_EQ(backend_->mono[0].Topic, "w");
  EXPECT_EQ(backend_->mono[0].Payload.view(), "bye");
  EXPECT_EQ(backend_->terminated, std::vector<std::string>{"dup connect"});
}

TEST_F(ClientTest, DisconnectEndsWithoutWill) {
  NewClient();
  Send(kConnectWithWill);
  ASSERT_TRUE(Receive());
  Send(kDisconnect);
  // DISCONNECT is reported as the error ErrSafeDisconnect and moves the state to disconnected;
  // cleanup then drops the will instead of publishing it, yet still terminates.
  Status s = Receive();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrSafeDisconnect);
  EXPECT_EQ(client_->state(), kStateDisconnected);
  (void)client_->cleanup(s.error());
  std::scoped_lock lock(backend_->mu);
  EXPECT_TRUE(backend_->mono.empty());
  EXPECT_EQ(backend_->terminated, std::vector<std::string>{"safe disconnect"});
}

TEST_F(ClientTest, RefusedLoginGetsConnack5AndIsNotTerminated) {
  backend_->accept = false;
  NewClient();
  Send(kConnectWithWill);
  // The refusal is the read step's error, but the CONNACK with code 5 is still written first.
  Status s = Receive();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "ErrNotAuthorized");
  EXPECT_EQ(Read(4), Bytes({0x20, 0x02, 0x00, 0x05}));
  // The client never leaves the connecting state and first() stays true.
  EXPECT_EQ(client_->state(), kStateConnecting);
  EXPECT_TRUE(client_->first());
  (void)client_->cleanup(ErrEventReadHup);
  std::scoped_lock lock(backend_->mu);
  EXPECT_TRUE(backend_->terminated.empty());
  EXPECT_TRUE(backend_->mono.empty());
}

TEST_F(ClientTest, PublishLowersQosToTheSubscriptionAndTakesIdentifiers) {
  NewClient();
  Login();
  // SUBSCRIBE id 1: "a/b" at QoS 1.
  Send(Bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01}));
  ASSERT_TRUE(Receive());
  // The SUBACK grants QoS 1 for "a/b", which caps the deliveries below.
  ASSERT_EQ(Read(5), Bytes({0x90, 0x03, 0x00, 0x01, 0x01}));

  const struct {
    packet::QOS qos;
    bool retain;
    std::string want;
  } cases[] = {
      {2, false, Bytes({0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01, 'm'})},
      {1, true, Bytes({0x33, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x02, 'm'})},
      {0, false, Bytes({0x30, 0x06, 0x00, 0x03, 'a', '/', 'b', 'm'})},
  };
  // Each delivery goes out at the lower of message and subscription QoS. QoS 2 becomes 1 with
  // identifier 1, and QoS 1 keeps identifier 2 and its retain flag. QoS 0 is sent without an
  // identifier and takes none.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.qos));
    ASSERT_TRUE(Deliver(packet::Message{"a/b", brontel::Bytes(std::string("m")), c.qos, c.retain}));
    EXPECT_EQ(Read(c.want.size()), c.want);
    EXPECT_FALSE(client_->working());
  }
}

TEST_F(ClientTest, ARunOfDeliveriesSendsAndStoresWhatSingleDeliveriesWould) {
  NewClient();
  Login();
  // SUBSCRIBE id 1: "a/b" at QoS 1 (no subscription matches "x").
  Send(Bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01}));
  ASSERT_TRUE(Receive());
  ASSERT_EQ(Read(5), Bytes({0x90, 0x03, 0x00, 0x01, 0x01}));

  auto msg = [](std::string topic, packet::QOS qos) {
    return std::make_shared<const packet::Message>(
        packet::Message{std::move(topic), brontel::Bytes(std::string("m")), qos, false});
  };
  const MessagePtr run[] = {msg("a/b", 2), msg("a/b", 0), msg("x", 2), msg("a/b", 1)};
  // Four messages in one call must give the same bytes, counters and stored packets as four single
  // deliveries, in the same order.
  EXPECT_TRUE(client_->DeliverRun(run));
  // QoS capped at 1 for "a/b", kept for "x"; identifiers 1, 2, 3 in order.
  const std::string want_1 = Bytes({0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01, 'm'});
  const std::string want_2 = Bytes({0x30, 0x06, 0x00, 0x03, 'a', '/', 'b', 'm'});
  const std::string want_3 = Bytes({0x34, 0x06, 0x00, 0x01, 'x', 0x00, 0x02, 'm'});
  const std::string want_4 = Bytes({0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x03, 'm'});
  const std::string want = want_1 + want_2 + want_3 + want_4;
  EXPECT_EQ(Read(want.size()), want);
  EXPECT_FALSE(client_->working());
  // Sent messages are the CONNACK, the SUBACK and the four PUBLISH packets; sent bytes are 4 + 5
  // plus the run's bytes.
  EXPECT_EQ(engine_->stats().MessageSend.load(), 1 + 1 + 4);
  EXPECT_EQ(engine_->stats().TotalSend.load(), static_cast<std::int64_t>(4 + 5 + want.size()));

  // Only deliveries that took an identifier are kept in the outgoing store "o" for "c1"; the QoS 0
  // one (want_2) is absent.
  auto stored = engine_->packetStore().AllPackets("o", "c1");
  ASSERT_TRUE(stored);
  std::vector<std::string> wires;
  for (const auto& p : *stored) {
    // Each stored packet is encoded back to wire bytes so it can be compared with what was sent.
    std::string w(p->Len(), '\0');
    ASSERT_TRUE(p->Encode({reinterpret_cast<std::uint8_t*>(w.data()), w.size()}));
    wires.push_back(w);
  }
  EXPECT_EQ(wires, (std::vector<std::string>{want_1, want_3, want_4}));
}

TEST_F(ClientTest, AcknowledgementsInOneBurstLeaveTheStoreAsOneByOne) {
  // Stored "o": PUBLISH 1 and 2 at QoS 2, 3 at QoS 1. One burst then brings
  // PUBACK 3, PUBREC 1, PUBCOMP 1, PUBCOMP 2, PUBREC 2: the PUBREL saved for
  // 2 after its PUBCOMP must stay, everything else is gone.
  NewClient();
  Login();
  for (packet::QOS qos : {2, 2, 1}) {
    ASSERT_TRUE(Deliver(packet::Message{"t", brontel::Bytes(std::string("m")), qos, false}));
  }
  ASSERT_EQ(engine_->packetStore().AllPackets("o", "c1")->size(), 3u);
  ASSERT_EQ(Read(24).size(), 24u);  // the three PUBLISH packets, 8 bytes each
  Send(Bytes({0x40, 0x02, 0x00, 0x03, 0x50, 0x02, 0x00, 0x01, 0x70, 0x02,
              0x00, 0x01, 0x70, 0x02, 0x00, 0x02, 0x50, 0x02, 0x00, 0x02}));
  // All twenty bytes are handled by one read step with a limit of 100, which returns false; each
  // of the two PUBREC packets is answered with a PUBREL.
  Result<bool> more = client_->ReadSome(100);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(Read(8), Bytes({0x62, 0x02, 0x00, 0x01, 0x62, 0x02, 0x00, 0x02}));
  auto stored = engine_->packetStore().AllPackets("o", "c1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]->Type(), packet::kPubrel);
  EXPECT_EQ(packet::GetID(*(*stored)[0]), std::optional<packet::ID>(2));
}

TEST_F(ClientTest, InboundQos2IsRoutedOnceOnPubrel) {
  NewClient();
  Login();
  const std::string pub = Bytes({0x34, 0x06, 0x00, 0x01, 't', 0x00, 0x07, 'v'});
  // The same QoS 2 PUBLISH with identifier 7, sent twice, gets a PUBREC each time but does not
  // reach the backend before PUBREL.
  for (int i = 0; i < 2; ++i) {
    Send(pub);
    ASSERT_TRUE(Receive());
    EXPECT_EQ(Read(4), Bytes({0x50, 0x02, 0x00, 0x07}));
  }
  {
    std::scoped_lock lock(backend_->mu);
    EXPECT_TRUE(backend_->published.empty());
  }
  // The PUBREL releases the message exactly once, with QoS 2 kept, and is answered with PUBCOMP.
  Send(Bytes({0x62, 0x02, 0x00, 0x07}));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Read(4), Bytes({0x70, 0x02, 0x00, 0x07}));
  {
    std::scoped_lock lock(backend_->mu);
    ASSERT_EQ(backend_->published.size(), 1u);
    EXPECT_EQ(backend_->published[0].QOS, 2);
  }
  // A second PUBREL for the completed identifier is not stored any more.
  Send(Bytes({0x62, 0x02, 0x00, 0x07}));
  EXPECT_FALSE(Receive());
}

TEST_F(ClientTest, PacketThatArrivesInPiecesIsHandledOnceComplete) {
  NewClient();
  Login();
  // PUBLISH QoS 0 "t" with a 100,000-byte payload: larger than the
  // read-ahead buffer, so it continues in a buffer of its own.
  std::string payload(100000, 'p');
  // The three length bytes encode 100003 (35 + 13·128 + 6·16384), the size of topic field and
  // payload.
  std::string pub = Bytes({0x30, 0xA3, 0x8D, 0x06, 0x00, 0x01, 't'}) + payload;
  ASSERT_EQ(pub.size(), 1u + 3u + 100003u);
  // Chunks start at 0, 30000, 60000 and 90000; the last holds 10007 bytes, and the message is
  // published only after it arrives.
  for (std::size_t off = 0; off < pub.size(); off += 30000) {
    Send(pub.substr(off, 30000));
    ASSERT_TRUE(Receive()) << "a partial packet is kept, not an error";
    std::scoped_lock lock(backend_->mu);
    EXPECT_EQ(backend_->published.size(), off + 30000 >= pub.size() ? 1u : 0u) << off;
  }
  std::scoped_lock lock(backend_->mu);
  ASSERT_EQ(backend_->published.size(), 1u);
  EXPECT_EQ(backend_->published[0].Payload.view(), payload);
}

TEST_F(ClientTest, UnacknowledgedPacketsAreResentInTheOrderFirstSent) {
  // Identifiers 65534, 65535, then 1 and 2 after the wrap: stored under text
  // keys they list as 1, 2, 65534, 65535.
  for (packet::ID id : {1, 65535, 2, 65534}) {
    packet::Publish p;
    p.Message = packet::Message{
        "t", brontel::Bytes(std::string(1, static_cast<char>('a' + id % 4))), 1, false};
    p.ID = id;
    ASSERT_TRUE(engine_->packetStore().SavePacket("o", "c1", p));
  }
  NewClient();
  Send(kConnectPersistent);
  ASSERT_TRUE(Receive());
  // Reconnecting with a kept session gets a CONNACK whose session-present byte is 1, then every
  // stored packet is resent with DUP set.
  ASSERT_EQ(Read(4), Bytes({0x20, 0x02, 0x01, 0x00}));
  // Each: 0x3A (PUBLISH QoS 1 DUP), length 6, "t", identifier, one byte.
  const std::string want = Bytes({0x3A, 0x06, 0x00, 0x01, 't', 0xFF, 0xFE, 'c'}) +
                           Bytes({0x3A, 0x06, 0x00, 0x01, 't', 0xFF, 0xFF, 'd'}) +
                           Bytes({0x3A, 0x06, 0x00, 0x01, 't', 0x00, 0x01, 'b'}) +
                           Bytes({0x3A, 0x06, 0x00, 0x01, 't', 0x00, 0x02, 'c'});
  EXPECT_EQ(Read(want.size()), want);
}

TEST(SortBySendOrder, StartsAfterTheWidestGap) {
  const struct {
    std::vector<packet::ID> in;
    std::vector<packet::ID> want;
  } cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{3, 1, 2}, {1, 2, 3}},
      {{2, 10, 1, 100, 101}, {1, 2, 10, 100, 101}},
      {{1, 2, 65534, 65535}, {65534, 65535, 1, 2}},
      {{65535, 1}, {65535, 1}},
      {{30000, 40000, 5}, {30000, 40000, 5}},
  };
  // The order starts after the widest gap between neighbouring identifiers, with the step across
  // the wrap included. For {30000, 40000, 5} the 29995 from 5 to 30000 is wider than 10000 and
  // than the step from 40000 round to 5, so 30000 comes first.
  for (const auto& c : cases) {
    std::vector<packet::ID> ids = c.in;
    SortBySendOrder(ids);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(LocalTimeText, FormatsLikeTheDenyListExpects) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::system_clock;
  // 2009-11-10 23:00:00 UTC.
  const system_clock::time_point base = system_clock::from_time_t(1257894000);
  // TZ is set to UTC so the text does not depend on the host; the fraction has up to nine digits,
  // trailing zeros dropped, and is left out when zero.
  const struct {
    std::chrono::nanoseconds plus;
    std::string want;
  } cases[] = {
      {0ns, "2009-11-10 23:00:00 +0000 UTC"},
      {500ms, "2009-11-10 23:00:00.5 +0000 UTC"},
      {123456789ns, "2009-11-10 23:00:00.123456789 +0000 UTC"},
      {1s + 10us, "2009-11-10 23:00:01.00001 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LocalTimeText(base + std::chrono::duration_cast<system_clock::duration>(c.plus)),
              c.want);
  }
}

TEST(DataDirFor, LiesBesideTheExecutable) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string exe;
    std::string want;
  } cases[] = {
      {"/brontel", "/data"},
      {"/opt/brontel/brontel", "/opt/brontel/data"},
      {"/opt/x/../brontel/brontel", "/opt/brontel/data"},
      {"brontel", cwd + "/data"},
      {"./bin/brontel", cwd + "/bin/data"},
  };
  // Relative paths are made absolute against the working directory and ".." is resolved; the
  // result is a "data" directory beside the executable, so "/brontel" gives "/data".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto got = DataDirFor(c.exe);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace brontel::broker
