#pragma once

// The packet store keeps the QoS packets of every client that are still in
// flight, in their MQTT wire encoding, so that a persistent session can resume
// its QoS 1 and QoS 2 exchanges after a reconnection.
//
// Each packet belongs to a client identifier and a direction: "i" for packets
// the broker received (QoS 2 PUBLISH waiting for its PUBREL), "o" for packets
// it sent (QoS 1/2 PUBLISH and PUBREL waiting for an acknowledgement). Within
// one client and direction a packet is identified by its packet identifier.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packet/message.h"

namespace brontel::packet {
class Generic;
}  // namespace brontel::packet

namespace brontel::store {

inline constexpr std::string_view kDirectionIn = "i";
inline constexpr std::string_view kDirectionOut = "o";

// A stored value whose bytes do not give a packet length.
inline const Error ErrDecode{"decode err"};

// PkStore is the interface of the packet stores. Implementations are safe for
// concurrent use.
class PkStore {
 public:
  virtual ~PkStore() = default;

  // Saves the packet under (direction, client_id, its identifier), replacing
  // an earlier one where the implementation keys by identifier. Packets that
  // carry no identifier, or that fail to encode, are ignored without error.
  [[nodiscard]] virtual Status SavePacket(std::string_view direction, std::string_view client_id,
                                          const packet::Generic& pkt) = 0;
  // The packet saved under (direction, client_id, id).
  [[nodiscard]] virtual Result<std::unique_ptr<packet::Generic>> LookupPacket(
      std::string_view direction, std::string_view client_id, packet::ID id) = 0;
  [[nodiscard]] virtual Status DeletePacket(std::string_view direction, std::string_view client_id,
                                            packet::ID id) = 0;
  // SavePacket of several packets of one client and direction, in one step
  // where the store can (the key-value store writes all or none). Stops at
  // the first error and returns it.
  [[nodiscard]] virtual Status SavePackets(std::string_view direction, std::string_view client_id,
                                           std::span<const packet::Generic* const> pkts) {
    for (const packet::Generic* p : pkts) {
      if (Status s = SavePacket(direction, client_id, *p); !s) {
        return s;
      }
    }
    return {};
  }
  // DeletePacket of several identifiers of one client and direction, in one
  // step where the store can. Stops at the first error and returns it.
  [[nodiscard]] virtual Status DeletePackets(std::string_view direction, std::string_view client_id,
                                             std::span<const packet::ID> ids) {
    for (packet::ID id : ids) {
      if (Status s = DeletePacket(direction, client_id, id); !s) {
        return s;
      }
    }
    return {};
  }
  // Every packet of the client in one direction; records that do not decode
  // are skipped.
  [[nodiscard]] virtual Result<std::vector<std::unique_ptr<packet::Generic>>> AllPackets(
      std::string_view direction, std::string_view client_id) = 0;
  // Deletes the client's packets of both directions.
  [[nodiscard]] virtual Status ResetPackets(std::string_view client_id) = 0;
  virtual void Close() = 0;
};

}  // namespace brontel::store
