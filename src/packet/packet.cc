/*
 * Maps packet type numbers to names and fresh records, reads a fixed header to find a packet's
 * length, and reads the identifier of the kinds that carry one. Type::New and GetID switch on the
 * same numbers 1 to 14 as the k constants, and GetID downcasts by the record's own Type(), so each
 * record's Type() has to match its class.
 */
#include "packet/packet.h"

#include "packet/connect.h"
#include "packet/publish.h"
#include "packet/subscribe.h"

namespace brontel::packet {

std::string_view Type::String() const {
  switch (v_) {
    case 1:
      return "Connect";
    case 2:
      return "Connack";
    case 3:
      return "Publish";
    case 4:
      return "Puback";
    case 5:
      return "Pubrec";
    case 6:
      return "Pubrel";
    case 7:
      return "Pubcomp";
    case 8:
      return "Subscribe";
    case 9:
      return "Suback";
    case 10:
      return "Unsubscribe";
    case 11:
      return "Unsuback";
    case 12:
      return "Pingreq";
    case 13:
      return "Pingresp";
    case 14:
      return "Disconnect";
    default:
      return "Unknown";
  }
}

// Each case returns a default-constructed record, so the defaults promised for Connect come from
// that class's default construction.
Result<std::unique_ptr<Generic>> Type::New() const {
  switch (v_) {
    case 1:
      return std::make_unique<Connect>();
    case 2:
      return std::make_unique<Connack>();
    case 3:
      return std::make_unique<Publish>();
    case 4:
      return std::make_unique<Puback>();
    case 5:
      return std::make_unique<Pubrec>();
    case 6:
      return std::make_unique<Pubrel>();
    case 7:
      return std::make_unique<Pubcomp>();
    case 8:
      return std::make_unique<Subscribe>();
    case 9:
      return std::make_unique<Suback>();
    case 10:
      return std::make_unique<Unsubscribe>();
    case 11:
      return std::make_unique<Unsuback>();
    case 12:
      return std::make_unique<Pingreq>();
    case 13:
      return std::make_unique<Pingresp>();
    case 14:
      return std::make_unique<Disconnect>();
    default:
      return Fail(ErrInvalidPacketType);
  }
}

Detection DetectPacket(std::span<const std::uint8_t> src) {
  if (src.size() < 2) {
    return {};
  }
  // The remaining-length integer takes at most 4 bytes after the first.
  const std::size_t limit = src.size() - 1 < 4 ? src.size() - 1 : 4;
  // Each byte adds its low 7 bits at the next 7-bit position. For 0x30 0x80 0x01 the first byte
  // adds 0 and continues, the second adds 1 shifted by 7 = 128 and ends, so the length is 1 + 2 +
  // 128 = 131.
  std::size_t rl = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t b = src[1 + i];
    rl |= static_cast<std::size_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      return {1 + (i + 1) + rl, static_cast<std::uint8_t>(src[0] >> 4)};
    }
  }
  // Every byte read had its continuation bit set: either the buffer ended or four bytes were all
  // continued, and a fifth byte is never examined.
  return {};
}

std::optional<ID> GetID(const Generic& pkt) {
  switch (pkt.Type()) {
    case kPublish:
      return static_cast<const Publish&>(pkt).ID;
    case kPuback:
      return static_cast<const Puback&>(pkt).ID;
    case kPubrec:
      return static_cast<const Pubrec&>(pkt).ID;
    case kPubrel:
      return static_cast<const Pubrel&>(pkt).ID;
    case kPubcomp:
      return static_cast<const Pubcomp&>(pkt).ID;
    case kSubscribe:
      return static_cast<const Subscribe&>(pkt).ID;
    case kSuback:
      return static_cast<const Suback&>(pkt).ID;
    case kUnsubscribe:
      return static_cast<const Unsubscribe&>(pkt).ID;
    case kUnsuback:
      return static_cast<const Unsuback&>(pkt).ID;
    default:
      return std::nullopt;
  }
}

}  // namespace brontel::packet
