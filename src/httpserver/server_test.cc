/*
 * Tests the HTTP server end to end over loopback sockets. A fixture starts a Server on an
 * OS-chosen port with its own four-worker executor and runs Serve on a separate thread. A
 * raw-socket Client writes request bytes and splits responses by Content-Length. The handler
 * echoes the request, counts its calls, and can throw or block on a condition variable, which lets
 * tests keep a request running while Shutdown is called. TearDown releases any blocked handler
 * before shutting down with no grace and joining the Serve thread.
 */
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/unique_fd.h"

namespace brontel::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A plain TCP client that sends raw bytes and reads whole responses.
class Client {
 public:
  // A failed connect is only recorded with EXPECT, so the test goes on; later sends then fail and
  // Send returns without a word.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. Short writes loop on the
      // remainder, and any error or zero-byte send ends the loop.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `pred(buffer)` holds, the peer closes or 5 s pass.
  template <typename Pred>
  void ReadUntil(Pred pred) {
    // The 5 s budget covers the whole wait, not each poll: `left` is recomputed on every pass, so
    // many small arrivals cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred(buf_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // On timeout or poll error the loop returns with pred still false; callers detect this from
      // what is in buf_.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return;
      }
      char tmp[65536];
      const ssize_t n = ::recv(fd_.get(), tmp, sizeof(tmp), 0);
      // Zero (orderly close) and errors alike mark the connection closed.
      if (n <= 0) {
        closed_ = true;
        return;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // One response: the status line and header block, and the body (by
  // Content-Length). Empty when none arrived.
  std::pair<std::string, std::string> Response() {
    std::size_t body_len = 0;
    std::size_t head_end = 0;
    ReadUntil([&](const std::string& b) {
      head_end = b.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        return false;
      }
      // The search covers only the header block and is case-sensitive. cl + 16 skips
      // "Content-Length: ", and stoul stops at the following CR; for "Content-Length: 5\r\n" the
      // predicate waits for head_end + 4 + 5 bytes.
      const std::size_t cl = b.substr(0, head_end).find("Content-Length: ");
      body_len = cl == std::string::npos ? 0 : std::stoul(b.substr(cl + 16));
      return b.size() >= head_end + 4 + body_len;
    });
    // An incomplete response leaves buf_ untouched and yields an empty pair.
    if (head_end == std::string::npos || buf_.size() < head_end + 4 + body_len) {
      return {};
    }
    std::pair<std::string, std::string> r{buf_.substr(0, head_end + 4),
                                          buf_.substr(head_end + 4, body_len)};
    // Only this response is consumed, so pipelined responses already received stay for the next
    // call.
    buf_.erase(0, head_end + 4 + body_len);
    return r;
  }

  // True when the server closes the connection within 5 s.
  bool Closed() {
    // closed_ is set only when recv returns zero or less. Bytes arriving meanwhile are appended,
    // and reading continues past them.
    ReadUntil([&](const std::string&) { return closed_; });
    return closed_;
  }

 private:
  UniqueFd fd_;
  std::string buf_;
  bool closed_ = false;
};

// Takes the digits after the last colon, so bracketed IPv6 forms such as "[::]:8081" parse too.
int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Echoes method, path, query and body; "/boom" throws; "/wait" blocks until
// released.
class ServerTest : public testing::Test {
 protected:
  void start(Options o = {}) {
    // The fixture's executor always replaces whatever the caller set, so handlers run on the four
    // workers owned here.
    o.executor = &executor_;
    auto s = Server::Listen(
        "127.0.0.1:0", [this](router::Request& r, router::Response& w) { handle(r, w); }, o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    port_ = portOf(server_->Addr());
    // serve_result_ is written by the Serve thread; tests read it only after joining serve_.
    serve_ = std::jthread([this] { serve_result_ = server_->Serve(); });
  }

  void handle(router::Request& r, router::Response& w) {
    calls_.fetch_add(1);
    if (r.path == "/boom") {
      throw std::runtime_error("boom");
    }
    if (r.path == "/wait") {
      std::unique_lock lock(mu_);
      // waiting_ is raised before blocking, which is how waitForBlockedHandler learns that a
      // request is actually running.
      waiting_ = true;
      cv_.notify_all();
      // released_ is never reset, so after release every later /wait request passes straight
      // through.
      cv_.wait(lock, [&] { return released_; });
    }
    if (r.path == "/nocontent") {
      w.status = 204;
      return;
    }
    w.header.Set("X-Remote-Set", r.remote_addr.empty() ? "no" : "yes");
    w.body = r.method + " " + r.path + " ?" + r.raw_query + " [" + r.body + "]";
  }

  void waitForBlockedHandler() {
    std::unique_lock lock(mu_);
    // A failing ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return waiting_; }));
  }
  void release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void TearDown() override {
    // Releasing first keeps Shutdown(0s) and the join from waiting on a handler parked in /wait.
    release();
    if (server_) {
      (void)server_->Shutdown(0s);
      if (serve_.joinable()) {
        serve_.join();
      }
      server_.reset();
    }
  }

  Executor executor_{4};
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::jthread serve_;
  Status serve_result_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST_F(ServerTest, PipelinedKeepAliveRequestsAnswerInOrder) {
  start();
  Client c(port_);
  // The s suffix makes a std::string, so the embedded NUL chunk bytes are kept; a plain char
  // literal would end the data at the first NUL.
  c.Send(
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\n\x00\x01\x02\x03\r\n0\r\n\r\n"
      "GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n"s);
  const std::string want[] = {"POST /a b ?x=1 [hello]", "GET /second ? []",
                              "POST /chunked ? [abc\x00\x01\x02\x03]"s};
  // The 204 answer is read separately, because it has neither a body nor Content-Length.
  for (const auto& body : want) {
    const auto [head, got] = c.Response();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("X-Remote-Set: yes\r\n"), std::string::npos) << head;
    EXPECT_EQ(got, body);
  }
  const auto [head, got] = c.Response();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 204 No Content\r\n")) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The connection stays open for more.
  c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Response().second, "GET /again ? []");
}

TEST_F(ServerTest, BodyAndHeaderCaps) {
  Options o;
  o.max_body = 10;
  o.max_header = 256;
  start(o);
  const struct {
    std::string name, request, status_line;
  } cases[] = {
      {"length at the cap", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\n"},
      {"length over the cap, body never sent", "POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"chunks over the cap",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"header over the cap", "GET /x HTTP/1.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"bad request line", "GET /x%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = calls_.load();
    Client cl(port_);
    cl.Send(c.request);
    const auto [head, body] = cl.Response();
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    // For every refused case, the handler must not have run, the answer must carry Connection:
    // close, and the server must close the socket.
    if (c.status_line.find("200") == std::string::npos) {
      EXPECT_EQ(calls_.load(), before) << "the handler saw a refused request";
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
      EXPECT_TRUE(cl.Closed());
    }
  }
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  start();
  Client c(port_);
  c.Send("POST /up HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body is sent only after the interim answer arrives. Response then parses "100 Continue" as
  // a header block with no Content-Length, so its body is empty.
  c.ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  const auto [interim, none] = c.Response();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Response().second, "POST /up ? [abc]");
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  start();
  Client c(port_);
  c.Send("GET /boom HTTP/1.1\r\n\r\n");
  const auto [head, body] = c.Response();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
  EXPECT_EQ(body, "Internal Server Error\n");
  c.Send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Response().second, "GET /ok ? []");
}

TEST_F(ServerTest, HttpOneZeroAndConnectionCloseEndTheConnection) {
  start();
  {
    Client c(port_);
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    const auto [head, body] = c.Response();
    // The reply uses the request's HTTP/1.0 version, and the connection is not kept alive.
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(port_);
    c.Send("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.Response().second, "GET /x ? []");
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, IdleAndReadDeadlinesCloseConnections) {
  Options o;
  o.idle_timeout = 200ms;
  o.read_timeout = 200ms;
  start(o);
  // The first client sends nothing, so the idle deadline applies to it. The second stops
  // mid-header, so the read deadline applies.
  Client idle(port_);
  Client partial(port_);
  partial.Send("GET /x HTTP/1.1\r\nHost");
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(partial.Closed());
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  start();
  Client c(port_);
  c.Send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Response().second, "GET /x ? []");
  const auto t0 = std::chrono::steady_clock::now();
  // A 30 s limit must return far sooner when every connection is idle.
  EXPECT_TRUE(server_->Shutdown(30s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(c.Closed());
  serve_.join();
  EXPECT_EQ(serve_result_, Fail(ErrServerClosed));
  // The listener is closed.
  UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After Shutdown the listener is gone, so a new connect to the same port is refused.
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
}

TEST_F(ServerTest, ShutdownLetsARunningRequestFinish) {
  start();
  Client c(port_);
  c.Send("GET /wait HTTP/1.1\r\n\r\n");
  waitForBlockedHandler();
  std::atomic<bool> done{false};
  Status result;
  std::jthread stopper([&] {
    result = server_->Shutdown(30s);
    done = true;
  });
  // The 100 ms pause shows that Shutdown is still waiting on the running handler.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  release();
  const auto [head, body] = c.Response();
  // A response written during shutdown tells the client that the connection ends.
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "GET /wait ? []");
  stopper.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ShutdownLimitCutsLongRequests) {
  start();
  Client c(port_);
  c.Send("GET /wait HTTP/1.1\r\n\r\n");
  waitForBlockedHandler();
  // With the handler still blocked, the 100 ms limit expires. TearDown releases the handler later.
  EXPECT_EQ(server_->Shutdown(100ms), Fail(ErrShutdownTimeout));
  EXPECT_TRUE(c.Closed());
}

TEST(Listen, BusyOrBadAddressFails) {
  auto first = Server::Listen("127.0.0.1:0", [](router::Request&, router::Response&) {});
  ASSERT_TRUE(first.has_value());
  const std::string addr = (*first)->Addr();
  // Listen alone binds the port even though Serve never runs, so a second Listen on the same
  // address fails.
  auto second = Server::Listen(addr, [](router::Request&, router::Response&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "listen tcp " + addr + ": Address already in use");
  // A host with no port fails with an error that names the address.
  auto noport = Server::Listen("127.0.0.1", [](router::Request&, router::Response&) {});
  ASSERT_FALSE(noport.has_value());
  EXPECT_EQ(noport.error().text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace brontel::httpserver
