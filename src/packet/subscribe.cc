#include "packet/subscribe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "packet/internal/coding.h"

namespace brontel::packet {

using internal::codecError;

namespace {

// Reads the packet identifier that follows the fixed header and refuses 0.
Result<ID> readID(std::span<const std::uint8_t> buf, Type t) {
  const auto id = internal::readUint(buf, 2, t);
  if (!id) {
    return Fail(id.error());
  }
  if (*id == 0) {
    return Fail(internal::invalidPacketID(t));
  }
  return static_cast<ID>(*id);
}

// Stores `text` as entry `n` of `list`, overwriting an entry left from an
// earlier packet so that its storage is reused.
void putText(std::vector<std::string>& list, std::size_t n, std::string_view text) {
  if (n < list.size()) {
    list[n].assign(text);
  } else {
    list.emplace_back(text);
  }
}

bool validReturnCode(QOS code) { return code <= 2 || code == QOSFailure; }

}  // namespace

std::size_t Subscribe::remainingLength() const {
  std::size_t n = 2;
  for (const Subscription& s : Subscriptions) {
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
  const packet::Type t = kSubscribe;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  // Fields are read from within the packet only; bytes after it are ignored.
  const auto body = src.first(header->n + header->rl);
  std::size_t pos = header->n;
  const auto id = readID(body.subspan(pos), t);
  if (!id) {
    return Fail(id.error());
  }
  pos += 2;
  ID = *id;

  std::size_t n = 0;
  std::optional<Error> failure;
  while (pos < body.size()) {
    const auto filter = internal::readLPBytes(body.subspan(pos), t);
    if (!filter) {
      failure = filter.error();
      break;
    }
    pos += filter->n;
    if (pos >= body.size()) {
      failure =
          codecError(t, "insufficient buffer size, expected {}, got {}", pos + 1, body.size());
      break;
    }
    const QOS qos = body[pos++];
    if (qos > 2) {
      failure = codecError(t, "invalid QOS level ({})", qos);
      break;
    }
    if (n < Subscriptions.size()) {
      Subscriptions[n].Topic.assign(filter->bytes);
      Subscriptions[n].QOS = qos;
    } else {
      Subscriptions.push_back(Subscription{std::string(filter->bytes), qos});
    }
    ++n;
  }
  Subscriptions.resize(n);
  if (failure) {
    return Fail(*failure);
  }
  if (Subscriptions.empty()) {
    return Fail(Error("empty subscription list", t));
  }
  return body.size();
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
    if (!w.ok()) {
      break;
    }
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

std::size_t Suback::Len() const { return internal::packetLen(2 + ReturnCodes.size()); }

void Suback::Reset() {
  ReturnCodes.clear();
  ID = 0;
}

Result<std::size_t> Suback::Decode(std::span<const std::uint8_t> src) {
  const packet::Type t = kSuback;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  const auto body = src.first(header->n + header->rl);
  const auto id = readID(body.subspan(header->n), t);
  if (!id) {
    return Fail(id.error());
  }
  ID = *id;
  // readID succeeded, so the remaining length is at least 2.
  const auto codes = body.subspan(header->n + 2);
  ReturnCodes.clear();
  if (codes.empty()) {
    return Fail(Error("expected at least one return code", t));
  }
  for (const QOS code : codes) {
    if (!validReturnCode(code)) {
      return Fail(codecError(t, "invalid return code {}", code));
    }
    ReturnCodes.push_back(code);
  }
  return body.size();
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
  const packet::Type t = kUnsubscribe;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  const auto body = src.first(header->n + header->rl);
  std::size_t pos = header->n;
  const auto id = readID(body.subspan(pos), t);
  if (!id) {
    return Fail(id.error());
  }
  pos += 2;
  ID = *id;

  std::size_t n = 0;
  while (pos < body.size()) {
    const auto topic = internal::readLPBytes(body.subspan(pos), t);
    if (!topic) {
      Topics.resize(n);
      return Fail(topic.error());
    }
    pos += topic->n;
    putText(Topics, n++, topic->bytes);
  }
  Topics.resize(n);
  if (Topics.empty()) {
    return Fail(Error("empty topic list", t));
  }
  return body.size();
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
    internal::appendQuoted(out, Topics[i]);
  }
  out += "]>";
  return out;
}

}  // namespace brontel::packet
