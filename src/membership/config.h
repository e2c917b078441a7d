#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "membership/logger.h"
#include "membership/security.h"
#include "membership/state.h"
#include "membership/transport.h"

namespace brontel::membership {

inline constexpr std::size_t MetaMaxSize = 512;

// Config of a membership instance; DefaultLANConfig gives the defaults.
struct Config {
  std::string Name;
  // A custom transport; null means a NetTransport on BindAddr:BindPort.
  std::shared_ptr<Transport> transport;
  std::string BindAddr = "0.0.0.0";
  int BindPort = 7946;
  std::string AdvertiseAddr;
  int AdvertisePort = 7946;
  std::uint8_t ProtocolVersion = 2;
  std::chrono::nanoseconds TCPTimeout = std::chrono::seconds(10);
  int IndirectChecks = 3;
  int RetransmitMult = 4;
  int SuspicionMult = 4;
  int SuspicionMaxTimeoutMult = 6;
  std::chrono::nanoseconds PushPullInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds ProbeInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds ProbeTimeout = std::chrono::milliseconds(500);
  bool DisableTcpPings = false;
  int AwarenessMaxMultiplier = 8;
  std::chrono::nanoseconds GossipInterval = std::chrono::milliseconds(200);
  int GossipNodes = 3;
  std::chrono::nanoseconds GossipToTheDeadTime = std::chrono::seconds(30);
  bool GossipVerifyIncoming = true;
  bool GossipVerifyOutgoing = true;
  bool EnableCompression = true;
  std::string SecretKey;
  std::shared_ptr<Keyring> keyring;
  std::shared_ptr<membership::Delegate> Delegate;
  std::uint8_t DelegateProtocolVersion = 0;
  std::uint8_t DelegateProtocolMin = 0;
  std::uint8_t DelegateProtocolMax = 0;
  std::shared_ptr<EventDelegate> Events;
  std::shared_ptr<ConflictDelegate> Conflict;
  std::shared_ptr<MergeDelegate> Merge;
  std::shared_ptr<PingDelegate> Ping;
  std::shared_ptr<AliveDelegate> Alive;
  std::string DNSConfigPath = "/etc/resolv.conf";
  // Where a default logger writes: a file path; empty means standard error.
  std::string LogOutput;
  membership::Logger Logger;
  std::size_t HandoffQueueDepth = 1024;
  std::size_t UDPBufferSize = 1400;
  std::chrono::nanoseconds DeadNodeReclaimTime{0};
  // Upper bound on the member table; alive messages about further members
  // are ignored.
  std::size_t MaxMembers = 1 << 16;
};

// The defaults for a local network: the host name as Name, port 7946.
Config DefaultLANConfig();

// A logger that appends lines to `path`, each prefixed with the time as
// "15:04:05". Errors when the file cannot be opened.
[[nodiscard]] Result<membership::Logger> NewFileLogger(const std::string& path);

}  // namespace brontel::membership
