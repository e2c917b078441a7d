#pragma once

// The network seam of a membership instance: datagrams in and out, TCP
// streams in and out. NetTransport is the real one (a UDP socket and a TCP
// listener per bind address); tests may supply their own Transport.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "membership/logger.h"

namespace brontel::membership {

inline const Error ErrEOF{"EOF"};
inline const Error ErrTimeout{"i/o timeout"};

// Conn is one TCP stream. Reads and writes block until done, failed or past
// the deadline. Not thread-safe: one task uses a connection at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most out.size() bytes; 0 bytes read is reported as ErrEOF.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // Writes all of `data` or fails.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Applies to every later read and write; TimePoint::max() clears it.
  virtual void SetDeadline(TimePoint deadline) = 0;
  // "ip:port" of the peer (IPv6 in brackets), empty when unknown.
  virtual std::string RemoteAddr() const = 0;
  virtual void Close() = 0;
  // Makes pending and later reads and writes fail at once; safe to call from
  // another thread while the connection is in use (used at shutdown).
  virtual void Abort() = 0;
};

// Conn over a connected stream socket descriptor.
class FdConn : public Conn {
 public:
  explicit FdConn(UniqueFd fd, std::string remote = "");
  [[nodiscard]] Result<std::size_t> Read(std::span<char> out) override;
  [[nodiscard]] Status Write(std::string_view data) override;
  void SetDeadline(TimePoint deadline) override { deadline_ = deadline; }
  std::string RemoteAddr() const override { return remote_; }
  void Close() override;
  void Abort() override;

 private:
  [[nodiscard]] Status waitFor(short events);
  UniqueFd fd_;
  std::string remote_;
  TimePoint deadline_ = TimePoint::max();
};

// One received datagram: exactly its own bytes, the sender and the arrival
// time (taken right after the read returned).
struct Packet {
  std::string Buf;
  std::string From;
  TimePoint Timestamp;
};

// An address to announce: raw IP bytes (4 or 16) and port.
struct AdvertiseAddr {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const AdvertiseAddr&, const AdvertiseAddr&) = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects to "host:port" within `timeout`.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> DialTimeout(
      const std::string& addr, std::chrono::nanoseconds timeout) = 0;
  // The address and port this member announces (see NetTransport).
  [[nodiscard]] virtual Result<AdvertiseAddr> FinalAdvertiseAddr(const std::string& ip,
                                                                 int port) = 0;
  // Received datagrams / accepted connections; hand-over queues.
  virtual Chan<Packet>& PacketCh() = 0;
  virtual Chan<std::unique_ptr<Conn>>& StreamCh() = 0;
  // Sends one datagram to "host:port"; returns the time of sending.
  [[nodiscard]] virtual Result<TimePoint> WriteTo(std::string_view bytes,
                                                  const std::string& addr) = 0;
  // Stops listening and waits for the listener tasks; later sends fail.
  virtual Status Shutdown() = 0;
};

struct NetTransportConfig {
  std::vector<std::string> BindAddrs;
  int BindPort = 0;
  Logger logger;
};

// NetTransport listens on UDP and TCP at every bind address. Its listener
// threads run from creation until Shutdown (or destruction).
class NetTransport : public Transport {
 public:
  // Use NewNetTransport, which opens the sockets and starts the threads.
  explicit NetTransport(NetTransportConfig config);
  ~NetTransport() override;

  [[nodiscard]] Result<std::unique_ptr<Conn>> DialTimeout(
      const std::string& addr, std::chrono::nanoseconds timeout) override;
  // An explicit `ip` is parsed (IPv4 returned in 4 bytes) and returned with
  // `port`. Otherwise, bound to 0.0.0.0 (or ::), a private address of the
  // host in 16-byte form, falling back to another non-loopback address and
  // then loopback (logged); bound to a specific address, that address. In
  // those cases the port is the one the first TCP listener has.
  [[nodiscard]] Result<AdvertiseAddr> FinalAdvertiseAddr(const std::string& ip, int port) override;
  Chan<Packet>& PacketCh() override { return packet_ch_; }
  Chan<std::unique_ptr<Conn>>& StreamCh() override { return stream_ch_; }
  [[nodiscard]] Result<TimePoint> WriteTo(std::string_view bytes, const std::string& addr) override;
  Status Shutdown() override;

  // The port the first TCP listener got (useful with BindPort 0).
  int GetAutoBindPort() const { return auto_port_; }

  // Counters (membership.udp.received, membership.udp.sent is counted by the sender).
  std::int64_t udp_received() const { return udp_received_.load(); }

 private:
  friend Result<std::unique_ptr<NetTransport>> NewNetTransport(NetTransportConfig config);
  void tcpListen(int index) noexcept;
  void udpListen(int index) noexcept;
  void log(std::string_view line) const;

  NetTransportConfig config_;
  Chan<Packet> packet_ch_{0};
  Chan<std::unique_ptr<Conn>> stream_ch_{0};
  std::vector<UniqueFd> tcp_listeners_;
  std::vector<UniqueFd> udp_sockets_;
  std::vector<std::string> bound_ips_;  // raw IP bytes of each TCP listener
  int auto_port_ = 0;
  UniqueFd wake_;  // eventfd that wakes the listener threads at shutdown
  std::atomic<bool> shutdown_{false};
  std::atomic<std::int64_t> udp_received_{0};
  std::vector<std::jthread> threads_;
};

// Opens the sockets and starts the listener threads. Errors:
// "At least one bind address is required", "Failed to start TCP listener on
// %q port %d: %v", "Failed to start UDP listener on %q port %d: %v",
// "Failed to resize UDP buffer: %v".
[[nodiscard]] Result<std::unique_ptr<NetTransport>> NewNetTransport(NetTransportConfig config);

// Text form of raw IP bytes: dotted quad for 4 bytes and IPv4-mapped 16
// bytes, RFC 5952 form otherwise; "<nil>" for an empty string and "?" plus
// hex for other lengths.
std::string IPString(std::string_view ip);
// Parses an IP text into 4 bytes (IPv4) or 16 bytes (IPv6); nullopt if invalid.
std::optional<std::string> ParseIP(std::string_view text);
// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" (IPv6 host in brackets). Fails with a text naming the problem.
[[nodiscard]] Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view addr);

// One address of a network interface, as discovery sees it.
struct InterfaceAddr {
  std::string ip;  // raw bytes, 4 or 16
  bool loopback = false;
};

// The address to advertise among the host's addresses: the first private
// IPv4 address, else the first private IPv6 address; without any, the first
// other address that is neither loopback nor link-local, else loopback
// (IPv4 first). `fallback` tells that no private address was found.
struct PickedIP {
  std::string ip;
  bool fallback = false;
};
std::optional<PickedIP> PickAdvertiseIP(const std::vector<InterfaceAddr>& addrs);

// Which addresses count as private for advertising: 10/8, 172.16/12,
// 192.168/16, 100.64/10 (shared address space) and fc00::/7 (unique local).
bool IsPrivateIP(std::string_view ip_bytes);

}  // namespace brontel::membership
