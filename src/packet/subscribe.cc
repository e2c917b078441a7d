/*
 * Encodes and decodes SUBSCRIBE, SUBACK and UNSUBSCRIBE, which all carry a two-byte packet
 * identifier after the fixed header. decodeIDPacket reads the header and the identifier and
 * refuses identifier 0. decodeIDList then runs an entry reader over the rest of the packet and
 * writes into the record's existing vector slots, so pooled records reuse their storage. Suback
 * reads its one-byte return codes directly. Each Encode computes the remaining length, writes the
 * header and identifier, then writes the entries through the internal Writer.
 */
#include "packet/subscribe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "packet/internal/coding.h"

namespace brontel::packet {

using internal::codecError;

namespace {

// A packet whose variable header is a packet identifier.
struct IDPacket {
  std::span<const std::uint8_t> bytes;  // the packet alone: bytes after it are ignored
  std::size_t pos;                      // where the payload starts, after the identifier
  packet::ID id;
};

// Reads the fixed header of a packet of type `t` and the packet identifier
// that follows it, and refuses identifier 0.
[[nodiscard]] Result<IDPacket> decodeIDPacket(std::span<const std::uint8_t> src, Type t) {
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  // Fields are read from within the packet only.
  const auto bytes = src.first(header->n + header->rl);
  // When the remaining length is below 2, this read fails, which is the "insufficient buffer size"
  // refusal for a packet with no identifier.
  const auto id = internal::readUint(bytes.subspan(header->n), 2, t);
  if (!id) {
    return Fail(id.error());
  }
  if (*id == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  // The payload starts at header->n + 2, which is 4 when the remaining length fits in one byte.
  return IDPacket{bytes, header->n + 2, static_cast<packet::ID>(*id)};
}

// Decodes a packet of type `t` made of a packet identifier and a list of
// entries, which must not be empty (`empty_text` is the error otherwise).
// `read(bytes, pos, entry)` decodes the entry at `pos` of the packet `bytes`
// into `entry` and returns the position after it. Entries left in `list` from
// an earlier packet are overwritten, so that their storage is reused.
// Afterwards `list` holds the entries decoded, also when one fails.
template <typename T, typename Read>
[[nodiscard]] Result<std::size_t> decodeIDList(std::span<const std::uint8_t> src, Type t,
                                               packet::ID& id, std::vector<T>& list,
                                               const char* empty_text, Read read) {
  const auto pkt = decodeIDPacket(src, t);
  if (!pkt) {
    return Fail(pkt.error());
  }
  id = pkt->id;
  std::size_t pos = pkt->pos;
  std::size_t n = 0;
  // Entries are read until pos reaches the packet end. Each reader is given the packet span alone,
  // so it fails rather than read the bytes that follow the packet.
  while (pos < pkt->bytes.size()) {
    // Slot n already holds an entry from an earlier decode unless n has reached the vector size,
    // in which case one default entry is appended.
    if (n == list.size()) {
      list.emplace_back();
    }
    const Result<std::size_t> next = read(pkt->bytes, pos, list[n]);
    if (!next) {
      // Truncating to n drops the entry that failed and every older entry after it, so only
      // entries decoded from this packet remain.
      list.resize(n);
      return Fail(next.error());
    }
    pos = *next;
    ++n;
  }
  // This removes leftover entries when the packet has fewer than the previous one. For example,
  // two old entries and one new one leave a size of 1.
  list.resize(n);
  // The check comes after the loop, so a packet with only an identifier fails with the caller's
  // text and leaves the list empty.
  if (list.empty()) {
    return Fail(Error(empty_text, t));
  }
  return pkt->bytes.size();
}

// Codes 0, 1, 2 and QOSFailure are accepted. Codes such as 3 or 0x81 are refused.
bool validReturnCode(QOS code) { return code <= 2 || code == QOSFailure; }

}  // namespace

std::size_t Subscribe::remainingLength() const {
  std::size_t n = 2;
  for (const Subscription& s : Subscriptions) {
    // Each filter costs its two-byte length, its bytes and one QoS byte. For "a/b" that adds 6, so
    // a single filter gives remaining length 2 + 6 = 8.
    n += 2 + s.Topic.size() + 1;
  }
  return n;
}

std::size_t Subscribe::Len() const { return internal::packetLen(remainingLength()); }

void Subscribe::Reset() {
  Subscriptions.clear();
  ID = 0;
}

Result<std::size_t> Subscribe::Decode(std::span<const std::uint8_t> src) {
  return decodeIDList(
      src, kSubscribe, ID, Subscriptions, "empty subscription list",
      [](std::span<const std::uint8_t> bytes, std::size_t pos,
         Subscription& sub) -> Result<std::size_t> {
        const auto filter = internal::readLPBytes(bytes.subspan(pos), kSubscribe);
        if (!filter) {
          return Fail(filter.error());
        }
        pos += filter->n;
        // This catches a missing QoS byte. In a 9-byte packet with filter "a/b" starting at pos 4,
        // pos reaches 9, so the error reads "expected 10, got 9".
        if (pos >= bytes.size()) {
          return Fail(codecError(kSubscribe, "insufficient buffer size, expected {}, got {}",
                                 pos + 1, bytes.size()));
        }
        const QOS qos = bytes[pos++];
        if (qos > 2) {
          return Fail(codecError(kSubscribe, "invalid QOS level ({})", qos));
        }
        // The entry is assigned only after both checks pass.
        sub.Topic.assign(filter->bytes);
        sub.QOS = qos;
        return pos;
      });
}

Result<std::size_t> Subscribe::Encode(std::span<std::uint8_t> dst) const {
  const packet::Type t = kSubscribe;
  if (ID == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  const std::size_t rl = remainingLength();
  const auto header = internal::encodeHeader(dst, 0, rl, internal::packetLen(rl), t);
  if (!header) {
    return Fail(header.error());
  }
  internal::Writer w(dst, *header, t);
  w.uint16(ID);
  for (const Subscription& s : Subscriptions) {
    w.lpBytes(s.Topic);
    // The loop stops at the first write failure, such as a filter longer than 65535 bytes, and
    // w.done() then returns that error.
    if (!w.ok()) {
      break;
    }
    // QoS is checked for each entry as it is written, giving "invalid QOS level (3)" for the entry
    // that holds 3.
    if (s.QOS > 2) {
      return Fail(codecError(t, "invalid QOS level ({})", s.QOS));
    }
    w.uint8(s.QOS);
  }
  return w.done();
}

std::string Subscribe::String() const {
  std::string out = fmt::format("<Subscribe ID={} Subscriptions=[", ID);
  for (std::size_t i = 0; i < Subscriptions.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += Subscriptions[i].String();
  }
  out += "]>";
  return out;
}

// The length is two identifier bytes plus one byte per code. Two codes give remaining length 4,
// which makes six bytes in all.
std::size_t Suback::Len() const { return internal::packetLen(2 + ReturnCodes.size()); }

void Suback::Reset() {
  ReturnCodes.clear();
  ID = 0;
}

Result<std::size_t> Suback::Decode(std::span<const std::uint8_t> src) {
  const packet::Type t = kSuback;
  const auto pkt = decodeIDPacket(src, t);
  if (!pkt) {
    return Fail(pkt.error());
  }
  ID = pkt->id;
  const auto codes = pkt->bytes.subspan(pkt->pos);
  // The list is cleared before the empty and validity checks, so a failing decode leaves only the
  // codes that were read before the bad one.
  ReturnCodes.clear();
  if (codes.empty()) {
    return Fail(Error("expected at least one return code", t));
  }
  // Every byte after the identifier, up to the end of the packet, is taken as a return code.
  for (const QOS code : codes) {
    if (!validReturnCode(code)) {
      return Fail(codecError(t, "invalid return code {}", code));
    }
    ReturnCodes.push_back(code);
  }
  return pkt->bytes.size();
}

Result<std::size_t> Suback::Encode(std::span<std::uint8_t> dst) const {
  const packet::Type t = kSuback;
  const std::size_t rl = 2 + ReturnCodes.size();
  const auto header = internal::encodeHeader(dst, 0, rl, internal::packetLen(rl), t);
  if (!header) {
    return Fail(header.error());
  }
  if (ID == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  internal::Writer w(dst, *header, t);
  w.uint16(ID);
  for (const QOS code : ReturnCodes) {
    if (!validReturnCode(code)) {
      return Fail(codecError(t, "invalid return code {}", code));
    }
    w.uint8(code);
  }
  return w.done();
}

std::string Suback::String() const {
  return fmt::format("<Suback ID={} ReturnCodes=[{}]>", ID, fmt::join(ReturnCodes, ", "));
}

std::size_t Unsubscribe::remainingLength() const {
  std::size_t n = 2;
  for (const std::string& topic : Topics) {
    // Each topic costs a two-byte length plus its bytes. For "a/b" and "c/#" that gives 2 + 5 + 5
    // = 12.
    n += 2 + topic.size();
  }
  return n;
}

std::size_t Unsubscribe::Len() const { return internal::packetLen(remainingLength()); }

void Unsubscribe::Reset() {
  Topics.clear();
  ID = 0;
}

Result<std::size_t> Unsubscribe::Decode(std::span<const std::uint8_t> src) {
  return decodeIDList(src, kUnsubscribe, ID, Topics, "empty topic list",
                      [](std::span<const std::uint8_t> bytes, std::size_t pos,
                         std::string& topic) -> Result<std::size_t> {
                        const auto read = internal::readLPBytes(bytes.subspan(pos), kUnsubscribe);
                        if (!read) {
                          return Fail(read.error());
                        }
                        topic.assign(read->bytes);
                        return pos + read->n;
                      });
}

Result<std::size_t> Unsubscribe::Encode(std::span<std::uint8_t> dst) const {
  const packet::Type t = kUnsubscribe;
  const std::size_t rl = remainingLength();
  const auto header = internal::encodeHeader(dst, 0, rl, internal::packetLen(rl), t);
  if (!header) {
    return Fail(header.error());
  }
  if (ID == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  internal::Writer w(dst, *header, t);
  w.uint16(ID);
  for (const std::string& topic : Topics) {
    w.lpBytes(topic);
  }
  return w.done();
}

std::string Unsubscribe::String() const {
  std::string out = "<Unsubscribe Topics=[";
  for (std::size_t i = 0; i < Topics.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    // Topics are printed in double quotes and separated by ", ", for example ["a/b", "c/#"].
    internal::appendQuoted(out, Topics[i]);
  }
  out += "]>";
  return out;
}

}  // namespace brontel::packet
