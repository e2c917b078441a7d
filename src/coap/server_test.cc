/*
 * Tests the CoAP path multiplexer, the UDP serve loop and the client connection. ServeMux cases
 * call ServeCOAP directly with a dummy socket and address. ServerTest binds a loopback server on a
 * free port, runs Serve on its own thread, and talks to it through a client Conn or through a raw
 * connected UDP socket for hand-made datagrams. The Conn cases use a bare UDP socket as the peer,
 * so that silence, stray answers and pending refusals can be staged. Handlers come from `named`,
 * whose payload shows which pattern matched.
 */
#include "coap/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "coap/client.h"
#include "testutil/eventually.h"
#include "testutil/hex.h"

namespace brontel::coap {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Hex;

// Builds a POST request. The defaults (ID 7, token "tk") are what the not-found checks expect
// echoed back. An empty path leaves Uri-Path unset, so the mux sees a request with no path.
Message request(COAPType type, std::string_view path, std::uint16_t id = 7,
                std::string token = "tk") {
  Message m;
  m.Type = type;
  m.Code = COAPCode::POST;
  m.MessageID = id;
  m.Token = std::move(token);
  if (!path.empty()) {
    m.SetPathString(path);
  }
  return m;
}

// A handler answering with the matched name as payload.
std::shared_ptr<Handler> named(std::string name, std::atomic<int>* calls = nullptr) {
  // Echoes the request's message ID and token so a client can pair the answer with its request.
  // When `calls` is given, it counts how often the handler actually ran, which lets the repeat
  // test tell a handled request from a replayed answer.
  return std::make_shared<FuncHandler>(
      [name, calls](int, const Addr&, const Message& req) -> std::optional<Message> {
        if (calls != nullptr) {
          calls->fetch_add(1);
        }
        Message m;
        m.Type = COAPType::Acknowledgement;
        m.Code = COAPCode::Content;
        m.MessageID = req.MessageID;
        m.Token = req.Token;
        m.Payload = name;
        return m;
      });
}

TEST(ServeMux, PicksLongestMatchingPattern) {
  ServeMux mux;
  mux.Handle("/pub", named("pub"));
  mux.Handle("a/", named("a/"));
  // Leading slashes are dropped, so this registers "a/b/"; with "a/" also present, "a/b/c" picks
  // the longer "a/b/".
  mux.Handle("//a/b/", named("a/b/"));
  const struct {
    const char* path;
    const char* want;  // payload, or "" for not found
  } cases[] = {
      {"pub", "pub"}, {"a/b/c", "a/b/"}, {"a/x", "a/"}, {"a/b", "a/"},
      {"pub/x", ""},  {"pu", ""},        {"", ""},
  };
  // "a/b" does not start with "a/b/", so it falls back to "a/". "pub/x" misses because "pub" has
  // no trailing slash and matches only exactly. "pu" and the empty path match nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = mux.ServeCOAP(-1, Addr{}, request(COAPType::Confirmable, c.path));
    ASSERT_TRUE(answer);
    // An empty want marks the not-found case, whose answer must echo ID 7 and token "tk" from
    // `request`.
    if (*c.want != '\0') {
      EXPECT_EQ(answer->Payload, c.want);
    } else {
      EXPECT_EQ(answer->Type, COAPType::Acknowledgement);
      EXPECT_EQ(answer->Code, COAPCode::NotFound);
      EXPECT_EQ(answer->MessageID, 7);
      EXPECT_EQ(answer->Token, "tk");
      EXPECT_EQ(answer->Payload, "");
    }
  }
  // Only confirmable requests hear that a path is unknown.
  for (COAPType t : {COAPType::NonConfirmable, COAPType::Acknowledgement, COAPType::Reset}) {
    EXPECT_FALSE(mux.ServeCOAP(-1, Addr{}, request(t, "nope")));
  }
}

// A server on a loopback port, served on its own thread.
class ServerTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back through LocalAddr so clients know
  // where to send. Serve's result is kept for TearDown to check.
  void Start(std::shared_ptr<Handler> handler, Server::Options options = {}) {
    auto fd = ListenUDP("udp", "127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().text();
    server_ = std::make_unique<Server>(std::move(*fd), std::move(handler), options);
    addr_ = server_->LocalAddr().String();
    thread_ = std::jthread([this] { result_ = server_->Serve(); });
  }
  // Stops, joins, then expects Serve to have returned success. A test that already reset server_
  // skips all of this.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
      EXPECT_TRUE(result_);
    }
  }
  // A plain UDP socket connected to the server, for raw datagrams.
  UniqueFd Raw() {
    auto a = ResolveUDPAddr("udp", addr_, false);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), a->sa(), a->len), 0);
    // A 300 ms receive limit makes RecvRaw return an empty string instead of hanging when the
    // server stays silent; that is how the tests assert that nothing was answered.
    timeval tv{0, 300000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }
  static std::string RecvRaw(int fd) {
    // Larger than kMaxDatagram, so any answer the server can send fits.
    char buf[5000];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, n);
  }
  std::unique_ptr<Conn> Dial() {
    auto c = Conn::Dial("udp", addr_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::unique_ptr<Server> server_;
  std::string addr_;
  Status result_;
  std::jthread thread_;
};

TEST_F(ServerTest, AnswersOverUDP) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/pub", named("pub"));
  Start(mux);
  auto conn = Dial();

  auto answer = conn->Send(request(COAPType::Confirmable, "pub", 0x1234, "ab"));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->Payload, "pub");
  EXPECT_EQ((*answer)->MessageID, 0x1234);
  EXPECT_EQ((*answer)->Token, "ab");

  // No pattern matches "other", so the confirmable request draws the mux's 4.04 acknowledgement,
  // checked here in its encoded form.
  answer = conn->Send(request(COAPType::Confirmable, "other", 0x1235));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Hex(*(*answer)->MarshalBinary()),
            "628412357"
            "46b");

  // A non-confirmable request returns at once, with nothing.
  answer = conn->Send(request(COAPType::NonConfirmable, "pub", 0x1236));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

TEST_F(ServerTest, UnparsableDatagramsGetNoAnswer) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/pub", named("pub"));
  Start(mux);
  UniqueFd raw = Raw();
  // Unknown path, non-confirmable: silence.
  auto non = request(COAPType::NonConfirmable, "nope").MarshalBinary();
  // None of these should be answered: two malformed datagrams, a non-confirmable request for an
  // unknown path, and a valid request pushed past the 4096-byte receive buffer by a 5000-byte
  // payload.
  for (const std::string& d :
       {std::string("\x40\x01", 2), std::string("\x00\x01\x00\x01", 4), *non,
        // Longer than the receive buffer: dropped, though it would decode.
        *request(COAPType::Confirmable, "pub").MarshalBinary() + "\xff" + std::string(5000, 'x')}) {
    ASSERT_EQ(::send(raw.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  // The next valid request still works, and is the first thing answered.
  const std::string ok = *request(COAPType::Confirmable, "pub", 99).MarshalBinary();
  ASSERT_EQ(::send(raw.get(), ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
  Message m;
  // Getting ID 99 as the first reply, and then nothing within the receive limit, shows that none
  // of the earlier datagrams was answered.
  ASSERT_TRUE(m.UnmarshalBinary(RecvRaw(raw.get())));
  EXPECT_EQ(m.MessageID, 99);
  EXPECT_EQ(m.Payload, "pub");
  EXPECT_EQ(RecvRaw(raw.get()), "");
}

TEST_F(ServerTest, RepeatedConfirmableRequestIsHandledOnce) {
  std::atomic<int> calls{0};
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/pub", named("pub", &calls));
  Start(mux);
  UniqueFd raw = Raw();
  const std::string d = *request(COAPType::Confirmable, "pub", 500).MarshalBinary();
  // Each copy is sent only after the previous answer arrived. The first exchange is therefore
  // already remembered as done, and copies two and three are served from it without calling the
  // handler.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(raw.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    // Each copy, once the first is answered, gets the same answer again.
    Message m;
    ASSERT_TRUE(m.UnmarshalBinary(RecvRaw(raw.get()))) << i;
    EXPECT_EQ(m.MessageID, 500);
    EXPECT_EQ(m.Payload, "pub");
  }
  EXPECT_EQ(calls.load(), 1);
  // Another message ID is another exchange.
  const std::string d2 = *request(COAPType::Confirmable, "pub", 501).MarshalBinary();
  ASSERT_EQ(::send(raw.get(), d2.data(), d2.size(), 0), static_cast<ssize_t>(d2.size()));
  EXPECT_NE(RecvRaw(raw.get()), "");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerTest, FloodBeyondTheCapIsDroppedAndCounted) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  // Holds each call until `release` is set (or 5 s pass), so admitted requests stay in flight and
  // fill the cap.
  auto blocking = std::make_shared<FuncHandler>(
      [&](int, const Addr&, const Message&) -> std::optional<Message> {
        calls.fetch_add(1);
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return release; });
        return std::nullopt;
      });
  Server::Options opts;
  opts.max_in_flight = 2;
  Start(blocking, opts);
  UniqueFd raw = Raw();
  // Ten requests against a cap of two: two are admitted and eight are dropped, which Dropped()
  // must report.
  for (std::uint16_t i = 0; i < 10; ++i) {
    const std::string d = *request(COAPType::NonConfirmable, "x", i).MarshalBinary();
    ASSERT_EQ(::send(raw.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  EXPECT_TRUE(Eventually([&] { return server_->Dropped() == 8; }));
  // The two admitted requests run on executor tasks that may start later.
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }));
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the handlers are done the server takes requests again. Until they
  // have returned a request is still dropped, so one is sent per look.
  std::uint16_t id = 77;
  // A third call proves that a slot came free. Sends made inside this loop may add to Dropped,
  // which is no longer checked.
  EXPECT_TRUE(Eventually([&] {
    const std::string d = *request(COAPType::NonConfirmable, "x", id++).MarshalBinary();
    (void)!::send(raw.get(), d.data(), d.size(), 0);
    return calls.load() >= 3;
  }));
  // The handler uses this test's locals: the server stops, and waits for its
  // running handlers, before they go.
  server_->Stop();
  thread_.join();
  EXPECT_TRUE(result_);
  // Resetting here destroys the server while `mu`, `cv` and `release` still exist, and leaves
  // TearDown with nothing to stop.
  server_.reset();
}

TEST(Conn, SilentPeerTimesOutAndQueuedCallersShareTheLimit) {
  auto silent = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  auto conn = Conn::Dial("udp", LocalAddr(silent->get()).String());
  ASSERT_TRUE(conn);
  (*conn)->SetTimeout(400ms);
  // Three threads each send a confirmable request, with a 400 ms limit, to a socket that never
  // answers.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  std::atomic<int> timeouts{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto r = (*conn)->Send(request(COAPType::Confirmable, "x", static_cast<std::uint16_t>(i)));
      if (!r && r.error() == ErrTimeout) {
        timeouts.fetch_add(1);
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it, so the elapsed time is measured
  // after all three callers have finished.
  callers.clear();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(timeouts.load(), 3);
  // Each caller's limit counts its wait for the connection: all are done in
  // about one limit, not three.
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(ErrTimeout.text(), "i/o timeout");
}

TEST(Conn, AnswerIsMatchedByMessageID) {
  auto peer = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  auto conn = Conn::Dial("udp", LocalAddr(peer->get()).String());
  ASSERT_TRUE(conn);
  // Consecutive IDs differ by one modulo 2^16, hence the cast: 65535 is followed by 0.
  const std::uint16_t first = (*conn)->NextMessageID();
  EXPECT_EQ((*conn)->NextMessageID(), static_cast<std::uint16_t>(first + 1));

  // Plays the peer: it reads one request, then replies with a wrong-ID answer, a one-byte datagram
  // and only then the matching acknowledgement. The client must skip the first two and return
  // "mine".
  std::jthread responder([&] {
    char buf[100];
    Addr from;
    from.len = sizeof(from.storage);
    const ssize_t n = ::recvfrom(peer->get(), buf, sizeof(buf), 0, from.sa(), &from.len);
    ASSERT_GT(n, 0);
    Message req;
    ASSERT_TRUE(req.UnmarshalBinary(std::string_view(buf, n)));
    // A late answer to an older exchange, garbage, then the real answer.
    Message late = req;
    late.MessageID = static_cast<std::uint16_t>(req.MessageID - 1);
    late.Payload = "late";
    ASSERT_TRUE(Transmit(peer->get(), &from, late));
    ::sendto(peer->get(), "\x01", 1, 0, from.sa(), from.len);
    Message ans = req;
    ans.Type = COAPType::Acknowledgement;
    ans.Payload = "mine";
    ASSERT_TRUE(Transmit(peer->get(), &from, ans));
  });
  Message req = request(COAPType::Confirmable, "x", (*conn)->NextMessageID());
  auto r = (*conn)->Send(req);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Payload, "mine");
}

TEST(Conn, RefusalLeftByEarlierNoticeDoesNotFailNextRequest) {
  // A port with nobody listening: the notice draws an ICMP refusal.
  auto probe = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string addr = LocalAddr(probe->get()).String();
  probe->reset();
  auto conn = Conn::Dial("udp", addr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send(request(COAPType::NonConfirmable, "term")));
  std::this_thread::sleep_for(50ms);

  auto server_fd = ListenUDP("udp", addr);
  ASSERT_TRUE(server_fd) << server_fd.error().text();
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("auth", named("auth"));
  Server server(std::move(*server_fd), mux);
  Status served;
  std::jthread t([&] { served = server.Serve(); });
  // Must get the server's answer even though a refusal from the earlier send may still be pending
  // on the client's socket.
  auto r = (*conn)->Send(request(COAPType::Confirmable, "auth", 3));
  server.Stop();
  t.join();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Payload, "auth");
}

TEST(Conn, DialErrors) {
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"localhost", "dial udp localhost: address localhost: missing port in address"},
      {"a:b:1", "dial udp a:b:1: address a:b:1: too many colons in address"},
  };
  for (const auto& c : cases) {
    // Both failures come from splitting host and port, and the text wraps the address error in the
    // dial prefix.
    auto conn = Conn::Dial("udp", c.address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.want);
  }
  // A name under the reserved .invalid domain does not resolve, so dialing fails; its text is not
  // checked.
  EXPECT_FALSE(Conn::Dial("udp", "no-such-host.invalid:5683"));
}

}  // namespace
}  // namespace brontel::coap
