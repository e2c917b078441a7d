/*
 * Turns "host:port" text into socket addresses and back, and opens bound UDP sockets.
 * ResolveUDPAddr splits the text with splitHostPort, asks getaddrinfo for a datagram address of
 * the chosen family, and copies one result into an Addr. ListenUDP resolves passively and binds a
 * new socket to the result. Addr::String formats an address for messages, and LocalAddr reads back
 * the address a socket is bound to, such as the port chosen for ":0".
 */
#include "coap/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace brontel::coap {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon so a bracketed IPv6 host keeps its inner colons: "[::1]:5683" gives
// host "::1" and port "5683", "localhost:" gives an empty port, and "::1:1883" is refused as too
// many colons.
[[nodiscard]] Result<HostPort> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return Fail(Errorf("address {}: missing ']' in address", address));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Errorf("address {}: too many colons in address", address));
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

std::string Addr::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    // An IPv4 address carried in an IPv6 socket address is shown in dotted form from its last four
    // bytes, without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof(host));
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  // Any other family, including a zeroed Addr, formats as "".
  return "";
}

Result<Addr> ResolveUDPAddr(std::string_view network, std::string_view address, bool passive) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return Fail(hp.error());
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (network == "udp4") {
    hints.ai_family = AF_INET;
  } else if (network == "udp6") {
    hints.ai_family = AF_INET6;
  } else if (network == "udp") {
    hints.ai_family = AF_UNSPEC;
  } else {
    return Fail(Errorf("unknown network {}", network));
  }
  if (passive) {
    hints.ai_flags = AI_PASSIVE;
  }
  addrinfo* res = nullptr;
  // An empty host becomes a null node name, which with AI_PASSIVE gives the wildcard address and
  // without it the loopback address; an empty port becomes "0".
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  const int rc = ::getaddrinfo(host, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno, not in gai_strerror.
    return Fail(Errorf("lookup {}: {}", hp->host.empty() ? address : hp->host,
                       rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  // Prefer IPv4 when the name has both, as loopback peers usually listen there.
  const addrinfo* pick = res;
  // When no IPv4 result exists, the first result is kept.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  Addr out;
  // sockaddr_storage is large enough for any family's address; the copy is made before
  // freeaddrinfo releases the list.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

Result<UniqueFd> ListenUDP(std::string_view network, std::string_view address) {
  auto addr = ResolveUDPAddr(network, address, true);
  if (!addr) {
    return Fail(Errorf("listen udp {}: {}", address, addr.error().text()));
  }
  UniqueFd fd(::socket(addr->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return Fail(Errorf("listen udp {}: {}", address, std::strerror(errno)));
  }
  if (::bind(fd.get(), addr->sa(), addr->len) != 0) {
    return Fail(Errorf("listen udp {}: bind: {}", address, std::strerror(errno)));
  }
  return fd;
}

// len starts at the storage size as getsockname requires and is set to 0 on failure, so Key() is
// then empty.
Addr LocalAddr(int fd) {
  Addr a;
  a.len = sizeof(a.storage);
  if (::getsockname(fd, a.sa(), &a.len) != 0) {
    a.len = 0;
  }
  return a;
}

}  // namespace brontel::coap
