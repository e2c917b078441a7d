/*
 * Exercises KorvoBackend through a real Engine built in a temporary directory, with clients that
 * log in by writing raw MQTT CONNECT bytes into a socket pair and letting the broker-side client
 * read them. Tests then call backend methods directly and check the engine's stats counters, its
 * session store and retained tree, routing through GetMatchTopicClients, and the bytes that arrive
 * on the test's end of each socket. FakeExtension records every request and notification, so tests
 * can check the exact path and JSON fields. Mode 2 tests call MakeEngineWithAuth before
 * UseExtension, because engine options are fixed at construction and the extension must be
 * installed on the backend that engine owns.
 */
#include "broker/korvo_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "broker/client.h"
#include "broker/engine.h"
#include "store/store.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"
#include "topic/topic.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An extension service that records every exchange and answers requests
// from a table by path (no entry: the request fails, as with no answer).
class FakeExtension final : public ExtensionService {
 public:
  // One recorded exchange. request is true for Request and false for Notify, which lets tests tell
  // a call that waits for an answer from a notification.
  struct Sent {
    std::string path;
    json fields;
    bool request;
  };

  // The exchange is recorded before the answer is looked up, so a failing request still appears in
  // sent. A path with no entry in answers fails with Error("result nil").
  Result<json> Request(std::string_view path, const json& fields) override {
    std::scoped_lock lock(mu);
    sent.push_back({std::string(path), fields, true});
    auto it = answers.find(std::string(path));
    if (it == answers.end()) {
      return Fail(Error("result nil"));
    }
    return it->second;
  }
  // Notifications are only recorded; they get no answer and cannot fail.
  void Notify(std::string_view path, const json& fields) override {
    std::scoped_lock lock(mu);
    sent.push_back({std::string(path), fields, false});
  }
  // Returns everything recorded so far and empties the log, so each check sees only what the steps
  // after the previous Take caused. Tests call it with (void) to drop the traffic produced by
  // logins.
  std::vector<Sent> Take() {
    std::scoped_lock lock(mu);
    return std::exchange(sent, {});
  }

  std::mutex mu;
  std::map<std::string, json> answers;  // set before use
  std::vector<Sent> sent;               // guarded by mu
};

// Each int is truncated to a char, so values must fit in a byte; for example, Str({0x20, 0x02}) is
// the two-byte CONNACK header that Login checks for.
std::string Str(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Produces a two-byte big-endian length followed by the bytes. For example, LP("MQTT") is 0x00
// 0x04 followed by the four letters.
std::string LP(std::string_view s) {
  return Str({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)}) + std::string(s);
}

// A whole packet; bodies stay below 128 bytes here.
std::string Pkt(int first, const std::string& body) {
  // The remaining length is written as a single byte, and one byte encodes only lengths 0 to 127,
  // which is why bodies must stay below 128.
  return Str({first, static_cast<int>(body.size())}) + body;
}

// Builds a version 4 CONNECT. Worked example: Connect("c1", true) has flags 0x02 and body
// LP("MQTT") (6 bytes) + 4 header bytes + LP("c1") (4 bytes) = 14, so the packet starts 0x10 0x0E.
std::string Connect(std::string_view id, bool clean, std::optional<std::string> user = {},
                    std::optional<std::string> pass = {}) {
  // Flag bits: 0x02 means a clean session, 0x80 means a username follows, and 0x40 means a
  // password follows. The username is appended before the password, in the order the payload
  // expects.
  int flags = clean ? 0x02 : 0;
  std::string payload = LP(id);
  if (user) {
    flags |= 0x80;
    payload += LP(*user);
  }
  if (pass) {
    flags |= 0x40;
    payload += LP(*pass);
  }
  // The variable header is the protocol name, level 4, the flags, and a two-byte keep-alive of 0,
  // 60.
  return Pkt(0x10, LP("MQTT") + Str({4, flags, 0, 60}) + payload);
}

packet::Subscription Sub(std::string topic, packet::QOS qos) {
  return packet::Subscription{std::move(topic), qos};
}

// qos defaults to 0, the only level NextPublish can parse on the receiving side.
MessagePtr Msg(std::string topic, std::string payload, packet::QOS qos = 0) {
  return std::make_shared<const packet::Message>(
      packet::Message{std::move(topic), Bytes(std::move(payload)), qos, false});
}

// One logged-in client and the test's end of its connection.
struct Peer {
  // The broker-side client; its socket end is sv[0] from Open.
  ClientPtr client;
  // The test's end of the socket pair, which Read and Quiet poll.
  UniqueFd fd;
};

// An engine with the real backend in a temporary directory; clients log in
// over socket pairs with real CONNECT packets.
class KorvoBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEngine({}); }

  // A fresh engine with `opts` (options are fixed once the engine is built).
  void MakeEngine(EngineOptions opts) {
    // Peers of the previous engine are dropped first. The old engine is then closed and released
    // before a new one is built over the same dir_.Sub("brontel") directory.
    peers_.clear();
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
    auto backend = KorvoBackend::NewKorvoBackend();
    backend_ = backend.get();
    // These three options are forced whatever the caller passed, so every engine in these tests
    // shares them.
    opts.PubFlush = 0;
    opts.NullStoreTtl = 60;
    opts.Atimeout = 2s;
    // Ownership of the backend moves into the engine here, so backend_ stays valid only until
    // engine_ is reset.
    engine_ = Engine::NewEngineWithBackend(std::move(backend), opts, dir_.Sub("brontel"));
    // Open binds the backend to the engine after construction; the backend methods the tests call
    // rely on the engine_ it stores.
    backend_->Open(*engine_);
  }

  // AuthStd selects the login mode; the tests pass 2, the extension-service mode.
  void MakeEngineWithAuth(int mode) {
    EngineOptions opts;
    opts.AuthStd = mode;
    opts.CoapAddress = "127.0.0.1:5683";
    MakeEngine(opts);
  }

  void TearDown() override {
    peers_.clear();
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
  }

  // Installs the extension on the current backend_ only. Rebuilding the engine afterwards yields a
  // backend without it, which is why mode 2 tests rebuild first.
  void UseExtension() {
    ext_ = std::make_shared<FakeExtension>();
    backend_->SetExtensionService(ext_);
  }

  // A new connection that sent `connect`; the result of handling it.
  [[nodiscard]] Result<Peer*> Open(const std::string& connect) {
    // sv[0] becomes the broker-side client's socket and is made non-blocking; sv[1] is the test's
    // end.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(Error("socketpair"));
    }
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto p = std::make_unique<Peer>();
    p->fd.reset(sv[1]);
    p->client = Client::New(engine_->clientContext(), UniqueFd(sv[0]));
    // The whole CONNECT is written before ReadSome runs, so that single call handles the login and
    // its result is the login's outcome.
    if (::write(p->fd.get(), connect.data(), connect.size()) !=
        static_cast<ssize_t>(connect.size())) {
      return Fail(Error("write"));
    }
    Result<bool> s = p->client->ReadSome(1);
    // The peer is kept even when the login fails, so tests can still read the refusing CONNACK
    // from peers_ or reach the unfinished client.
    peers_.push_back(std::move(p));
    if (!s) {
      return Fail(s.error());
    }
    return peers_.back().get();
  }

  // Logs a client in and swallows its CONNACK.
  Peer& Login(std::string_view id, bool clean = true) {
    // Aborts on failure because no reference could be returned. Only the first two of the four
    // CONNACK bytes are checked, so the return code is not.
    auto p = Open(Connect(id, clean));
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) {
      std::abort();
    }
    EXPECT_EQ(Read(**p, 4).substr(0, 2), Str({0x20, 0x02}));
    return **p;
  }

  // Reads n bytes from the peer side (at most 5 s).
  static std::string Read(Peer& p, std::size_t n) {
    // Polls in 50 ms slices until n bytes arrive, the 5 s deadline passes, or the socket reports
    // EOF or an error. It may return fewer bytes, which then show up as a mismatch in the caller's
    // comparison.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{p.fd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char buf[512];
      // Each read is capped at the bytes still wanted, so any following packet stays in the socket
      // for the next call.
      const ssize_t r = ::read(p.fd.get(), buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // The topic and payload of the next QoS 0 PUBLISH sent to `p`.
  static std::pair<std::string, std::string> NextPublish(Peer& p) {
    const std::string head = Read(p, 2);
    // The high nibble 3 is PUBLISH. Anything else comes back as a marker plus the raw bytes, so
    // the test's comparison fails and shows them.
    if (head.size() < 2 || (static_cast<unsigned char>(head[0]) >> 4) != 3) {
      return {"<no publish>", head};
    }
    // Assumes a one-byte remaining length and QoS 0, so no packet identifier follows the topic.
    // Example: topic "b" with a 4-byte payload gives body 00 01 'b' plus the payload, so n = 1.
    const std::string body = Read(p, static_cast<unsigned char>(head[1]));
    const std::size_t n =
        (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
    return {body.substr(2, n), body.substr(2 + n)};
  }

  // True when nothing becomes readable within 200 ms.
  static bool Quiet(Peer& p) {
    pollfd pfd{p.fd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 200) == 0;
  }

  testutil::TempDir dir_;
  KorvoBackend* backend_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<FakeExtension> ext_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// The counters count distinct client-filter pairs. Repeating a filter changes neither counter, and
// TotalMaxSub rises with each new pair and never falls. Unsubscribing an unheld filter, even at
// zero, leaves both counters alone, as the trace down to "subscribe after zero" shows.
TEST_F(KorvoBackendTest, SubscriptionCountersCountPairsAndNeverGoNegative) {
  Peer& p = Login("c1");
  const struct {
    const char* step;
    bool subscribe;
    const char* filter;
    std::int64_t current, total;
  } steps[] = {
      {"first subscription", true, "a/b", 1, 1},
      {"same filter again", true, "a/b", 1, 1},
      {"second filter", true, "a/+", 2, 2},
      {"unsubscribe a/b", false, "a/b", 1, 2},
      {"unsubscribe a/b again: a/+ is still held", false, "a/b", 1, 2},
      {"unsubscribe a/+", false, "a/+", 0, 2},
      {"unsubscribe at zero", false, "x", 0, 2},
      {"subscribe after zero", true, "c", 1, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.subscribe) {
      ASSERT_TRUE(backend_->Subscribe(p.client, Sub(s.filter, 1)));
    } else {
      ASSERT_TRUE(backend_->Unsubscribe(p.client, s.filter));
    }
    EXPECT_EQ(engine_->stats().CurrentSub.load(), s.current);
    EXPECT_EQ(engine_->stats().TotalMaxSub.load(), s.total);
  }
}

// Terminate drops all of c1's pairs (x and y) at once, leaving c2's x; the total keeps its peak of
// 3.
TEST_F(KorvoBackendTest, TerminationLowersTheSubscriptionsHeld) {
  Peer& a = Login("c1");
  Peer& b = Login("c2");
  ASSERT_TRUE(backend_->Subscribe(a.client, Sub("x", 0)));
  ASSERT_TRUE(backend_->Subscribe(a.client, Sub("y", 0)));
  ASSERT_TRUE(backend_->Subscribe(b.client, Sub("x", 0)));
  ASSERT_EQ(engine_->stats().CurrentSub.load(), 3);
  ASSERT_TRUE(backend_->Terminate(a.client, Error("EventReadHupError")));
  EXPECT_EQ(engine_->stats().CurrentSub.load(), 1);
  EXPECT_EQ(engine_->stats().TotalMaxSub.load(), 3);
}

// For a non-clean session only QoS 1 and 2 filters reach the session store. Subscribing b again at
// QoS 0 removes it from the store, just as unsubscribing removes a. A clean session stores
// nothing.
TEST_F(KorvoBackendTest, PersistentSubscriptionsAreStoredWhenMade) {
  Peer& p = Login("dev", false);
  auto stored = [&] {
    std::vector<std::string> out;
    for (const auto& s : engine_->sessionStore().GetSubscriptionStoreAllByObjectMix("dev")) {
      out.push_back(s.Topic + ":" + std::to_string(s.QOS));
    }
    return out;
  };
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("a", 1)));
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("b", 2)));
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("c", 0)));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a:1", "b:2"})) << "QoS 0 is not kept";
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("b", 0)));
  ASSERT_TRUE(backend_->Unsubscribe(p.client, "a"));
  EXPECT_TRUE(stored().empty());

  Peer& q = Login("clean", true);
  ASSERT_TRUE(backend_->Subscribe(q.client, Sub("a", 1)));
  EXPECT_TRUE(engine_->sessionStore().GetSubscriptionStoreAllByObjectMix("clean").empty());
}

// CurrentClient falls when a client terminates, while TotalMaxClient keeps its peak of 2.
TEST_F(KorvoBackendTest, LoginsAreCountedUntilTerminated) {
  Peer& a = Login("c1");
  Login("c2");
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 2);
  EXPECT_EQ(engine_->stats().TotalMaxClient.load(), 2);
  ASSERT_TRUE(backend_->Terminate(a.client, Error("EventReadHupError")));
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 1);
  EXPECT_EQ(engine_->stats().TotalMaxClient.load(), 2);
}

TEST_F(KorvoBackendTest, RetainedMessagesAreWrittenBackSoonAfterTheyChange) {
  Peer& p = Login("c1");
  // Counts messages in the session store's copy of the retained tree, as opposed to
  // engine_->retained(), the in-memory tree.
  auto stored = [&] { return engine_->sessionStore().GetRetained()->Count(); };
  backend_->StoreRetained(p.client, *Msg("r/a", "x"));
  backend_->StoreRetained(p.client, *Msg("r/a", "y"));
  backend_->StoreRetained(p.client, *Msg("r/b", "z"));
  // MessageRetained counts every StoreRetained call (3), while the tree keeps one message per
  // topic (2).
  EXPECT_EQ(engine_->stats().MessageRetained.load(), 3);
  EXPECT_EQ(engine_->retained().Count(), 2u) << "one message per topic";
  // Not only at shutdown: within about a second.
  EXPECT_TRUE(testutil::Eventually([&] { return stored() == 2u; }));
  backend_->ClearRetained(p.client, "r/a");
  backend_->ClearRetained(p.client, "r/b");
  EXPECT_EQ(engine_->retained().Count(), 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return stored() == 0u; }))
      << "clearing every retained message is written back too";
}

// Both q/+ and q/# match q/x, but the client appears once. A filter-shaped topic, an empty topic,
// and a topic nobody matches each return a distinct error instead of an empty list.
TEST_F(KorvoBackendTest, GetMatchTopicClients) {
  Peer& p = Login("c1");
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("q/+", 0)));
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("q/#", 0)));
  const struct {
    const char* topic;
    std::optional<Error> err;
  } cases[] = {
      {"q/x", std::nullopt},        {"q//x", std::nullopt},  // normalised to q/x
      {"q/+", topic::ErrWildcards}, {"", topic::ErrZeroLength}, {"other", ErrNotClients},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto got = backend_->GetMatchTopicClients(c.topic);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.err);
    } else {
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u) << "a client is listed once";
      EXPECT_EQ(got->front(), p.client);
    }
  }
}

// Terminating removes the client both from the routing tree and from the session store's
// subscription record.
TEST_F(KorvoBackendTest, TerminatedClientLeavesTheRoutingTree) {
  Peer& p = Login("c1");
  ASSERT_TRUE(backend_->Subscribe(p.client, Sub("t/a", 0)));
  ASSERT_TRUE(backend_->GetMatchTopicClients("t/a"));
  ASSERT_TRUE(backend_->Terminate(p.client, Error("safe disconnect")));
  auto got = backend_->GetMatchTopicClients("t/a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrNotClients);
  EXPECT_FALSE(engine_->sessionStore().GetSubscriptionClientExistsMix("c1", "t/a"));
}

TEST_F(KorvoBackendTest, ClosingEngineRefusesLoginsAndSetup) {
  Peer& p = Login("c1");
  // While the engine is closing, Authenticate succeeds with false rather than an error.
  // CurrentClient stays at 1 because it only reflects the earlier login.
  engine_->SetClosingForTesting(true);
  auto auth = backend_->Authenticate(p.client, "", "");
  ASSERT_TRUE(auth);
  EXPECT_FALSE(*auth);
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 1);
  auto setup = backend_->Setup(p.client, "c1");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), ErrBackendClosing);
  // Cleared again before TearDown closes the engine.
  engine_->SetClosingForTesting(false);
}

// The error is compared by its text, "client id null".
TEST_F(KorvoBackendTest, SetupRefusesAnEmptyIdentifier) {
  Peer& p = Login("c1");
  auto setup = backend_->Setup(p.client, "");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().text(), "client id null");
}

// Every call runs while the array is built, in order, so each later case sees the subscriptions
// made by earlier ones. Only $share/g/a/b and the $SYS publication succeed.
TEST_F(KorvoBackendTest, InvalidTopicsAreRefused) {
  Peer& p = Login("c1");
  const struct {
    const char* name;
    Status got;
    Status want;
  } cases[] = {
      {"subscribe a/#/b", backend_->Subscribe(p.client, Sub("a/#/b", 0)),
       Fail(topic::ErrWildcards)},
      {"subscribe empty", backend_->Subscribe(p.client, Sub("", 0)), Fail(topic::ErrZeroLength)},
      {"subscribe $share/g/a/+", backend_->Subscribe(p.client, Sub("$share/g/a/+", 0)),
       Fail(topic::ErrWildcards)},
      {"subscribe $share/g/a/b", backend_->Subscribe(p.client, Sub("$share/g/a/b", 0)), {}},
      {"unsubscribe a/#/b", backend_->Unsubscribe(p.client, "a/#/b"), Fail(topic::ErrWildcards)},
      {"publish a+", backend_->Publish(p.client, Msg("a+", "x")), Fail(topic::ErrWildcards)},
      {"publish a/+", backend_->Publish(p.client, Msg("a/+", "x")), Fail(topic::ErrWildcards)},
      {"publish a/#", backend_->Publish(p.client, Msg("a/#", "x")), Fail(topic::ErrWildcards)},
      {"mono a/+", backend_->PublishMono(Msg("a/+", "x")), Fail(topic::ErrWildcards)},
      {"publish $share/g/+", backend_->Publish(p.client, Msg("$share/g/+", "x")),
       Fail(topic::ErrWildcards)},
      {"publish $queue/j at QoS 1", backend_->Publish(p.client, Msg("$queue/j", "x", 1)),
       Fail(ErrQueueQOS)},
      {"publish $SYS/x", backend_->Publish(p.client, Msg("$SYS/x", "x")), {}},
      {"mono a/#/b", backend_->PublishMono(Msg("a/#/b", "x")), Fail(topic::ErrWildcards)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(engine_->stats().CurrentSub.load(), 1) << "only $share/g/a/b was subscribed";
}

// The error's text is compared, not the error value.
TEST_F(KorvoBackendTest, WithoutExtensionServiceRequestsFailAtOnce) {
  auto got = backend_->CoapSend("/auth", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "condiss");
}

// In mode 2 without a service the login fails with "plugin deny" and the client is never counted.
TEST_F(KorvoBackendTest, ModeTwoWithoutExtensionServiceGivesPluginDeny) {
  MakeEngineWithAuth(2);
  auto p = Open(Connect("c1", true, "u", "p"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "plugin deny");
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 0);
}

// Each case logs in under a fresh id. The request always carries cid, username, password, the
// remote address and "ok": true. Only a JSON boolean true in the answer accepts: the text "true",
// false and a missing answer all refuse.
TEST_F(KorvoBackendTest, ModeTwoLoginAsksTheService) {
  MakeEngineWithAuth(2);
  UseExtension();
  const struct {
    const char* name;
    std::optional<json> answer;  // none: no answer
    bool accepted;
  } cases[] = {
      {"ok true", json{{"ok", true}}, true},
      {"ok as text", json{{"ok", "true"}}, false},
      {"ok false", json{{"ok", false}}, false},
      {"no answer", std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ext_->answers.clear();
    if (c.answer) {
      ext_->answers["/auth"] = *c.answer;
    }
    const std::string id = "dev" + std::to_string(i++);
    auto p = Open(Connect(id, true, "u", "p"));
    const std::vector<FakeExtension::Sent> sent = ext_->Take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].path, "/auth");
    EXPECT_TRUE(sent[0].request);
    EXPECT_EQ(sent[0].fields, (json{{"cid", id},
                                    {"username", "u"},
                                    {"password", "p"},
                                    {"remote", peers_.back()->client->RemoteAddr()},
                                    {"ok", true}}));
    if (c.accepted) {
      ASSERT_TRUE(p);
      // Accepted: CONNACK with return code 0.
      EXPECT_EQ(Read(**p, 4), Str({0x20, 0x02, 0x00, 0x00}));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), ErrPluginDeny);
    }
  }
  // Only the single accepted login is counted; refused mode 2 logins leave CurrentClient
  // untouched.
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 1);
}

// An empty id produces one notification with err "clientId null" and no request, while an id on
// the deny list produces no exchange at all. Both fail with "ErrNotAuthorized" and receive a
// CONNACK with return code 5. peers_ holds only these two, because MakeEngine cleared it.
TEST_F(KorvoBackendTest, ModeTwoEmptyIdentifierAndDenyListAreRefusedWithCode5) {
  MakeEngineWithAuth(2);
  UseExtension();
  ext_->answers["/auth"] = json{{"ok", true}};
  ASSERT_TRUE(engine_->sessionStore().AddDenyStore("banned", "x:pub limit", 0));

  auto empty = Open(Connect("", true, "u", "p"));
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].request);
  EXPECT_EQ(sent[0].fields["err"], "clientId null");
  EXPECT_EQ(sent[0].fields["ok"], false);

  auto banned = Open(Connect("banned", true, "u", "p"));
  EXPECT_TRUE(ext_->Take().empty()) << "a denied client is refused without a request";
  for (auto* r : {&empty, &banned}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "ErrNotAuthorized");
  }
  EXPECT_EQ(Read(*peers_[0], 4), Str({0x20, 0x02, 0x00, 0x05}));
  EXPECT_EQ(Read(*peers_[1], 4), Str({0x20, 0x02, 0x00, 0x05}));
}

// With rep set, the string filters listed in the answer's topic array are added for the
// subscribing client, even when ok is false. When ok is false, the requested filter itself is not
// added and Subscribe fails with ErrPluginDeny. Only s/a is counted, and each Subscribe makes
// exactly one request.
TEST_F(KorvoBackendTest, SubscribeAnswerAddsFiltersAndMayRefuse) {
  UseExtension();
  Peer& a = Login("a");
  Peer& b = Login("b");
  ext_->answers["/sub"] = json{{"ok", true}, {"rep", true}, {"topic", json::array({"x", 7, "y"})}};
  ASSERT_TRUE(backend_->Subscribe(a.client, Sub("s/a", 1)));
  ext_->answers["/sub"] = json{{"ok", false}, {"rep", true}, {"topic", json::array({"z"})}};
  EXPECT_EQ(backend_->Subscribe(b.client, Sub("s/b", 1)), Fail(ErrPluginDeny));
  EXPECT_EQ(engine_->stats().CurrentSub.load(), 1) << "extra filters are not counted";

  const struct {
    const char* topic;
    const char* receiver;  // nullptr: nobody
  } cases[] = {{"s/a", "a"}, {"x", "a"}, {"y", "a"}, {"z", "b"}, {"s/b", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto got = backend_->GetMatchTopicClients(c.topic);
    if (c.receiver == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front()->ClientID(), c.receiver);
    }
  }
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].fields, (json{{"cid", "a"}, {"topic", "s/a"}, {"qos", 1}, {"ok", true}}));
}

// Filters refused by validation are sent as notifications, each with its err text. Subscribe and
// Unsubscribe report on "/sub" and "/unsub" respectively.
TEST_F(KorvoBackendTest, RefusedFiltersAreReportedToTheService) {
  UseExtension();
  Peer& p = Login("c1");
  (void)ext_->Take();
  (void)backend_->Subscribe(p.client, Sub("a/#/b", 2));
  (void)backend_->Subscribe(p.client, Sub("$share/g/#", 0));
  (void)backend_->Unsubscribe(p.client, "a+");
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/sub");
  EXPECT_EQ(
      sent[0].fields,
      (json{{"cid", "c1"}, {"topic", "a/#/b"}, {"qos", 2}, {"ok", false}, {"err", "topic error"}}));
  EXPECT_EQ(sent[1].fields["err"], "$share topic invalid use of wildcards");
  EXPECT_EQ(sent[2].path, "/unsub");
  EXPECT_EQ(sent[2].fields,
            (json{{"cid", "c1"}, {"topic", "a+"}, {"ok", false}, {"err", "topic error"}}));
  for (const auto& s : sent) {
    EXPECT_FALSE(s.request);
  }
}

// Filters listed in the /unsub answer are removed as well, and the empty entry removes nothing
// else. CurrentSub falls only from 3 to 2, even though u/x also left the tree.
TEST_F(KorvoBackendTest, UnsubscribeAnswerRemovesFurtherFilters) {
  UseExtension();
  Peer& p = Login("c1");
  for (const char* f : {"u/a", "u/x", "u/y"}) {
    ASSERT_TRUE(backend_->Subscribe(p.client, Sub(f, 0)));
  }
  ext_->answers["/unsub"] = json{{"ok", true}, {"rep", true}, {"topic", json::array({"u/x", ""})}};
  ASSERT_TRUE(backend_->Unsubscribe(p.client, "u/a"));
  EXPECT_FALSE(backend_->GetMatchTopicClients("u/a"));
  EXPECT_FALSE(backend_->GetMatchTopicClients("u/x"));
  EXPECT_TRUE(backend_->GetMatchTopicClients("u/y")) << "an empty filter removed everything";
  EXPECT_EQ(engine_->stats().CurrentSub.load(), 2);
}

// With ok and rep, the publication is routed under the answer's topic with the answer's payload
// text, and nothing is sent on the original topic. The subscriber holds both a and b, so Quiet
// proves the original topic was not routed.
TEST_F(KorvoBackendTest, PublishAnswerRewritesTopicAndPayload) {
  UseExtension();
  Peer& sub = Login("sub");
  Peer& pub = Login("pub");
  ASSERT_TRUE(backend_->Subscribe(sub.client, Sub("b", 0)));
  ASSERT_TRUE(backend_->Subscribe(sub.client, Sub("a", 0)));
  (void)ext_->Take();
  ext_->answers["/pub"] = json{{"ok", true}, {"rep", true}, {"topic", "b"}, {"payload", "AQI="}};
  ASSERT_TRUE(backend_->Publish(pub.client, Msg("a", Str({1, 2}))));
  EXPECT_EQ(NextPublish(sub), (std::pair<std::string, std::string>{"b", "AQI="}));
  EXPECT_TRUE(Quiet(sub)) << "the original topic was routed too";
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/pub");
  EXPECT_EQ(sent[0].fields,
            (json{{"cid", "pub"}, {"topic", "a"}, {"qos", 0}, {"payload", "AQI="}, {"ok", true}}));
}

// With ok false, the answer's rep and topic are ignored and the message goes out unchanged.
TEST_F(KorvoBackendTest, PublishAnswerWithoutOkChangesNothing) {
  UseExtension();
  Peer& sub = Login("sub");
  Peer& pub = Login("pub");
  ASSERT_TRUE(backend_->Subscribe(sub.client, Sub("a", 0)));
  ext_->answers["/pub"] = json{{"ok", false}, {"rep", true}, {"topic", "b"}};
  ASSERT_TRUE(backend_->Publish(pub.client, Msg("a", "same")));
  EXPECT_EQ(NextPublish(sub), (std::pair<std::string, std::string>{"a", "same"}));
}

// A $queue publication at QoS 1 is still requested first, and is then reported with its err as a
// notification after being refused.
TEST_F(KorvoBackendTest, RefusedQueuePublicationIsRequestedThenReported) {
  UseExtension();
  Peer& pub = Login("pub");
  (void)ext_->Take();
  EXPECT_EQ(backend_->Publish(pub.client, Msg("$queue/j", "x", 1)), Fail(ErrQueueQOS));
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].request);
  EXPECT_FALSE(sent[1].request);
  EXPECT_EQ(sent[1].fields, (json{{"cid", "pub"},
                                  {"topic", "$queue/j"},
                                  {"qos", 1},
                                  {"payload", "eA=="},
                                  {"ok", false},
                                  {"err", "$queue topic qos only be 0"}}));
}

// Termination sends one notification to /term whose err is the reason's text.
TEST_F(KorvoBackendTest, TerminationIsReportedWithItsReason) {
  UseExtension();
  Peer& p = Login("c1");
  (void)ext_->Take();
  ASSERT_TRUE(backend_->Terminate(p.client, Error("safe disconnect")));
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/term");
  EXPECT_FALSE(sent[0].request);
  EXPECT_EQ(sent[0].fields, (json{{"cid", "c1"}, {"ok", false}, {"err", "safe disconnect"}}));
}

// In mode 0 an empty id passes authentication, which already counts the client, and then fails in
// Setup. Terminating that client lowers the count and reports cid "" with err "leave on ddos", not
// the reason that was passed.
TEST_F(KorvoBackendTest, UnfinishedLoginIsReportedAsDdos) {
  UseExtension();
  // Accepted (mode 0), then refused by Setup: the login never finishes.
  auto p = Open(Connect("", true));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ErrClientIDNull);
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 1);
  ClientPtr unfinished = peers_.back()->client;
  ASSERT_TRUE(unfinished->first());
  ASSERT_TRUE(backend_->Terminate(unfinished, Error("client id null")));
  EXPECT_EQ(engine_->stats().CurrentClient.load(), 0);
  auto sent = ext_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/term");
  EXPECT_EQ(sent[0].fields, (json{{"cid", ""}, {"ok", false}, {"err", "leave on ddos"}}));
}

}  // namespace
}  // namespace brontel::broker
