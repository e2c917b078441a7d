/*
 * Implements the transport over POSIX sockets. IP addresses move around as raw 4- or 16-byte
 * strings, and helpers convert them to and from text and sockaddr. FdConn wraps a non-blocking TCP
 * descriptor and waits with poll up to its deadline. NewNetTransport binds one TCP listener and
 * one UDP socket per bind address, then starts two threads per address that push accepted
 * connections and received packets into channels. An eventfd written by Shutdown wakes those
 * threads. Outgoing UDP always uses the first socket, and DialTimeout tries each resolved address
 * in turn under one deadline.
 */
#include "membership/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/executor.h"

namespace brontel::membership {
namespace {

// 65536 bytes is enough for any datagram that the 16-bit UDP length field allows.
constexpr std::size_t udpPacketBufSize = 65536;
// This asks for 2 MiB; NewNetTransport halves the request until the kernel accepts it.
constexpr int udpRecvBufSize = 2097152;

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU form, which returns a pointer to buf or to a static string; either way the
  // text is copied into the result.
  return strerror_r(err, buf, sizeof(buf));
}

bool isMapped(std::string_view ip) {
  static constexpr char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // A 16-byte address starting with the IPv4-mapped prefix holds an IPv4 address in its last 4
  // bytes.
  return ip.size() == 16 && std::memcmp(ip.data(), kPrefix, 12) == 0;
}

// The 4-byte form of an IPv4 address given in either form; empty otherwise.
std::string to4(std::string_view ip) {
  if (ip.size() == 4) return std::string(ip);
  if (isMapped(ip)) return std::string(ip.substr(12));
  return {};
}

std::string to16(std::string_view ip) {
  // Any input other than 16 bytes gets ten zero bytes and two 0xff bytes in front, so a 4-byte
  // address becomes its mapped form.
  if (ip.size() == 16) return std::string(ip);
  std::string out(10, '\0');
  out += "\xff\xff";
  out.append(ip);
  return out;
}

// A socket address for raw IP bytes and a port: IPv4 (also mapped) as
// sockaddr_in unless `want6`, IPv6 as sockaddr_in6.
socklen_t toSockaddr(std::string_view ip, std::uint16_t port, bool want6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof(ss));
  const std::string v4 = to4(ip);
  // Mapped addresses also go out as sockaddr_in unless want6 is set, so an IPv4 socket can reach
  // them.
  if (!v4.empty() && !want6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4.data(), 4);
    return sizeof(sockaddr_in);
  }
  // When want6 is set for an IPv4 address, the mapped form is placed in sockaddr_in6, as an IPv6
  // socket needs.
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  const std::string v6 = to16(ip);
  std::memcpy(&sin6->sin6_addr, v6.data(), 16);
  return sizeof(sockaddr_in6);
}

// Raw IP bytes and port of a socket address.
std::pair<std::string, std::uint16_t> fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return {std::string(reinterpret_cast<const char*>(&sin->sin_addr), 4), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {std::string(reinterpret_cast<const char*>(&sin6->sin6_addr), 16),
            ntohs(sin6->sin6_port)};
  }
  // Other families give an empty IP and port 0, and callers test for the empty IP.
  return {};
}

std::string sockaddrText(const sockaddr* sa) {
  auto [ip, port] = fromSockaddr(sa);
  if (ip.empty()) return {};
  return JoinHostPort(IPString(ip), port);
}

// Resolves "host:port" to the addresses of the host (numeric hosts first).
Result<std::vector<std::pair<std::string, std::uint16_t>>> resolve(const std::string& addr,
                                                                   std::string_view net) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  std::vector<std::pair<std::string, std::uint16_t>> out;
  // Numeric hosts skip the lookup and yield exactly one address.
  if (auto ip = ParseIP(hp->first)) {
    out.emplace_back(*ip, hp->second);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = net == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only the host is looked up; the port always comes from the text.
  const int rc = ::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Fail(Errorf("lookup {}: {}", hp->first, ::gai_strerror(rc)));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto [ip, port] = fromSockaddr(ai->ai_addr);
    if (!ip.empty()) out.emplace_back(std::move(ip), hp->second);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", hp->first));
  return out;
}

int pollMillis(TimePoint deadline) {
  if (deadline == TimePoint::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up means poll never wakes before the deadline; for example, 1.2 ms left waits 2 ms.
  // The cap keeps the value within int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- addresses ----

std::string IPString(std::string_view ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.empty()) return "<nil>";
  const std::string v4 = to4(ip);
  if (!v4.empty()) {
    ::inet_ntop(AF_INET, v4.data(), buf, sizeof(buf));
    return buf;
  }
  if (ip.size() == 16) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
    return buf;
  }
  // Lengths other than 4 or 16 print as "?" followed by hex, for example the two bytes 0x0a 0xff
  // give "?0aff".
  std::string out = "?";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : ip) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence the copy. IPv4 text yields 4 bytes and any IPv6
  // text, mapped forms included, yields 16.
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

std::string JoinHostPort(std::string_view host, int port) {
  // Hosts containing a colon are bracketed, so the port separator stays unambiguous.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Fail(Errorf("address {}: missing ']' in address", addr));
    }
    // In the bracketed form, "]:" must follow the host, and everything after it is the port.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(Errorf("address {}: missing port in address", addr));
    }
    // Without brackets only one colon is allowed, so a bare IPv6 literal is rejected. An empty
    // host, as in ":80", is accepted.
    if (addr.find(':') != colon) {
      return Fail(Errorf("address {}: too many colons in address", addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  std::uint32_t p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars takes neither a sign nor spaces, so the port must be 1 or more decimal digits no
  // larger than 65535; "+1" and "70000" fail.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Fail(Errorf("address {}: invalid port", addr));
  }
  return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(p));
}

// The preference order runs as follows. The first private IPv4 address is returned at once.
// Failing that comes the first private IPv6 address, and both are marked as not fallback. After
// those come, as fallbacks, the first non-loopback, non-private, non-link-local address, then the
// first IPv4 loopback, then the first IPv6 loopback. Loopback is tested first, so it never counts
// as private, and link-local addresses are never picked.
std::optional<PickedIP> PickAdvertiseIP(const std::vector<InterfaceAddr>& addrs) {
  const InterfaceAddr* priv6 = nullptr;
  const InterfaceAddr* other = nullptr;
  const InterfaceAddr* loop4 = nullptr;
  const InterfaceAddr* loop6 = nullptr;
  for (const auto& a : addrs) {
    const std::string v4 = to4(a.ip);
    if (a.loopback) {
      const InterfaceAddr*& slot = v4.empty() ? loop6 : loop4;
      if (slot == nullptr) slot = &a;
      continue;
    }
    if (IsPrivateIP(a.ip)) {
      if (!v4.empty()) return PickedIP{a.ip, false};
      if (priv6 == nullptr) priv6 = &a;
      continue;
    }
    const bool link_local =
        v4.empty()
            ? (a.ip.size() == 16 && static_cast<std::uint8_t>(a.ip[0]) == 0xfe &&
               (static_cast<std::uint8_t>(a.ip[1]) & 0xc0) == 0x80)
            : (static_cast<std::uint8_t>(v4[0]) == 169 && static_cast<std::uint8_t>(v4[1]) == 254);
    if (!link_local && other == nullptr) other = &a;
  }
  if (priv6 != nullptr) return PickedIP{priv6->ip, false};
  for (const InterfaceAddr* a : {other, loop4, loop6}) {
    if (a != nullptr) return PickedIP{a->ip, true};
  }
  return std::nullopt;
}

bool IsPrivateIP(std::string_view ip) {
  const std::string v4 = to4(ip);
  if (!v4.empty()) {
    const auto b0 = static_cast<std::uint8_t>(v4[0]);
    const auto b1 = static_cast<std::uint8_t>(v4[1]);
    // The ranges matched are 10/8, 172.16/12, 192.168/16 and 100.64/10 for IPv4, and fc00::/7 for
    // IPv6, read from the top 7 bits of the first byte.
    return b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
           (b0 == 100 && (b1 & 0xc0) == 64);
  }
  return ip.size() == 16 && (static_cast<std::uint8_t>(ip[0]) & 0xfe) == 0xfc;
}

// ---- FdConn ----

FdConn::FdConn(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {
  // Accepted sockets come from accept4 without SOCK_NONBLOCK, so the flag is set here. Read and
  // Write then never block inside recv or send, and every wait goes through waitFor with its
  // deadline.
  if (fd_) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

// After reset, Read and Write report a closed connection.
void FdConn::Close() { fd_.reset(); }

void FdConn::Abort() {
  // The descriptor stays open, so another thread still holding it never uses a closed number;
  // later reads then see end of file.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

// The time left is recomputed on every pass, so an EINTR or an empty poll cannot stretch the wait
// past deadline_. Any returned event, errors included, ends the wait, so the next recv or send can
// report the cause.
Status FdConn::waitFor(short events) {
  for (;;) {
    pollfd p{fd_.get(), events, 0};
    const int ms = pollMillis(deadline_);
    if (ms == 0) return Fail(ErrTimeout);
    int rc;
    {
      BlockingSection blocking;
      rc = ::poll(&p, 1, ms);
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    return {};
  }
}

Result<std::size_t> FdConn::Read(std::span<char> out) {
  if (!fd_) return Fail(Error("use of closed network connection"));
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // A zero-byte recv means the peer closed its side in order.
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
    if (auto st = waitFor(POLLIN); !st) return Fail(st.error());
  }
}

Status FdConn::Write(std::string_view data) {
  if (!fd_) return Fail(Error("use of closed network connection"));
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // Partial sends repeat with the unsent remainder until every byte is out.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
    if (auto st = waitFor(POLLOUT); !st) return st;
  }
  return {};
}

// ---- NetTransport ----

NetTransport::NetTransport(NetTransportConfig config) : config_(std::move(config)) {}

// Shutdown joins the listener threads before any member they use is destroyed.
NetTransport::~NetTransport() { (void)Shutdown(); }

void NetTransport::log(std::string_view line) const {
  if (config_.logger) config_.logger(line);
}

Result<std::unique_ptr<NetTransport>> NewNetTransport(NetTransportConfig config) {
  if (config.BindAddrs.empty()) {
    return Fail(Error("At least one bind address is required"));
  }
  auto t = std::make_unique<NetTransport>(std::move(config));
  t->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // With port 0, the kernel picks a port for the first address. That port is then reused for its
  // UDP socket and for every later address, so all the sockets share one number.
  int port = t->config_.BindPort;
  for (const std::string& addr : t->config_.BindAddrs) {
    const auto ip = ParseIP(addr);
    auto tcpFail = [&](const std::string& cause) {
      return Fail(Errorf("Failed to start TCP listener on \"{}\" port {}: {}", addr, port, cause));
    };
    auto udpFail = [&](const std::string& cause) {
      return Fail(Errorf("Failed to start UDP listener on \"{}\" port {}: {}", addr, port, cause));
    };
    if (!ip) return tcpFail("invalid IP address");
    const bool v6 = ip->size() == 16;
    const int family = v6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss;

    UniqueFd tcp(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!tcp) return tcpFail(errnoText(errno));
    const int one = 1;
    ::setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = toSockaddr(*ip, static_cast<std::uint16_t>(port), v6, ss);
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(tcp.get(), SOMAXCONN) != 0) {
      return tcpFail(errnoText(errno));
    }
    if (port == 0) {
      len = sizeof(ss);
      ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&ss), &len);
      port = fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).second;
    }
    // auto_port_ comes from the first address only, and FinalAdvertiseAddr uses it.
    if (t->tcp_listeners_.empty()) {
      t->auto_port_ = port;
    }

    UniqueFd udp(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!udp) return udpFail(errnoText(errno));
    len = toSockaddr(*ip, static_cast<std::uint16_t>(port), v6, ss);
    if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return udpFail(errnoText(errno));
    }
    int size = udpRecvBufSize;
    int last_err = 0;
    // The request goes 2097152, then 1048576, and so on down to 1. Reaching 0 means every size was
    // refused, and the last errno is reported.
    for (; size > 0; size /= 2) {
      if (::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) break;
      last_err = errno;
    }
    if (size == 0) {
      return Fail(Errorf("Failed to resize UDP buffer: {}", errnoText(last_err)));
    }
    // Sockets are stored only after both have succeeded. Until then their UniqueFd closes them on
    // each early return.
    t->tcp_listeners_.push_back(std::move(tcp));
    t->udp_sockets_.push_back(std::move(udp));
    t->bound_ips_.push_back(*ip);
  }
  // Sockets opened so far close with `t` on any failure above.
  for (std::size_t i = 0; i < t->tcp_listeners_.size(); ++i) {
    const int index = static_cast<int>(i);
    NetTransport* self = t.get();
    // The raw self pointer stays valid because Shutdown, also run by the destructor, joins these
    // threads before the transport goes away.
    t->threads_.emplace_back([self, index] { self->tcpListen(index); });
    t->threads_.emplace_back([self, index] { self->udpListen(index); });
  }
  return t;
}

void NetTransport::tcpListen(int index) noexcept {
  const int fd = tcp_listeners_[index].get();
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Nothing reads the eventfd, so once Shutdown writes to it, it stays readable and wakes every
    // listener thread.
    const int rc = ::poll(p, 2, -1);
    if (shutdown_.load()) return;
    if (rc < 0) continue;
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // The listener is non-blocking, so a spurious wakeup yields EAGAIN and loops back to poll.
    UniqueFd conn(::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    if (!conn) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (shutdown_.load()) return;
      log(fmt::format("[ERR] membership: Error accepting TCP connection: {}", errnoText(err)));
      // Back off while accepting fails (e.g. out of descriptors).
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      pollfd w{wake_.get(), POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(delay.count()));
      continue;
    }
    // One successful accept resets the backoff.
    delay = std::chrono::milliseconds(0);
    auto c =
        std::make_unique<FdConn>(std::move(conn), sockaddrText(reinterpret_cast<sockaddr*>(&ss)));
    if (!stream_ch_.Push(std::move(c))) return;  // closed at shutdown
  }
}

void NetTransport::udpListen(int index) noexcept {
  const int fd = udp_sockets_[index].get();
  // One read buffer per task; each packet is copied out at its exact size,
  // so queued packets never pin 64 KiB each.
  std::string buf(udpPacketBufSize, '\0');
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (shutdown_.load()) return;
    if (rc < 0) continue;
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // The timestamp is taken right after receipt, before the address is formatted and the bytes
    // are copied.
    const TimePoint ts = Clock::now();
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (shutdown_.load()) return;
      log(fmt::format("[ERR] membership: Error reading UDP packet: {}", errnoText(err)));
      continue;
    }
    const std::string from = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
    // Only empty datagrams reach this branch.
    if (n < 1) {
      log(fmt::format("[ERR] membership: UDP packet too short ({} bytes) {}", n, LogAddress(from)));
      continue;
    }
    // Only bytes of packets that are handed on are counted.
    udp_received_.fetch_add(n);
    Packet pkt{std::string(buf.data(), static_cast<std::size_t>(n)), from, ts};
    if (!packet_ch_.Push(std::move(pkt))) return;  // closed at shutdown
  }
}

Result<std::unique_ptr<Conn>> NetTransport::DialTimeout(const std::string& addr,
                                                        std::chrono::nanoseconds timeout) {
  auto addrs = resolve(addr, "tcp");
  if (!addrs) return Fail(Errorf("dial tcp {}: {}", addr, addrs.error().text()));
  // One deadline covers every address tried, so later addresses get only the time that is left.
  const TimePoint deadline = Clock::now() + timeout;
  Error last;
  for (const auto& [ip, port] : *addrs) {
    // Mapped addresses dial over an AF_INET socket, because toSockaddr then builds a sockaddr_in.
    const bool v6 = to4(ip).empty();
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Fail(Errorf("dial tcp {}: socket: {}", addr, errnoText(errno)));
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(ip, port, v6, ss);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", addr, errnoText(errno));
      continue;
    }
    if (rc != 0) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int ms = pollMillis(deadline);
      {
        BlockingSection blocking;
        // With no time left, the connect counts as timed out without polling.
        rc = ms == 0 ? 0 : ::poll(&p, 1, ms);
      }
      // A timeout returns at once, without trying the remaining addresses.
      if (rc == 0) return Fail(Errorf("dial tcp {}: {}", addr, ErrTimeout.text()));
      int err = 0;
      socklen_t elen = sizeof(err);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
      if (rc < 0 || err != 0) {
        last = Errorf("dial tcp {}: connect: {}", addr, errnoText(rc < 0 ? errno : err));
        continue;
      }
    }
    return std::unique_ptr<Conn>(
        std::make_unique<FdConn>(std::move(fd), JoinHostPort(IPString(ip), port)));
  }
  // resolve never returns an empty list, so last holds the error of the final address tried.
  return Fail(last);
}

Result<AdvertiseAddr> NetTransport::FinalAdvertiseAddr(const std::string& ip, int port) {
  // An explicit IP keeps the given port. IPv4, including mapped text, comes back as 4 bytes, and
  // anything else as 16.
  if (!ip.empty()) {
    auto parsed = ParseIP(ip);
    if (!parsed) return Fail(Errorf("Failed to parse advertise address \"{}\"", ip));
    const std::string v4 = to4(*parsed);
    return AdvertiseAddr{v4.empty() ? *parsed : v4, static_cast<std::uint16_t>(port)};
  }
  const std::string& bind = config_.BindAddrs.front();
  // Only wildcard binds scan the interfaces. Each scan skips interfaces that are down and families
  // that fromSockaddr does not know.
  if (bind == "0.0.0.0" || bind == "::") {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return Fail(Errorf("Failed to get interface addresses: {}", errnoText(errno)));
    }
    std::vector<InterfaceAddr> addrs;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      auto a = fromSockaddr(i->ifa_addr).first;
      if (a.empty()) continue;
      addrs.push_back(InterfaceAddr{std::move(a), (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    const auto picked = PickAdvertiseIP(addrs);
    if (!picked) {
      return Fail(Error("No private IP address found, and explicit IP not provided"));
    }
    const std::string& chosen = picked->ip;
    if (picked->fallback) {
      // A public-only server or a loopback-only container must still run.
      log(fmt::format(
          "[WARN] membership: No private IP address found, and explicit IP not provided; "
          "advertising {}",
          IPString(chosen)));
    }
    // Without an explicit IP, the port argument is ignored and the bound port auto_port_ is
    // advertised, in 16-byte form.
    return AdvertiseAddr{to16(chosen), static_cast<std::uint16_t>(auto_port_)};
  }
  return AdvertiseAddr{to16(bound_ips_.front()), static_cast<std::uint16_t>(auto_port_)};
}

Result<TimePoint> NetTransport::WriteTo(std::string_view bytes, const std::string& addr) {
  if (shutdown_.load()) return Fail(Errorf("write udp {}: use of closed network connection", addr));
  auto addrs = resolve(addr, "udp");
  if (!addrs) return Fail(addrs.error());
  // Only the first resolved address is used.
  const auto& [ip, port] = addrs->front();
  // The socket family follows the first bind address. An IPv4 socket cannot reach IPv6-only
  // destinations, while an IPv6 socket gets IPv4 destinations in mapped form.
  const bool sock6 = bound_ips_.front().size() == 16;
  if (!sock6 && to4(ip).empty()) {
    return Fail(Errorf("write udp {}: address family not supported", addr));
  }
  sockaddr_storage ss;
  const socklen_t len = toSockaddr(ip, port, sock6, ss);
  const ssize_t n = ::sendto(udp_sockets_.front().get(), bytes.data(), bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&ss), len);
  // The time is taken after sendto, so it marks when the datagram left.
  const TimePoint now = Clock::now();
  if (n < 0) return Fail(Errorf("write udp {}: {}", addr, errnoText(errno)));
  return now;
}

Status NetTransport::Shutdown() {
  // exchange lets only the first call proceed, so the destructor's later call returns at once.
  if (shutdown_.exchange(true)) return {};
  if (wake_) {
    // One write is enough: the eventfd is never read, so every poller sees it readable.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }
  // Listener tasks blocked handing an item over give up once the queues close.
  packet_ch_.Close();
  stream_ch_.Close();
  // Joining comes after the wake-up and the channel closes; otherwise a thread waiting in poll or
  // Push could block this join.
  threads_.clear();  // joins
  // Listeners close only after the threads are joined, so no thread polls or accepts on a closed
  // descriptor.
  tcp_listeners_.clear();
  // The UDP sockets stay open (unread) until destruction, so that a send
  // racing with shutdown never writes to a reused descriptor.
  return {};
}

}  // namespace brontel::membership
