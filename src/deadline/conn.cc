/*
 * Implements TcpConn's deadline-bound I/O on a connected stream socket. Read and Write first try
 * the socket call with MSG_DONTWAIT; on EAGAIN they wait in WaitReady with ppoll for the time left
 * to the deadline, then retry. The deadlines and the closed flag are atomics, with deadlines in
 * nanoseconds, so another thread can change them or close the connection mid-call. Close sets the
 * flag and shuts the socket down, which wakes any waiter, and the woken call then reports
 * ErrConnClosed. Local and peer addresses are formatted once, at construction.
 */
#include "deadline/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/executor.h"

namespace brontel::deadline {
namespace {

// The empty time_point maps to 0, which the deadline atomics treat as no deadline.
std::int64_t ToNanos(Deadline t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t NowNanos() { return ToNanos(Clock::now()); }

// "ip:port" for IPv4 (also IPv4-mapped IPv6), "[ip]:port" for IPv6, "" else.
std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return fmt::format("{}:{}", ip, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof(ip));
      return fmt::format("{}:{}", ip, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof(ip));
    return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
  }
  return "";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  // A failure, such as getpeername on an unconnected socket, yields "" rather than an error.
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return "";
  return FormatAddr(ss);
}

}  // namespace

TcpConn::TcpConn(UniqueFd fd)
    : fd_(std::move(fd)), local_(SockName(fd_.get(), false)), remote_(SockName(fd_.get(), true)) {}

Status TcpConn::WaitReady(short events, std::int64_t deadline) {
  BlockingSection blocking;
  while (true) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != 0) {
      // The remainder is recomputed on each pass so an EINTR retry never stretches the wait. For
      // example, 1.5e9 ns left gives tv_sec 1 and tv_nsec 500000000.
      const std::int64_t left = deadline - NowNanos();
      if (left <= 0) return Fail(ErrTimeout);
      ts.tv_sec = left / 1'000'000'000;
      ts.tv_nsec = left % 1'000'000'000;
      timeout = &ts;
    }
    pollfd pfd{fd_.get(), events, 0};
    // A result of 0 means the timeout ran out; the loop goes round again and the left <= 0 check
    // reports ErrTimeout.
    const int r = ::ppoll(&pfd, 1, timeout, nullptr);
    if (r > 0) return {};  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
  }
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> p) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  if (p.empty()) return 0;
  const std::int64_t deadline = readDeadline_.load(std::memory_order_relaxed);
  // A deadline that has already passed fails at once, even if data is waiting.
  if (deadline != 0 && NowNanos() >= deadline) return Fail(ErrTimeout);
  while (true) {
    const ssize_t n = ::recv(fd_.get(), p.data(), p.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = n == 0 ? 0 : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (Status s = WaitReady(POLLIN, deadline); !s) return Fail(s.error());
      continue;
    }
    // Checked before EOF: after Close's shutdown, recv returns 0 or an error, and either must read
    // as ErrConnClosed.
    if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
    if (n == 0) return Fail(ErrEOF);
    return Fail(ErrnoError("read", err));
  }
}

IoResult TcpConn::Write(std::span<const std::uint8_t> p) {
  if (closed_.load(std::memory_order_relaxed)) return {0, ErrConnClosed};
  const std::int64_t deadline = writeDeadline_.load(std::memory_order_relaxed);
  if (deadline != 0 && NowNanos() >= deadline) return {0, ErrTimeout};
  std::size_t done = 0;
  // Partial sends advance `done`, so on failure the caller learns how many bytes went out.
  while (done < p.size()) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a process-ending SIGPIPE.
    const ssize_t n =
        ::send(fd_.get(), p.data() + done, p.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (Status s = WaitReady(POLLOUT, deadline); !s) return {done, s.error()};
      continue;
    }
    if (closed_.load(std::memory_order_relaxed)) return {done, ErrConnClosed};
    return {done, ErrnoError("write", err)};
  }
  return {done, std::nullopt};
}

Status TcpConn::Close() {
  // exchange sets the flag and returns its old value, so only the first Close goes on.
  if (closed_.exchange(true)) return Fail(ErrConnClosed);
  // Wakes any read or write waiting on this socket; they then see closed_.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Fail(ErrnoError("close", errno));
  }
  return {};
}

Status TcpConn::SetDeadline(Deadline t) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  // A call already waiting keeps the deadline it loaded when it started; only later calls see the
  // new value.
  readDeadline_.store(ToNanos(t), std::memory_order_relaxed);
  writeDeadline_.store(ToNanos(t), std::memory_order_relaxed);
  return {};
}

Status TcpConn::SetReadDeadline(Deadline t) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  readDeadline_.store(ToNanos(t), std::memory_order_relaxed);
  return {};
}

Status TcpConn::SetWriteDeadline(Deadline t) {
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  writeDeadline_.store(ToNanos(t), std::memory_order_relaxed);
  return {};
}

Result<UniqueFd> TcpConn::File() {
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrConnClosed);
  // The duplicate is close-on-exec and refers to the same socket as fd_, so Close's shutdown
  // affects it too.
  const int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(ErrnoError("dup", errno));
  return UniqueFd(dup);
}

}  // namespace brontel::deadline
