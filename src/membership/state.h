#pragma once

// Member records and the hooks through which a membership instance reports
// changes. The table operations themselves (aliveNode, suspectNode,
// deadNode, refute, mergeState, resetNodes) are members of Membership
// (memberlist.h) and are implemented in state.cc.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "membership/logger.h"
#include "membership/messages.h"

namespace brontel::membership {

// Node is the public view of a member.
struct Node {
  std::string Name;
  std::string Addr;  // raw IP bytes, 4 or 16
  std::uint16_t Port = 0;
  std::string Meta;
  std::uint8_t PMin = 0;
  std::uint8_t PMax = 0;
  std::uint8_t PCur = 0;
  std::uint8_t DMin = 0;
  std::uint8_t DMax = 0;
  std::uint8_t DCur = 0;

  // "ip:port", IPv6 in brackets.
  std::string Address() const;
  // The member name.
  std::string String() const { return Name; }
  // The six version bytes in wire order.
  std::string Vsn() const;
  // Takes over six version bytes; fewer than six change nothing.
  void SetVsn(const OptBytes& vsn);

  friend bool operator==(const Node&, const Node&) = default;
};

// NodeState is one entry of the member table.
struct NodeState {
  Node node;
  std::uint32_t Incarnation = 0;
  NodeStateType State = NodeStateType::stateDead;
  TimePoint StateChange;

  bool DeadOrLeft() const { return State == NodeStateType::stateDead; }
};

// Hooks. Those marked "under the table lock" run while the table is locked
// for writing and must not call back into the instance.

// Join, leave and update notices (under the table lock).
class EventDelegate {
 public:
  virtual ~EventDelegate() = default;
  virtual void NotifyJoin(const Node& node) = 0;
  virtual void NotifyLeave(const Node& node) = 0;
  virtual void NotifyUpdate(const Node& node) = 0;
};

// An alive message gives a known name another address (under the table lock).
class ConflictDelegate {
 public:
  virtual ~ConflictDelegate() = default;
  virtual void NotifyConflict(const Node& existing, const Node& other) = 0;
};

// Vets an alive message before it is applied (under the table lock).
class AliveDelegate {
 public:
  virtual ~AliveDelegate() = default;
  [[nodiscard]] virtual Status NotifyAlive(const Node& node) = 0;
};

// Ack payloads and round-trip reports of probes.
class PingDelegate {
 public:
  virtual ~PingDelegate() = default;
  virtual std::string AckPayload() = 0;
  virtual void NotifyPingComplete(const Node& node, std::chrono::nanoseconds rtt,
                                  std::string_view payload) = 0;
};

// Vets the members of a joining state exchange before they are merged.
class MergeDelegate {
 public:
  virtual ~MergeDelegate() = default;
  [[nodiscard]] virtual Status NotifyMerge(const std::vector<Node>& nodes) = 0;
};

// User data and metadata.
class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual std::string NodeMeta(std::size_t limit) = 0;
  virtual void NotifyMsg(std::string_view msg) = 0;
  virtual std::vector<std::string> GetBroadcasts(std::size_t overhead, std::size_t limit) = 0;
  virtual std::string LocalState(bool join) = 0;
  virtual void MergeRemoteState(std::string_view buf, bool join) = 0;
};

}  // namespace brontel::membership
