/*
 * Runs CoAP exchanges over a connected non-blocking UDP socket. Dial resolves the peer and
 * connects. Send encodes a request and writes it, and for a confirmable one hands off to
 * awaitLocked, which polls until a datagram with the same message ID arrives or the deadline
 * passes. Receive waits for any datagram. mu_ is held from the write to the end of the wait, so
 * one exchange's answer is never read by another, and buf_ is reused under it.
 */
#include "coap/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <random>

#include "base/executor.h"
#include "coap/addr.h"
#include "coap/server.h"

namespace brontel::coap {
namespace {

using Clock = std::chrono::steady_clock;

// Clears a pending socket error (an ICMP refusal of an earlier datagram).
void clearPendingError(int fd) {
  // The value read is discarded; reading SO_ERROR is what clears the pending error.
  int err = 0;
  socklen_t len = sizeof(err);
  (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

}  // namespace

// The random device's output is cut to 16 bits to give the first message ID.
Conn::Conn(UniqueFd fd)
    : fd_(std::move(fd)),
      next_id_(static_cast<std::uint16_t>(std::random_device{}())),
      buf_(std::make_unique<std::uint8_t[]>(kMaxDatagram)) {}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view network, std::string_view address) {
  auto addr = ResolveUDPAddr(network, address, false);
  if (!addr) {
    return Fail(Errorf("dial udp {}: {}", address, addr.error().text()));
  }
  UniqueFd fd(::socket(addr->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return Fail(ErrnoError(fmt::format("dial udp {}", address), errno));
  }
  if (::connect(fd.get(), addr->sa(), addr->len) != 0) {
    return Fail(ErrnoError(fmt::format("dial udp {}", address), errno));
  }
  return std::unique_ptr<Conn>(new Conn(std::move(fd)));
}

Result<std::optional<Message>> Conn::Send(const Message& request) {
  // The deadline is taken before encoding and locking, so time spent waiting behind another
  // exchange counts against this one.
  const Clock::time_point deadline = Clock::now() + timeout_;
  auto bytes = request.MarshalBinary();
  if (!bytes) {
    return Fail(bytes.error());
  }
  std::unique_lock lock(mu_, std::defer_lock);
  // An uncontended lock is taken without entering a BlockingSection.
  if (!lock.try_lock()) {
    BlockingSection blocking;
    if (!lock.try_lock_until(deadline)) {
      return Fail(ErrTimeout);
    }
  }
  // Without this, a refusal left by an earlier datagram could fail this send.
  clearPendingError(fd_.get());
  ssize_t n = 0;
  // Interrupted sends are retried; any other failure is returned.
  do {
    n = ::send(fd_.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Fail(ErrnoError("write udp", errno));
  }
  if (!request.IsConfirmable()) {
    return std::optional<Message>();
  }
  auto answer = awaitLocked(request.MessageID, deadline);
  if (!answer) {
    return Fail(answer.error());
  }
  return std::optional<Message>(std::move(*answer));
}

Result<Message> Conn::Receive() {
  const Clock::time_point deadline = Clock::now() + timeout_;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock.try_lock()) {
    BlockingSection blocking;
    if (!lock.try_lock_until(deadline)) {
      return Fail(ErrTimeout);
    }
  }
  return awaitLocked(std::nullopt, deadline);
}

Result<Message> Conn::awaitLocked(std::optional<std::uint16_t> id, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on each pass, so skipped datagrams and interrupted polls
    // never extend the deadline; with under one millisecond left it gives up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return Fail(ErrTimeout);
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = 0;
    {
      BlockingSection blocking;
      rc = ::poll(&p, 1, static_cast<int>(left));
    }
    if (rc < 0 && errno != EINTR) {
      return Fail(ErrnoError("read udp", errno));
    }
    // A poll timeout (0) or EINTR loops back to recheck the deadline.
    if (rc <= 0) {
      continue;
    }
    // MSG_TRUNC makes n the datagram's real length even when it exceeds the buffer; MSG_DONTWAIT
    // keeps a wake-up with nothing to read from blocking past the deadline.
    const ssize_t n = ::recv(fd_.get(), buf_.get(), kMaxDatagram, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      // A refusal reported for this socket cannot be told apart from one
      // left by an earlier notification: keep waiting until the deadline.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) {
        continue;
      }
      return Fail(ErrnoError("read udp", errno));
    }
    const std::span<const std::uint8_t> data(buf_.get(), std::min<std::size_t>(n, kMaxDatagram));
    // Bytes 2 and 3 hold the big-endian message ID. Datagrams for other IDs, or too short to carry
    // one, are dropped without decoding.
    if (id && (data.size() < 4 || (data[2] << 8 | data[3]) != *id)) {
      continue;
    }
    // Checked after the ID filter, so an oversized datagram for another exchange is skipped rather
    // than failing this one.
    if (static_cast<std::size_t>(n) > kMaxDatagram) {
      return Fail(ErrMessageTooLong);
    }
    Message m;
    if (auto ok = m.UnmarshalBinary(data); !ok) {
      return Fail(ok.error());
    }
    return m;
  }
}

}  // namespace brontel::coap
