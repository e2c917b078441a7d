#pragma once

// The stored form of an in-flight packet: its complete MQTT wire encoding.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packet/packet.h"

namespace brontel::store {

// The packet's wire bytes, or nullopt when the packet carries no identifier or
// cannot be encoded (such packets are not stored).
std::optional<std::string> EncodeStoredPacket(const packet::Generic& pkt);

// Decodes stored wire bytes. nullptr (and no error) when the bytes do not give
// a packet length; the codec's error when the packet does not decode.
[[nodiscard]] Result<std::unique_ptr<packet::Generic>> DecodeStoredPacket(std::string_view bytes);

}  // namespace brontel::store
