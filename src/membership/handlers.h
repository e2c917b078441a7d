#pragma once

// What the membership logic supplies to the network side (Network, net.h):
// the handlers of received messages and the two facts the send path needs
// (piggybacked broadcasts and a member's highest protocol version).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "membership/logger.h"
#include "membership/stream.h"
#include "membership/transport.h"

namespace brontel::membership {

class Handlers {
 public:
  virtual ~Handlers() = default;

  // This member's name (stream pings naming another member are not answered).
  virtual std::string localName() = 0;

  // Called on the packet task with the body after the type byte; `body` is
  // valid only during the call. `from` is the sender's "ip:port".
  virtual void handlePing(std::string_view body, const std::string& from) = 0;
  virtual void handleIndirectPing(std::string_view body, const std::string& from) = 0;
  virtual void handleAck(std::string_view body, const std::string& from, TimePoint timestamp) = 0;
  virtual void handleNack(std::string_view body, const std::string& from) = 0;

  // Called on the packet handler task for queued messages.
  virtual void handleSuspect(std::string_view body, const std::string& from) = 0;
  virtual void handleAlive(std::string_view body, const std::string& from) = 0;
  virtual void handleDead(std::string_view body, const std::string& from) = 0;
  // A user message (packet body or stream payload); drop it without a delegate.
  virtual void notifyMsg(std::string_view body) = 0;

  // The answering side of a state exchange, called on the connection's task
  // after the remote state was read: send the local state, then merge.
  [[nodiscard]] virtual Status sendLocalState(Conn& conn, bool join) = 0;
  [[nodiscard]] virtual Status mergeRemoteState(const RemoteState& remote) = 0;

  // Broadcasts to piggyback on a packet: as many as fit in `limit` bytes when
  // each costs `overhead` bytes more than its length.
  virtual std::vector<std::string> getBroadcasts(std::size_t overhead, std::size_t limit) = 0;

  // PMax of the member named `name`, nullopt when there is no such member.
  // Called with no lock of the network side held.
  virtual std::optional<std::uint8_t> memberProtocolMax(const std::string& name) = 0;
};

}  // namespace brontel::membership
