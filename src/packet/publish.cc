/*
 * Encodes and decodes the PUBLISH packet and the packets that carry only a two-byte packet
 * identifier. Publish::Decode reads the fixed header through the shared coding helpers, then the
 * length-prefixed topic, then an identifier only at QoS 1 or 2, and takes the rest of the packet
 * as payload. Publish::Encode passes its fields to EncodePublish, so a record and a bare message
 * give the same bytes. The identifier-only packets are always four bytes, with remaining length 2.
 */
#include "packet/publish.h"

#include <fmt/format.h>

#include <iterator>

#include "packet/internal/coding.h"

namespace brontel::packet {

using internal::codecError;

namespace {

// PUBLISH fixed-header flag bits.
constexpr std::uint8_t kFlagDup = 0x08;
constexpr std::uint8_t kFlagRetain = 0x01;

}  // namespace

std::size_t Publish::remainingLength() const {
  // Two bytes of topic length, the topic, two identifier bytes only above QoS 0, then the payload:
  // topic "a/b" with payload "hi" at QoS 1 gives 2 + 3 + 2 + 2 = 9.
  return 2 + Message.Topic.size() + (Message.QOS > 0 ? 2 : 0) + Message.Payload.size();
}

std::size_t Publish::Len() const { return internal::packetLen(remainingLength()); }

void Publish::Reset() {
  Message.Topic.clear();
  Message.Payload = Bytes();
  Message.QOS = 0;
  Message.Retain = false;
  Dup = false;
  ID = 0;
}

Result<std::size_t> Publish::Decode(std::span<const std::uint8_t> src) {
  const packet::Type t = kPublish;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  // Fields are read from within the packet only; bytes after it are ignored.
  const auto body = src.first(header->n + header->rl);
  std::size_t pos = header->n;

  // For a first byte of 0x3B the flag bits are 0x0B, which gives DUP set, retain set and QoS (0x0B
  // >> 1) & 3 = 1.
  Dup = (header->flags & kFlagDup) != 0;
  Message.Retain = (header->flags & kFlagRetain) != 0;
  Message.QOS = (header->flags >> 1) & 0x03;
  // Two QoS bits can hold 0 to 3, and 3 is the only value beyond the range this codec accepts.
  if (Message.QOS == 3) {
    return Fail(codecError(t, "invalid QOS level ({})", Message.QOS));
  }

  // Any topic passes here, an empty one too: the topic rules are applied by
  // the broker.
  const auto topic = internal::readLPBytes(body.subspan(pos), t);
  if (!topic) {
    return Fail(topic.error());
  }
  pos += topic->n;
  Message.Topic.assign(topic->bytes);

  // The identifier is cleared first, so a QoS 0 packet never leaves an earlier packet's identifier
  // in a pooled record.
  ID = 0;
  if (Message.QOS > 0) {
    const auto id = internal::readUint(body.subspan(pos), 2, t);
    if (!id) {
      return Fail(id.error());
    }
    pos += 2;
    ID = static_cast<packet::ID>(*id);
    if (ID == 0) {
      return Fail(internal::invalidPacketID(t));
    }
  }

  // The payload is the rest of the packet, copied so that the caller may
  // reuse its buffer at once.
  const auto payload = body.subspan(pos);
  Message.Payload = payload.empty() ? Bytes() : Bytes(payload.data(), payload.size());
  // The result is the header plus the remaining length, not src.size(), so the caller can step on
  // to whatever follows in the same buffer.
  return body.size();
}

std::size_t PublishLen(const packet::Message& msg, QOS qos) {
  return internal::packetLen(2 + msg.Topic.size() + (qos > 0 ? 2 : 0) + msg.Payload.size());
}

Result<std::size_t> EncodePublish(std::span<std::uint8_t> dst, const packet::Message& msg, QOS qos,
                                  bool dup, ID id) {
  const packet::Type t = kPublish;
  if (msg.Topic.empty()) {
    return Fail(Error("topic name is empty", t));
  }
  if (qos > 2) {
    return Fail(codecError(t, "invalid QOS level {}", qos));
  }
  if (qos > 0 && id == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  // QoS sits in bits 1 and 2. For example, QoS 2 with DUP and retain gives 0x04 | 0x08 | 0x01 =
  // 0x0D.
  std::uint8_t flags = static_cast<std::uint8_t>(qos << 1);
  if (dup) {
    flags |= kFlagDup;
  }
  if (msg.Retain) {
    flags |= kFlagRetain;
  }
  // Whether the two identifier bytes count is decided by the qos argument, not by msg.QOS.
  const std::size_t rl = 2 + msg.Topic.size() + (qos > 0 ? 2 : 0) + msg.Payload.size();
  const auto header = internal::encodeHeader(dst, flags, rl, internal::packetLen(rl), t);
  if (!header) {
    return Fail(header.error());
  }
  internal::Writer w(dst, *header, t);
  w.lpBytes(msg.Topic);
  if (qos > 0) {
    w.uint16(id);
  }
  w.raw(msg.Payload.view());
  // Errors from the writes, such as a topic longer than 65535 bytes, are returned through
  // w.done().
  return w.done();
}

Result<std::size_t> Publish::Encode(std::span<std::uint8_t> dst) const {
  return EncodePublish(dst, Message, Message.QOS, Dup, ID);
}

std::string Publish::String() const {
  std::string out = fmt::format("<Publish ID={} Message=", ID);
  out += Message.String();
  fmt::format_to(std::back_inserter(out), " Dup={}>", Dup);
  return out;
}

template <std::uint8_t T>
Result<std::size_t> IdentifiedPacket<T>::Decode(std::span<const std::uint8_t> src) {
  const auto header = internal::decodeHeader(src, T);
  if (!header) {
    return Fail(header.error());
  }
  // Any other remaining length is refused, so a successful decode returns header->n + 2.
  if (header->rl != 2) {
    return Fail(Error("expected remaining length to be 2", T));
  }
  const auto id = internal::readUint(src.subspan(header->n), 2, T);
  if (!id) {
    return Fail(id.error());
  }
  ID = static_cast<packet::ID>(*id);
  if (ID == 0) {
    return Fail(internal::invalidPacketID(T));
  }
  return header->n + 2;
}

template <std::uint8_t T>
Result<std::size_t> IdentifiedPacket<T>::Encode(std::span<std::uint8_t> dst) const {
  if (ID == 0) {
    return Fail(internal::invalidPacketID(T));
  }
  // Flags 0, remaining length 2 and total length 4 are the same for every identifier-only type.
  const auto header = internal::encodeHeader(dst, 0, 2, 4, T);
  if (!header) {
    return Fail(header.error());
  }
  internal::Writer w(dst, *header, T);
  w.uint16(ID);
  return w.done();
}

template <std::uint8_t T>
std::string IdentifiedPacket<T>::String() const {
  return fmt::format("<{} ID={}>", packet::Type(T).String(), ID);
}

// These are explicit instantiations of the types declared extern in the header. The member
// definitions exist only in this file, so a new identifier-only type needs a line here too.
template class IdentifiedPacket<4>;
template class IdentifiedPacket<5>;
template class IdentifiedPacket<6>;
template class IdentifiedPacket<7>;
template class IdentifiedPacket<11>;

}  // namespace brontel::packet
