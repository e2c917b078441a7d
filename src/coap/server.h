#pragma once

// The CoAP server: a path multiplexer (ServeMux) and a UDP serve loop that
// handles each datagram on its own executor task.
//
// The loop reads on one thread into pooled 4096-byte buffers. A datagram
// longer than that is dropped as unparsable rather than handled cut short.
// At most `max_in_flight` datagrams are handled at once; the rest are
// dropped and counted, so a flood cannot grow threads or memory. A
// confirmable request that a client repeats (same peer and message ID)
// within the exchange lifetime gets the first answer again instead of being
// handled twice.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/unique_fd.h"
#include "bufpool/bufpool.h"
#include "coap/addr.h"
#include "coap/message.h"

namespace brontel::coap {

// Size of the receive buffers: a longer datagram cannot be handled.
inline constexpr std::size_t kMaxDatagram = 4096;

// Logged as "Error parsing message too long" for a datagram above kMaxDatagram.
inline const Error ErrMessageTooLong{"message too long"};

// Handler answers one request: the answer to send back to `peer`, or none.
// Called concurrently from many tasks.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::optional<Message> ServeCOAP(int socket, const Addr& peer,
                                           const Message& request) = 0;
};

using HandlerFn = std::function<std::optional<Message>(int, const Addr&, const Message&)>;

// FuncHandler wraps a plain function as a Handler.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  std::optional<Message> ServeCOAP(int socket, const Addr& peer, const Message& request) override {
    return fn_(socket, peer, request);
  }

 private:
  HandlerFn fn_;
};

// ServeMux picks a handler by the request's Uri-Path. A pattern ending in
// "/" matches every path that starts with it, any other only the equal
// path; the longest matching pattern wins. Without a match a confirmable
// request gets an Acknowledgement 4.04 and anything else gets nothing.
// Register before serving; ServeCOAP is then safe for concurrent use.
class ServeMux : public Handler {
 public:
  // Leading "/" characters of `pattern` are dropped. Requires: a pattern
  // with more than "/" and a handler (else the process stops).
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFn fn);

  std::optional<Message> ServeCOAP(int socket, const Addr& peer, const Message& request) override;

 private:
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> entries_;
};

// Encodes `message` and sends it to `to`, or to the connected peer when `to`
// is null. Returns the encoding or send error.
[[nodiscard]] Status Transmit(int socket, const Addr* to, const Message& message);

// Server runs the serve loop on one socket. Thread-safe: Stop may be called
// from any thread.
class Server {
 public:
  struct Options {
    std::size_t max_in_flight = 1024;  // datagrams handled at once
    std::chrono::milliseconds exchange_lifetime{247000};
    std::size_t max_exchanges = 16384;  // remembered confirmable exchanges
  };

  Server(UniqueFd socket, std::shared_ptr<Handler> handler);
  Server(UniqueFd socket, std::shared_ptr<Handler> handler, Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Requires: Serve has returned (or never ran); waits for running handlers.
  ~Server();

  // Reads and dispatches datagrams on the calling thread until a read error
  // that is neither temporary nor a time-out (returned), or Stop (returns
  // success).
  [[nodiscard]] Status Serve();
  // Ends Serve soon; handlers already started finish.
  void Stop();

  int socket() const { return socket_.get(); }
  Addr LocalAddr() const { return coap::LocalAddr(socket_.get()); }
  // Datagrams dropped because max_in_flight were being handled.
  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Exchange {
    bool done = false;
    std::string answer;  // encoded answer; empty: none was sent
  };

  void handle(bufpool::Buffer buf, std::size_t n, Addr peer) noexcept;
  // For a confirmable request: true when it repeats a known exchange (the
  // remembered answer, if any, has been sent again); else records it as
  // under way.
  bool repeated(const Addr& peer, const Message& request);
  void remember(const Addr& peer, const Message& request, std::string answer);

  UniqueFd socket_;
  UniqueFd wake_;  // eventfd that Stop signals
  std::shared_ptr<Handler> handler_;
  const Options options_;
  bufpool::SyncPool pool_;
  std::atomic<std::int64_t> dropped_{0};

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::size_t in_flight_ = 0;                            // guarded by mu_
  std::unordered_map<std::string, Exchange> exchanges_;  // guarded by mu_
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>>
      exchange_order_;  // guarded by mu_
};

// Binds a UDP socket on `address` and serves `handler` on the calling
// thread; returns only with an error.
[[nodiscard]] Error ListenAndServe(std::string_view network, std::string_view address,
                                   std::shared_ptr<Handler> handler);

}  // namespace brontel::coap
