#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brontel::deadline {

// End of stream: the peer closed its side and every byte was read.
inline const Error ErrEOF{"EOF"};
// The stream ended inside something that had to be read whole.
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
// A read or write could not proceed before its deadline.
inline const Error ErrTimeout{"i/o timeout"};
// The connection was closed by this side.
inline const Error ErrConnClosed{"use of closed network connection"};
// A writer accepted fewer bytes than asked without saying why.
inline const Error ErrShortWrite{"short write"};

// IoResult is the outcome of a write: how many bytes went out and, when not
// all of them did, why.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// Writer is anything bytes can be written to.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `p` or fails; on failure `n` tells how much went out.
  virtual IoResult Write(std::span<const std::uint8_t> p) = 0;
};

// Reader is anything bytes can be read from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `p` (0 only for an empty `p`), or fails;
  // ErrEOF once the stream has ended.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::uint8_t> p) = 0;
};

using Clock = std::chrono::steady_clock;
// A deadline is a point on the steady clock; Clock::time_point{} means none.
using Deadline = Clock::time_point;

// Conn is a stream connection with read and write deadlines.
class Conn : public Reader, public Writer {
 public:
  // Ends the connection for both sides; later reads and writes fail with
  // ErrConnClosed, and so does a second Close.
  [[nodiscard]] virtual Status Close() = 0;
  // "host:port" of this side and of the peer ("" when unknown).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Reads (writes) that cannot proceed before the deadline fail with
  // ErrTimeout. Apply to operations started afterwards.
  [[nodiscard]] virtual Status SetDeadline(Deadline t) = 0;
  [[nodiscard]] virtual Status SetReadDeadline(Deadline t) = 0;
  [[nodiscard]] virtual Status SetWriteDeadline(Deadline t) = 0;
  // A duplicate of the connection's descriptor, for the readiness poller.
  [[nodiscard]] virtual Result<UniqueFd> File() = 0;
};

// TcpConn owns a connected stream socket. Reads and writes never block the
// descriptor: when the socket is not ready they wait with poll() until the
// deadline, inside a BlockingSection. Works whether or not the descriptor is
// in non-blocking mode. A read and a write may run at once on two threads.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(UniqueFd fd);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() override = default;

  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> p) override;
  IoResult Write(std::span<const std::uint8_t> p) override;
  // Shuts the socket down in both directions, which the peer sees at once
  // even while a poller holds a duplicate of the descriptor. The descriptor
  // itself is released when the TcpConn is dropped.
  [[nodiscard]] Status Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  [[nodiscard]] Status SetDeadline(Deadline t) override;
  [[nodiscard]] Status SetReadDeadline(Deadline t) override;
  [[nodiscard]] Status SetWriteDeadline(Deadline t) override;
  [[nodiscard]] Result<UniqueFd> File() override;

  int fd() const { return fd_.get(); }

 private:
  // Waits until `fd_` is ready for `events` or the deadline passes.
  [[nodiscard]] Status WaitReady(short events, std::int64_t deadline);

  UniqueFd fd_;
  std::string local_;
  std::string remote_;
  std::atomic<std::int64_t> readDeadline_{0};  // steady-clock ns; 0: none
  std::atomic<std::int64_t> writeDeadline_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace brontel::deadline
