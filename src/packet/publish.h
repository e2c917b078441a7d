#pragma once

// PUBLISH and the packets that carry only a packet identifier: PUBACK,
// PUBREC, PUBREL, PUBCOMP and UNSUBACK.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "packet/message.h"
#include "packet/packet.h"

namespace brontel::packet {

// Publish carries an application message. A decoded record owns copies of
// its topic and payload, and decoding overwrites every field, so a pooled
// record keeps nothing of the packet it held before.
class Publish final : public Generic {
 public:
  packet::Message Message;
  bool Dup = false;
  packet::ID ID = 0;  // used only when the QoS is 1 or 2

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override;
  std::string String() const override;
  packet::Type Type() const override { return kPublish; }
  void Reset() override;

 private:
  std::size_t remainingLength() const;
};

// The wire size of a PUBLISH that carries `msg` at QoS `qos`.
std::size_t PublishLen(const packet::Message& msg, QOS qos);

// Encodes a PUBLISH of `msg` at QoS `qos` (the retain flag is the message's)
// straight from the message, with no record in between. The same bytes and
// errors as Publish::Encode of a record holding these fields.
[[nodiscard]] Result<std::size_t> EncodePublish(std::span<std::uint8_t> dst,
                                                const packet::Message& msg, QOS qos, bool dup,
                                                ID id);

// A packet of type T that carries nothing but a packet identifier: four
// bytes on the wire.
template <std::uint8_t T>
class IdentifiedPacket : public Generic {
 public:
  packet::ID ID = 0;

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override { return 4; }
  // "<Puback ID=%d>" and so on.
  std::string String() const override;
  packet::Type Type() const override { return T; }
  void Reset() override { ID = 0; }
};

extern template class IdentifiedPacket<4>;
extern template class IdentifiedPacket<5>;
extern template class IdentifiedPacket<6>;
extern template class IdentifiedPacket<7>;
extern template class IdentifiedPacket<11>;

class Puback final : public IdentifiedPacket<4> {};
class Pubrec final : public IdentifiedPacket<5> {};
class Pubrel final : public IdentifiedPacket<6> {};
class Pubcomp final : public IdentifiedPacket<7> {};
class Unsuback final : public IdentifiedPacket<11> {};

}  // namespace brontel::packet
