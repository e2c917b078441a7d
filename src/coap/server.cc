/*
 * Routes decoded CoAP requests to handlers by path and runs a UDP server that receives datagrams,
 * hands each one to a task on the default executor, and sends back the handler's answer. Serve
 * owns the receive loop and caps how many datagrams are handled at once; each task parses, checks
 * the exchange table to hold back repeated Confirmable requests, calls the handler and records its
 * encoded answer before sending it. The mutex mu_ guards the in-flight count and the exchange
 * table, which tasks and the destructor share. Stop wakes the loop through an eventfd, and the
 * destructor waits until the in-flight count is zero.
 */
#include "coap/server.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/executor.h"
#include "base/log.h"

namespace brontel::coap {
namespace {

// The key is the peer's own key followed by the message ID in two big-endian bytes, e.g. ID 0x1234
// appends 0x12 then 0x34, so the same ID from two peers makes two exchanges.
std::string exchangeKey(const Addr& peer, std::uint16_t id) {
  std::string key(peer.Key());
  key.push_back(static_cast<char>(id >> 8));
  key.push_back(static_cast<char>(id & 0xFF));
  return key;
}

// A piggybacked 4.04 reply: the Acknowledgement reuses the request's message ID and token so the
// client can match it to its request.
Message notFound(const Message& request) {
  Message m;
  m.Type = COAPType::Acknowledgement;
  m.Code = COAPCode::NotFound;
  m.MessageID = request.MessageID;
  m.Token = request.Token;
  return m;
}

// A pattern ending in '/' matches every path that starts with it, e.g. "a/" matches "a/b"; any
// other pattern must equal the path exactly.
bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) {
    return path.starts_with(pattern);
  }
  return pattern == path;
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  const std::string_view original = pattern;
  // Leading slashes are stripped so "/a" and "a" name the same entry; a pattern made only of
  // slashes is fatal, as is a null handler, and registering a pattern again replaces its handler.
  while (!pattern.empty() && pattern.front() == '/') {
    pattern.remove_prefix(1);
  }
  if (pattern.empty()) {
    Fatal(Error("http: invalid pattern " + std::string(original)));
  }
  if (!handler) {
    Fatal(Error("http: nil handler"));
  }
  entries_[std::string(pattern)] = std::move(handler);
}

void ServeMux::HandleFunc(std::string_view pattern, HandlerFn fn) {
  // A null function becomes a null handler, so Handle stops the program for it as well.
  Handle(pattern, fn ? std::make_shared<FuncHandler>(std::move(fn)) : nullptr);
}

// The longest matching pattern wins, so with "a/" and "a/b/" registered the path "a/b/c" goes to
// "a/b/"; among equal lengths the first one iterated stays. Without a match a Confirmable request
// gets 4.04 Not Found and any other gets no answer.
std::optional<Message> ServeMux::ServeCOAP(int socket, const Addr& peer, const Message& request) {
  const std::string path = request.PathString();
  Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : entries_) {
    if (matches(pattern, path) && (best == nullptr || pattern.size() > best_len)) {
      best = handler.get();
      best_len = pattern.size();
    }
  }
  if (best != nullptr) {
    return best->ServeCOAP(socket, peer, request);
  }
  if (request.IsConfirmable()) {
    return notFound(request);
  }
  return std::nullopt;
}

// With `to` null the socket must be connected and send is used; otherwise the datagram goes to
// `to`. A call cut off by a signal is retried, and MSG_NOSIGNAL keeps a send error from raising
// SIGPIPE.
Status Transmit(int socket, const Addr* to, const Message& message) {
  auto bytes = message.MarshalBinary();
  if (!bytes) {
    return Fail(bytes.error());
  }
  ssize_t n = 0;
  do {
    n = to != nullptr
            ? ::sendto(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL, to->sa(), to->len)
            : ::send(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Fail(ErrnoError("write udp", errno));
  }
  return {};
}

Server::Server(UniqueFd socket, std::shared_ptr<Handler> handler)
    : Server(std::move(socket), std::move(handler), Options{}) {}

Server::Server(UniqueFd socket, std::shared_ptr<Handler> handler, Options options)
    : socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      handler_(std::move(handler)),
      options_(options),
      pool_(static_cast<int>(kMaxDatagram), static_cast<int>(kMaxDatagram), 2) {}

// Tasks started by Serve hold `this`, so destruction blocks until the in-flight count reaches
// zero.
Server::~Server() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return in_flight_ == 0; });
}

// Adds 1 to the eventfd counter; nothing reads it back, so it stays readable and any later Serve
// returns at once.
void Server::Stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

Status Server::Serve() {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoError("read udp", errno));
    }
    // The wake descriptor is checked first, so Stop ends the loop with success even while
    // datagrams are waiting.
    if (fds[1].revents != 0) {
      return {};
    }
    if (fds[0].revents == 0) {
      continue;
    }
    bufpool::Buffer buf = pool_.Alloc(kMaxDatagram);
    Addr peer;
    peer.len = sizeof(peer.storage);
    // MSG_TRUNC makes recvfrom report the datagram's real length, so one
    // longer than the buffer is recognised instead of handled cut short.
    const ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 peer.sa(), &peer.len);
    // MSG_DONTWAIT keeps a readiness report with no datagram behind it from blocking the loop;
    // that case and signals poll again, the listed memory and peer errors pause 5 ms before
    // retrying, and any other error ends Serve.
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        pool_.Free(std::move(buf));
        continue;
      }
      if (err == ENOMEM || err == ENOBUFS || err == ECONNREFUSED || err == ETIMEDOUT) {
        pool_.Free(std::move(buf));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Fail(ErrnoError("read udp", err));
    }
    {
      // At max_in_flight a datagram is dropped and counted rather than queued, so a burst cannot
      // start an unbounded number of tasks.
      std::scoped_lock lock(mu_);
      if (in_flight_ >= options_.max_in_flight) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        pool_.Free(std::move(buf));
        continue;
      }
      ++in_flight_;
    }
    Executor::Default().Go([this, b = std::move(buf), n, peer]() mutable noexcept {
      handle(std::move(b), static_cast<std::size_t>(n), peer);
    });
  }
}

void Server::handle(bufpool::Buffer buf, std::size_t n, Addr peer) noexcept {
  Message request;
  // With MSG_TRUNC, n larger than the buffer means the datagram was cut, so it is refused instead
  // of parsed from a partial copy.
  Status parsed =
      n > buf.size() ? Fail(ErrMessageTooLong) : request.UnmarshalBinary(std::span(buf.data(), n));
  // The buffer can return to the pool right after parsing because the Message owns copies of its
  // bytes.
  pool_.Free(std::move(buf));
  if (!parsed) {
    Log("Error parsing", parsed.error());
  } else if (!request.IsConfirmable() || !repeated(peer, request)) {
    std::optional<Message> answer = handler_->ServeCOAP(socket_.get(), peer, request);
    std::string bytes;
    if (answer) {
      // An answer that fails to encode leaves `bytes` empty, so nothing is sent and the exchange
      // is recorded with no answer.
      if (auto encoded = answer->MarshalBinary()) {
        bytes = std::move(*encoded);
      }
    }
    // Remembered before it is sent: a copy of the request that arrives as
    // soon as the client has the answer must find the answer, not a request
    // still being handled.
    if (request.IsConfirmable()) {
      remember(peer, request, bytes);
    }
    if (!bytes.empty()) {
      // A send error is not reported: the client asks again or gives up.
      (void)!::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, peer.sa(), peer.len);
    }
  }
  // The count drops under the lock, and the destructor is woken only when it reaches zero.
  std::scoped_lock lock(mu_);
  --in_flight_;
  if (in_flight_ == 0) {
    idle_cv_.notify_all();
  }
}

// Entries are dropped from the front of exchange_order_ while they have expired or the table is at
// max_exchanges, so adding one keeps the table within the limit. A new key is stored as not done
// and the caller handles the request; a known key means a repeat.
bool Server::repeated(const Addr& peer, const Message& request) {
  const auto now = std::chrono::steady_clock::now();
  std::string key = exchangeKey(peer, request.MessageID);
  std::string answer;
  {
    std::scoped_lock lock(mu_);
    while (!exchange_order_.empty() &&
           (exchange_order_.front().first <= now || exchanges_.size() >= options_.max_exchanges)) {
      exchanges_.erase(exchange_order_.front().second);
      exchange_order_.pop_front();
    }
    auto it = exchanges_.find(key);
    if (it == exchanges_.end()) {
      exchanges_.emplace(key, Exchange{});
      exchange_order_.emplace_back(now + options_.exchange_lifetime, std::move(key));
      return false;
    }
    if (!it->second.done) {
      return true;  // the first copy is still being handled; it will answer
    }
    answer = it->second.answer;
  }
  // A recorded answer is resent outside the lock; an empty one means the first copy produced no
  // reply, so the repeat gets none either.
  if (!answer.empty()) {
    (void)!::sendto(socket_.get(), answer.data(), answer.size(), MSG_NOSIGNAL, peer.sa(), peer.len);
  }
  return true;
}

void Server::remember(const Addr& peer, const Message& request, std::string answer) {
  std::scoped_lock lock(mu_);
  // If the entry was evicted while the request was handled, the answer is not recorded and a later
  // repeat counts as new.
  auto it = exchanges_.find(exchangeKey(peer, request.MessageID));
  if (it != exchanges_.end()) {
    it->second.done = true;
    it->second.answer = std::move(answer);
  }
}

Error ListenAndServe(std::string_view network, std::string_view address,
                     std::shared_ptr<Handler> handler) {
  auto fd = ListenUDP(network, address);
  if (!fd) {
    return fd.error();
  }
  Server server(std::move(*fd), std::move(handler));
  Status st = server.Serve();
  // A successful return from Serve means Stop ended it, which is still handed to the caller as an
  // error.
  return st ? Error("server stopped") : st.error();
}

}  // namespace brontel::coap
