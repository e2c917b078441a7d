#pragma once

// Test helpers: connected socket pairs for the code that reads and writes
// descriptors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "base/unique_fd.h"

namespace brontel::testutil {

// A connected pair of Unix stream sockets.
inline std::pair<UniqueFd, UniqueFd> SocketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// A connected loopback TCP pair: {accepted side, dialling side}.
inline std::pair<UniqueFd, UniqueFd> TcpPair() {
  UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(ln.get(), 1), 0);
  EXPECT_EQ(::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd dial(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(dial.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  UniqueFd acc(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(acc), std::move(dial)};
}

}  // namespace brontel::testutil
