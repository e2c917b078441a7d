/*
 * Runs an HTTP/1 server on one asio I/O thread: ServerState accepts sockets and keeps each Conn in
 * a map, and each Conn cycles through idle, reading, running and writing, then back to idle for
 * the next request. Beast parses each request under the header and body limits and per-phase
 * deadlines from Options; a parsed request goes to the executor, the handler runs there, and its
 * Response is posted back to the I/O thread to be written. Counters under `mu` for open
 * connections, handler tasks and an outstanding accept let Shutdown and the destructor wait from
 * other threads. Shutdown stops accepting, closes idle connections, waits up to its limit, then
 * closes the rest and drops the work guard so Serve returns.
 */
#include "httpserver/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/executor.h"
#include "base/log.h"

namespace brontel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Written as raw bytes before reading the body of a request that carries "Expect: 100-continue".
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string endpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) {
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Compares categories by address: a Beast HTTP error shares bad_target's category, which tells
// parse errors apart from socket errors.
bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/p?q"), the absolute form ("http://host/p?q") and "*".
bool splitTarget(std::string_view target, router::Request& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (!target.empty() && target[0] != '/') {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      return false;
    }
    const std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      r.raw_query = std::string(target.substr(1));
      r.path = "/";
      return true;
    }
  }
  // Only the part before the first '?' is percent-decoded; the query is kept raw.
  std::string_view path = target;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    r.raw_query = std::string(target.substr(q + 1));
  }
  // A path that fails to decode makes dispatch answer 400.
  auto decoded = router::UnescapePath(path);
  if (!decoded) {
    return false;
  }
  r.path = std::move(*decoded);
  return true;
}

}  // namespace

namespace internal {

class Conn;

// The server's shared state: the I/O context, the listener, the open
// connections and the counters Shutdown and the destructor wait on.
struct ServerState {
  // A null executor selects Executor::Default(); the work guard keeps io.run() from returning
  // while nothing is pending, such as when every connection waits on a handler task.
  ServerState(router::HandlerFunc h, Options o)
      : handler(std::move(h)),
        opts(o),
        executor(o.executor != nullptr ? o.executor : &Executor::Default()),
        work(asio::make_work_guard(io)) {}

  void accept();
  void removeConn(Conn* c);
  void taskDone();

  // Concurrency hint 1: io is run only by the thread in Serve.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  router::HandlerFunc handler;
  Options opts;
  Executor* executor;
  std::string addr;
  // Keeps Serve running while connections wait on handler tasks.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Created when an accept fails, to retry after 50ms; Shutdown cancels it.
  std::optional<asio::steady_timer> accept_retry;

  // I/O thread only.
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  // Set by Shutdown's first posted task; from then on no new request starts and responses go out
  // without keep-alive.
  bool closing = false;

  std::mutex mu;
  std::condition_variable cv;
  int live = 0;               // guarded by mu; open connections
  int tasks = 0;              // guarded by mu; handler tasks not yet finished
  bool accepting = false;     // guarded by mu; an accept is outstanding
  bool serve_called = false;  // guarded by mu
  bool shut = false;          // guarded by mu; Shutdown has finished its work
};

// One HTTP connection. Lives in ServerState::conns while open; handler tasks and
// pending operations hold shared references. All members are touched on the
// I/O thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // kIdle waits for the first byte of a request; kRunning means a handler task has the request;
  // kClosed makes each pending completion return without acting.
  enum class State { kIdle, kReading, kRunning, kWriting, kClosed };

  // Errors of remote_endpoint and of setting TCP_NODELAY are ignored; a failed remote_endpoint
  // leaves remote_ empty.
  Conn(ServerState& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : endpointText(peer);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  State state() const { return state_; }

  void Start() { waitFirstByte(); }

  // Only the first call acts: it shuts down and closes the socket, which aborts pending
  // operations, and removes the connection from the server's map.
  void Close() {
    if (state_ == State::kClosed) {
      return;
    }
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    srv_.removeConn(this);
  }

  // Writes the answer of the request a handler task ran.
  void Respond(router::Response w) {
    if (state_ == State::kClosed) {
      return;
    }
    writeResponse(std::move(w), keep_alive_ && !srv_.closing);
  }

 private:
  // Waits for the first byte of the next request under the idle deadline;
  // a pipelined request already buffered is read at once.
  void waitFirstByte() {
    // Checked before each new request, so a connection finishing a response during shutdown closes
    // instead of waiting.
    if (srv_.closing) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    state_ = State::kIdle;
    stream_.expires_after(srv_.opts.idle_timeout);
    // Reads up to 4096 bytes into the buffer; any error, including the idle time-out, closes
    // without a response.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ == State::kClosed) {
                                return;
                              }
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // A fresh parser per request, with the header limit clamped to 32 bits and a negative body limit
  // treated as 0.
  void readHeader() {
    state_ = State::kReading;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(srv_.opts.max_body, 0)));
    stream_.expires_after(srv_.opts.read_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (state_ == State::kClosed) {
      return;
    }
    if (ec) {
      failRead(ec);
      return;
    }
    // A request without a body is complete after its header and is dispatched without reading on.
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    const auto& h = parser_->get();
    // Only HTTP/1.1 or later gets the interim 100 response, written under the write deadline
    // before the body is read.
    if (h.version() >= 11 && beast::iequals(h[http::field::expect], "100-continue")) {
      stream_.expires_after(srv_.opts.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (self->state_ == State::kClosed) {
                            return;
                          }
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Continues with the same parser, which already holds the header; the read deadline restarts for
  // the body.
  void readBody() {
    stream_.expires_after(srv_.opts.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->state_ == State::kClosed) {
                         return;
                       }
                       if (ec) {
                         self->failRead(ec);
                         return;
                       }
                       self->dispatch();
                     });
  }

  // A request that cannot be read whole: answered with an error status when
  // the peer may still listen, then the connection is closed (unread bytes
  // of it remain on the wire).
  void failRead(const beast::error_code& ec) {
    // Header limit gives 431, body limit 413, other Beast parse errors 400; end of stream, a
    // partial message and socket errors leave status 0 and just close. Error responses go out as
    // HTTP/1.1 without keep-alive.
    int status = 0;
    std::string_view text;
    if (ec == http::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    } else if (ec == http::error::body_limit) {
      status = 413;
      text = "413 Payload Too Large";
    } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
               isHttpParseError(ec)) {
      status = 400;
      text = "400 Bad Request";
    }
    if (status == 0) {
      Close();
      return;
    }
    router::Response w;
    router::PlainError(w, text, status);
    version_ = 11;
    writeResponse(std::move(w), false);
  }

  // The version, keep-alive and HEAD flags are saved from the released message because
  // writeResponse needs them after the handler runs.
  void dispatch() {
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;

    router::Request req;
    req.method = std::string(sv(msg.method_string()));
    // A target splitTarget rejects is answered 400 and the connection closed without calling the
    // handler.
    if (!splitTarget(sv(msg.target()), req)) {
      router::Response w;
      router::PlainError(w, "400 Bad Request", 400);
      writeResponse(std::move(w), false);
      return;
    }
    for (const auto& f : msg) {
      req.header.Add(sv(f.name_string()), sv(f.value()));
    }
    req.body = std::move(msg.body());
    req.remote_addr = remote_;

    // No deadline while the handler runs, so its duration is not bounded by the connection's
    // timers; tasks is raised before Go so the destructor waits for this task.
    state_ = State::kRunning;
    stream_.expires_never();
    {
      std::scoped_lock lock(srv_.mu);
      ++srv_.tasks;
    }
    ServerState* srv = &srv_;
    // The handler runs off the I/O thread; any exception becomes a logged 500 response instead of
    // leaving the noexcept task.
    srv_.executor->Go([srv, self = shared_from_this(), req = std::move(req)]() mutable noexcept {
      router::Response w;
      try {
        srv->handler(req, w);
      } catch (const std::exception& e) {
        Log("http: panic serving", req.remote_addr, e.what());
        w = router::Response();
        router::PlainError(w, "Internal Server Error", 500);
      } catch (...) {
        Log("http: panic serving", req.remote_addr, "unknown exception");
        w = router::Response();
        router::PlainError(w, "Internal Server Error", 500);
      }
      // The connection's reference moves to the I/O thread before the task
      // counts as done, so the destructor never outlives a connection.
      asio::post(srv->io, [self = std::move(self), w = std::move(w)]() mutable {
        self->Respond(std::move(w));
      });
      // taskDone comes after the post, so once tasks reaches 0 every connection reference held by
      // a task has moved to io.
      srv->taskDone();
    });
  }

  // 1xx, 204 and 304 get no Content-Length and no body; other statuses get Content-Length from the
  // body size and Transfer-Encoding removed, and for HEAD the length is kept while the body is
  // left out.
  void writeResponse(router::Response w, bool keep) {
    state_ = State::kWriting;
    auto res = std::make_unique<http::response<http::string_body>>();
    res->version(version_ == 10 ? 10 : 11);
    res->result(static_cast<unsigned>(w.status));
    for (const auto& [name, value] : w.header.fields()) {
      res->insert(beast::string_view(name.data(), name.size()),
                  beast::string_view(value.data(), value.size()));
    }
    const bool no_body = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
    if (no_body) {
      res->erase(http::field::content_length);
      res->erase(http::field::transfer_encoding);
    } else {
      res->erase(http::field::transfer_encoding);
      res->content_length(w.body.size());
      if (!head_) {
        res->body() = std::move(w.body);
      }
    }
    res->keep_alive(keep);
    // Kept in res_ because async_write reads the response until it completes.
    res_ = std::move(res);
    stream_.expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, *res_,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        if (self->state_ == State::kClosed) {
                          return;
                        }
                        self->res_.reset();
                        // An error or a response without keep-alive closes; otherwise the
                        // connection waits for the next request, which may already be buffered.
                        if (ec || !keep) {
                          self->Close();
                          return;
                        }
                        self->waitFirstByte();
                      });
  }

  ServerState& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<http::response<http::string_body>> res_;
  std::string remote_;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
};

}  // namespace internal

using internal::Conn;
using internal::ServerState;

// accepting stays true while an accept is outstanding, so Shutdown also waits for the aborted
// accept's completion.
void internal::ServerState::accept() {
  {
    std::scoped_lock lock(mu);
    accepting = true;
  }
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    // After Shutdown closes the acceptor, the completion finds closing set; it clears accepting
    // and notifies instead of accepting again.
    if (closing) {
      {
        std::scoped_lock lock(mu);
        accepting = false;
      }
      cv.notify_all();
      return;
    }
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      Log("http: Accept error:", ec.message());
      accept_retry.emplace(io, std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code) { accept(); });
      return;
    }
    // The map holds the owning reference and live counts it for Shutdown; the next accept starts
    // right after.
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    conns.emplace(c.get(), c);
    {
      std::scoped_lock lock(mu);
      ++live;
    }
    c->Start();
    accept();
  });
}

void internal::ServerState::removeConn(Conn* c) {
  // The last reference may be the map's: keep it until this call is done.
  std::shared_ptr<Conn> keep;
  if (auto it = conns.find(c); it != conns.end()) {
    keep = std::move(it->second);
    conns.erase(it);
    {
      std::scoped_lock lock(mu);
      --live;
    }
    cv.notify_all();
  }
  // Posting the reference into an empty task releases it later on the I/O thread, after the
  // caller, which may be running inside that Conn, has returned.
  asio::post(io, [keep = std::move(keep)] {});
}

void internal::ServerState::taskDone() {
  {
    std::scoped_lock lock(mu);
    --tasks;
  }
  cv.notify_all();
}

Server::Server(std::unique_ptr<ServerState> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                               router::HandlerFunc handler, Options options) {
  auto impl = std::make_unique<ServerState>(std::move(handler), options);
  // The port follows the last colon, so "[::1]:80" splits into "[::1]" and "80", and the brackets
  // are then stripped.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  // An empty host listens on every address: first an IPv6 socket that also takes IPv4, then IPv4
  // alone if that fails; resolving "::" only turns the port text into a number.
  if (host.empty()) {
    tcp::resolver resolver(impl->io);
    auto res =
        resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) {
      return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
    }
    const unsigned short p = res.begin()->endpoint().port();
    candidates.emplace_back(tcp::v6(), p);
    candidates.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver resolver(impl->io);
    auto res = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) {
      return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
    }
    for (const auto& e : res) {
      candidates.push_back(e.endpoint());
    }
    // The IPv4 address of a name first, as a dual-stack name is usually meant.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  std::string last = "no address";
  // Candidates are tried in order on the same acceptor; a failure closes it and keeps the message,
  // so the final error names the last failure.
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = impl->acceptor;
    beast::error_code e;
    a.open(ep.protocol(), e);
    if (e) {
      last = e.message();
      continue;
    }
    if (ep.address().is_v6()) {
      a.set_option(asio::ip::v6_only(false), e);
    }
    a.set_option(asio::socket_base::reuse_address(true), e);
    a.bind(ep, e);
    if (!e) {
      a.listen(asio::socket_base::max_listen_connections, e);
    }
    if (e) {
      last = e.message();
      beast::error_code ignored;
      a.close(ignored);
      continue;
    }
    // Read back from the bound socket, so a port of 0 is reported as the port actually chosen.
    impl->addr = endpointText(a.local_endpoint(e));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  }
  return Fail(Errorf("listen tcp {}: {}", address, last));
}

// If Serve ran and Shutdown has not finished, shuts down with a zero limit; then waits for every
// handler task so none touches freed state.
Server::~Server() {
  ServerState& s = *impl_;
  bool serving = false;
  {
    std::scoped_lock lock(s.mu);
    serving = s.serve_called && !s.shut;
  }
  if (serving) {
    (void)Shutdown(std::chrono::nanoseconds(0));
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.tasks == 0; });
}

std::string Server::Addr() const { return impl_->addr; }

// Blocks running the I/O loop on the calling thread until Shutdown drops the work guard and the
// aborted operations have run; it returns ErrServerClosed in every case.
Status Server::Serve() {
  ServerState& s = *impl_;
  {
    std::scoped_lock lock(s.mu);
    s.serve_called = true;
  }
  asio::post(s.io, [&s] { s.accept(); });
  s.io.run();
  return Fail(ErrServerClosed);
}

// A repeated call returns success at once; before Serve there is nothing to wait for, so the
// acceptor is closed and shut set directly.
Status Server::Shutdown(std::chrono::nanoseconds limit) {
  ServerState& s = *impl_;
  {
    std::scoped_lock lock(s.mu);
    if (s.shut) {
      return {};
    }
    if (!s.serve_called) {
      s.shut = true;
      beast::error_code ec;
      s.acceptor.close(ec);
      return {};
    }
  }
  // Stop accepting and close the idle connections.
  asio::post(s.io, [&s] {
    s.closing = true;
    beast::error_code ec;
    s.acceptor.close(ec);
    std::vector<std::shared_ptr<Conn>> idle;
    for (const auto& [p, c] : s.conns) {
      if (c->state() == Conn::State::kIdle) {
        idle.push_back(c);
      }
    }
    for (const auto& c : idle) {
      c->Close();
    }
  });
  bool in_time = false;
  {
    std::unique_lock lock(s.mu);
    // Waits up to `limit` for every connection to close and the aborted accept to report; a zero
    // limit checks once without waiting.
    in_time = s.cv.wait_for(lock, limit, [&] { return s.live == 0 && !s.accepting; });
  }
  // Close whatever is left and let Serve return once the aborted
  // operations have run.
  asio::post(s.io, [&s] {
    // After the wait, the remaining connections are closed whatever their state; a handler still
    // running then has its response dropped by Respond.
    std::vector<std::shared_ptr<Conn>> left;
    for (const auto& [p, c] : s.conns) {
      left.push_back(c);
    }
    for (const auto& c : left) {
      c->Close();
    }
    if (s.accept_retry) {
      s.accept_retry->cancel();
    }
    s.work.reset();
  });
  {
    std::scoped_lock lock(s.mu);
    s.shut = true;
  }
  // Connections that outlived the limit were closed all the same; the error only reports that they
  // did not end in time.
  if (!in_time) {
    return Fail(ErrShutdownTimeout);
  }
  return {};
}

}  // namespace brontel::httpserver
