#pragma once

// The CoAP client connection: a UDP socket connected to one peer that runs
// one exchange at a time (send, then for a confirmable request wait for the
// datagram carrying its message ID). There is no retransmission: a lost
// request or answer gives ErrTimeout.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "coap/message.h"

namespace brontel::coap {

// No answer within the exchange's time limit.
inline const Error ErrTimeout{"i/o timeout"};

// How long an exchange may take, waiting for the connection included.
inline constexpr std::chrono::seconds kExchangeTimeout{2};

// Conn is shared by every task that talks to one peer. Thread-safe.
class Conn {
 public:
  // Resolves `address` ("host:port"; network "udp", "udp4" or "udp6") and
  // opens a UDP socket connected to it. Needs no answer from the peer.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Dial(std::string_view network,
                                                          std::string_view address);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `request`. A non-confirmable request returns at once with no
  // answer. A confirmable one waits for the datagram with the request's
  // message ID, skipping others; the whole exchange, the wait for the
  // connection included, takes at most the time limit (ErrTimeout). Errors:
  // the encoding error, the write error, the answer's decoding error.
  // A socket error left behind by an earlier exchange (an ICMP refusal of a
  // notification) does not fail this one.
  [[nodiscard]] Result<std::optional<Message>> Send(const Message& request);

  // Waits for one datagram (any message ID) and decodes it.
  [[nodiscard]] Result<Message> Receive();

  // The next message ID of this connection. The counter starts at a random
  // value, so a late answer to a timed-out exchange does not match a later
  // request.
  std::uint16_t NextMessageID() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Changes the exchange time limit (tests use a short one).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  int fd() const { return fd_.get(); }

 private:
  explicit Conn(UniqueFd fd);
  // Reads datagrams until one with `id` (any, when nullopt) arrives or
  // `deadline` passes. Requires: mu_ held.
  [[nodiscard]] Result<Message> awaitLocked(std::optional<std::uint16_t> id,
                                            std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::atomic<std::uint16_t> next_id_;
  std::chrono::milliseconds timeout_{kExchangeTimeout};

  std::timed_mutex mu_;                  // one exchange at a time
  std::unique_ptr<std::uint8_t[]> buf_;  // guarded by mu_; 4096 bytes
};

}  // namespace brontel::coap
