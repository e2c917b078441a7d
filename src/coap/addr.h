#pragma once

// UDP addresses and sockets for the CoAP server and client.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brontel::coap {

// A socket address (IPv4 or IPv6) as received from or sent to.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  // "host:port", "[v6host]:port"; "" for an empty address.
  std::string String() const;
  // The address bytes, for use as a map key.
  std::string_view Key() const {
    return std::string_view(reinterpret_cast<const char*>(&storage), len);
  }
};

// Resolves "host:port" for `network` ("udp", "udp4" or "udp6"). An empty
// host means all interfaces when `passive`, else this machine. Errors name
// the address: "address x: missing port in address", "lookup h: <reason>".
[[nodiscard]] Result<Addr> ResolveUDPAddr(std::string_view network, std::string_view address,
                                          bool passive);

// A UDP socket bound to `address` (close-on-exec, blocking). Errors:
// resolution errors, "listen udp <address>: <reason>".
[[nodiscard]] Result<UniqueFd> ListenUDP(std::string_view network, std::string_view address);

// The local address a socket is bound to.
Addr LocalAddr(int fd);

}  // namespace brontel::coap
