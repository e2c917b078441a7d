/*
 * Encodes and decodes CONNECT, CONNACK and the header-only packets of types 12, 13 and 14 on top
 * of the framing helpers in coding.h. Each Decode first checks the fixed header with decodeHeader.
 * It then reads fields only from the span cut to header size plus remaining length, and returns
 * that span's size. Each Encode computes or fixes the remaining length, writes the header with
 * encodeHeader, and then writes the fields. Connect's remainingLength feeds both Len and the room
 * check in Encode, so it must count exactly the fields that Encode writes. Decode stores into the
 * record as it reads, so a refused packet can leave the record partly updated.
 */
#include "packet/connect.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "packet/internal/coding.h"

namespace brontel::packet {

using internal::codecError;

namespace {

// Connect flag bits.
constexpr std::uint8_t kFlagUsername = 0x80;
constexpr std::uint8_t kFlagPassword = 0x40;
constexpr std::uint8_t kFlagWillRetain = 0x20;
// Bits 3 and 4, between kFlagWill and kFlagWillRetain, carry the will QoS and have no constant;
// Decode and Encode shift by 3 to reach them.
constexpr std::uint8_t kFlagWill = 0x04;
constexpr std::uint8_t kFlagCleanSession = 0x02;
// Must be 0 on the wire: Decode refuses a packet with this bit set, and Encode never sets it.
constexpr std::uint8_t kFlagReserved = 0x01;

// What Connect::String shows in place of a password that is set.
constexpr std::string_view kPasswordMask = "********";

}  // namespace

// Counts the variable header and payload in the order Encode writes them. That is a 2-byte length
// plus the protocol name (6 bytes for MQIsdp at level 3, otherwise 4), one level byte, one flags
// byte and 2 keep-alive bytes. After these come 2 + size for the client id and for each present
// optional field. For example, client id c1 with nothing optional gives 2+4+1+1+2+2+2 = 14.
std::size_t Connect::remainingLength() const {
  // Version 0 is sized as 4, matching Encode, which writes it as level 4.
  const std::uint8_t version = Version == 0 ? 4 : Version;
  std::size_t n = 2 + (version == 3 ? 6 : 4) + 1 + 1 + 2 + 2 + ClientID.size();
  if (Will) {
    n += 2 + Will->Topic.size() + 2 + Will->Payload.size();
  }
  // An empty user name or password means absent and adds nothing, matching the flags Encode sets.
  if (!Username.empty()) {
    n += 2 + Username.size();
  }
  if (!Password.empty()) {
    n += 2 + Password.size();
  }
  return n;
}

// Adds the type byte and the size of the remaining-length integer; a remaining length of 14 gives
// 1 + 1 + 14 = 16.
std::size_t Connect::Len() const { return internal::packetLen(remainingLength()); }

// Restores the same values a newly constructed Connect has, including level 4 and clean session
// on.
void Connect::Reset() {
  ClientID.clear();
  KeepAlive = 0;
  Username.clear();
  Password.clear();
  CleanSession = true;
  Will.reset();
  Version = 4;
}

// Reads fields in wire order, with pos moving past each one. Every read takes body.subspan(pos),
// so a length reaching past the remaining length fails with an insufficient buffer error instead
// of reading the bytes that follow.
Result<std::size_t> Connect::Decode(std::span<const std::uint8_t> src) {
  const packet::Type t = kConnect;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  // Fields are read from within the packet only; bytes after it are ignored.
  const auto body = src.first(header->n + header->rl);
  std::size_t pos = header->n;

  const auto name = internal::readLPBytes(body.subspan(pos), t);
  if (!name) {
    return Fail(name.error());
  }
  pos += name->n;
  // The level is read before the name is compared, so the name check can look up the expected name
  // for that level.
  const auto level = internal::readUint(body.subspan(pos), 1, t);
  if (!level) {
    return Fail(level.error());
  }
  pos += 1;
  // Levels other than 3 and 4 are refused before Version is assigned, so in that case Version
  // keeps its earlier value.
  if (*level != 3 && *level != 4) {
    return Fail(codecError(t, "invalid protocol version ({})", *level));
  }
  Version = static_cast<std::uint8_t>(*level);
  // The name must match the level: MQTT at level 3 or MQIsdp at level 4 is refused here.
  if (name->bytes != internal::versionName(Version)) {
    return Fail(codecError(t, "invalid protocol version string ({})", name->bytes));
  }

  const auto flags_read = internal::readUint(body.subspan(pos), 1, t);
  if (!flags_read) {
    return Fail(flags_read.error());
  }
  pos += 1;
  const auto flags = static_cast<std::uint8_t>(*flags_read);
  CleanSession = (flags & kFlagCleanSession) != 0;
  if ((flags & kFlagReserved) != 0) {
    return Fail(Error("reserved bit 0 is not 0", t));
  }
  // The will QoS is checked before the will flag is looked at.
  const std::uint8_t will_qos = (flags >> 3) & 0x03;
  const bool will_retain = (flags & kFlagWillRetain) != 0;
  // QoS 3 is refused even when the will flag is clear, so flags 0x1A report this error rather than
  // the will-flag rule below.
  if (will_qos == 3) {
    return Fail(codecError(t, "invalid QOS level ({}) for will message", will_qos));
  }
  const bool has_will = (flags & kFlagWill) != 0;
  // Without the will flag, both the will QoS and will retain must be 0; for example, flags 0x22
  // (retain plus clean session) fail here.
  if (!has_will && (will_retain || will_qos != 0)) {
    return Fail(Error(
        "if the will flag is set to 0 the will qos and will retain fields must be set to zero", t));
  }
  // An existing Will is reused, and its topic and payload are overwritten further down; without
  // the flag, any earlier will is dropped.
  if (has_will) {
    if (!Will) {
      Will.emplace();
    }
    Will->QOS = will_qos;
    Will->Retain = will_retain;
  } else {
    Will.reset();
  }
  const bool has_username = (flags & kFlagUsername) != 0;
  const bool has_password = (flags & kFlagPassword) != 0;
  // A password needs a user name, so flags 0x42 fail here.
  if (has_password && !has_username) {
    return Fail(Error("password flag is set but username flag is not set", t));
  }

  const auto keep_alive = internal::readUint(body.subspan(pos), 2, t);
  if (!keep_alive) {
    return Fail(keep_alive.error());
  }
  pos += 2;
  KeepAlive = static_cast<std::uint16_t>(*keep_alive);

  const auto client_id = internal::readLPBytes(body.subspan(pos), t);
  if (!client_id) {
    return Fail(client_id.error());
  }
  pos += client_id->n;
  // assign copies the bytes out of the view, which points into src, so the record does not depend
  // on the buffer afterwards.
  ClientID.assign(client_id->bytes);
  // An empty client id requires a clean session; Encode checks the same rule.
  if (ClientID.empty() && !CleanSession) {
    return Fail(Error("clean session must be 1 if client id is zero length", t));
  }

  // The optional fields follow in the fixed order will topic, will payload, user name, password,
  // and each is present only when its flag is set.
  if (has_will) {
    const auto topic = internal::readLPBytes(body.subspan(pos), t);
    if (!topic) {
      return Fail(topic.error());
    }
    pos += topic->n;
    Will->Topic.assign(topic->bytes);
    const auto payload = internal::readLPBytes(body.subspan(pos), t);
    if (!payload) {
      return Fail(payload.error());
    }
    pos += payload->n;
    Will->Payload = Bytes(payload->bytes);
  }

  // Cleared first so that a field whose flag is clear ends up empty rather than keeping text from
  // an earlier decode.
  Username.clear();
  Password.clear();
  if (has_username) {
    const auto username = internal::readLPBytes(body.subspan(pos), t);
    if (!username) {
      return Fail(username.error());
    }
    pos += username->n;
    Username.assign(username->bytes);
  }
  if (has_password) {
    const auto password = internal::readLPBytes(body.subspan(pos), t);
    if (!password) {
      return Fail(password.error());
    }
    // pos is not advanced here because nothing is read after the password.
    Password.assign(password->bytes);
  }
  // Returns the whole packet size, not pos; bytes inside the remaining length that no field used
  // are skipped.
  return body.size();
}

// Checks the fields as it writes them, so a refusal can come after the header and some fields are
// already in dst. On success it returns the bytes written, which equal Len() as long as
// remainingLength counts the same fields.
Result<std::size_t> Connect::Encode(std::span<std::uint8_t> dst) const {
  const packet::Type t = kConnect;
  const std::size_t rl = remainingLength();
  // Flag bits are 0 because CONNECT adds none. Passing the full packet length makes encodeHeader
  // refuse a dst shorter than the whole packet.
  const auto header = internal::encodeHeader(dst, 0, rl, internal::packetLen(rl), t);
  if (!header) {
    return Fail(header.error());
  }
  // The header check guarantees room for the whole packet, so only the
  // length limit of the text fields can fail below.
  internal::Writer w(dst, *header, t);

  // Version 0 is written as level 4, so a zeroed record encodes to the same bytes as level 4.
  const std::uint8_t version = Version == 0 ? 4 : Version;
  if (version != 3 && version != 4) {
    return Fail(codecError(t, "unsupported protocol version {}", version));
  }
  // The name comes from versionName, so level 3 writes MQIsdp and level 4 writes MQTT, the same
  // pairing Decode requires.
  w.lpBytes(internal::versionName(version));
  w.uint8(version);

  // Flags are built from the fields themselves: only a non-empty text sets its bit, so an empty
  // user name or password is never sent.
  std::uint8_t flags = 0;
  if (!Username.empty()) {
    flags |= kFlagUsername;
  }
  if (!Password.empty()) {
    flags |= kFlagPassword;
  }
  if (Will) {
    if (Will->Topic.empty()) {
      return Fail(Error("will topic is empty", t));
    }
    if (Will->QOS > 2) {
      return Fail(codecError(t, "invalid will qos level {}", Will->QOS));
    }
    // The will QoS goes into bits 3 and 4. For example, QoS 1 with retain, will, clean session,
    // user and password gives 0x80|0x40|0x20|0x08|0x04|0x02 = 0xEE.
    flags |= kFlagWill | static_cast<std::uint8_t>(Will->QOS << 3);
    if (Will->Retain) {
      flags |= kFlagWillRetain;
    }
  }
  if (ClientID.empty() && !CleanSession) {
    return Fail(Error("clean session must be 1 if client id is zero length", t));
  }
  if (CleanSession) {
    flags |= kFlagCleanSession;
  }
  w.uint8(flags);
  w.uint16(KeepAlive);
  w.lpBytes(ClientID);
  if (Will) {
    w.lpBytes(Will->Topic);
    w.lpBytes(Will->Payload.view());
  }
  // Reports a length-limit failure from the client id or will fields before the password and user
  // name rule is checked.
  if (!w.ok()) {
    return Fail(w.error());
  }
  // Mirrors Decode's rule that a password needs a user name.
  if (!Password.empty() && Username.empty()) {
    return Fail(Error("password set without username", t));
  }
  if (!Username.empty()) {
    w.lpBytes(Username);
  }
  if (!Password.empty()) {
    w.lpBytes(Password);
  }
  // done gives the header size plus every field written, or the first length-limit error the
  // Writer kept.
  return w.done();
}

std::string Connect::String() const {
  std::string out = "<Connect ClientID=";
  internal::appendQuoted(out, ClientID);
  fmt::format_to(std::back_inserter(out), " KeepAlive={} Username=", KeepAlive);
  internal::appendQuoted(out, Username);
  out += " Password=";
  // An unset password prints as an empty quoted text and a set one as the mask, so the output
  // shows whether a password is present but never its value.
  internal::appendQuoted(out, Password.empty() ? std::string_view() : kPasswordMask);
  fmt::format_to(std::back_inserter(out), " CleanSession={} Will={} Version={}>", CleanSession,
                 Will ? Will->String() : std::string("nil"), Version);
  return out;
}

// Codes 0 to 5 have texts, matching Valid(); any other code, such as 6 or 255, gives the invalid
// text.
std::string_view ConnackCode::String() const {
  switch (v_) {
    case 0:
      return "connection accepted";
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return "invalid connack code";
  }
}

// Reads the acknowledge flags byte and the return code from the packet body, then returns the
// whole packet size.
Result<std::size_t> Connack::Decode(std::span<const std::uint8_t> src) {
  const packet::Type t = kConnack;
  const auto header = internal::decodeHeader(src, t);
  if (!header) {
    return Fail(header.error());
  }
  // The remaining length is not checked to be 2; its bytes are read and
  // whatever follows them within the packet is skipped.
  const auto body = src.first(header->n + header->rl);
  const auto ack = internal::readUint(body.subspan(header->n), 1, t);
  if (!ack) {
    return Fail(ack.error());
  }
  // Only bit 0, session present, may be set; flags 0x02 or 0x80 are refused.
  if ((*ack & 0xfe) != 0) {
    return Fail(Error("bits 7-1 in acknowledge flags are not 0", t));
  }
  SessionPresent = (*ack & 0x01) != 0;
  // Reading from body rather than src makes a remaining length of 1 fail here with insufficient
  // buffer, even if more bytes follow in src.
  const auto code = internal::readUint(body.subspan(header->n + 1), 1, t);
  if (!code) {
    return Fail(code.error());
  }
  ReturnCode = static_cast<std::uint8_t>(*code);
  // ReturnCode is assigned before the check, so a refused code such as 6 is still stored in the
  // record.
  if (!ReturnCode.Valid()) {
    return Fail(codecError(t, "invalid return code ({})", *code));
  }
  return body.size();
}

Result<std::size_t> Connack::Encode(std::span<std::uint8_t> dst) const {
  const packet::Type t = kConnack;
  // The remaining length is always 2 and the packet always 4 bytes, so dst must hold at least 4.
  const auto header = internal::encodeHeader(dst, 0, 2, 4, t);
  if (!header) {
    return Fail(header.error());
  }
  dst[*header] = SessionPresent ? 1 : 0;
  if (!ReturnCode.Valid()) {
    return Fail(codecError(t, "invalid return code ({})", std::uint8_t{ReturnCode}));
  }
  dst[*header + 1] = ReturnCode;
  // The header takes 2 bytes here (type byte plus a one-byte length of 2), so this returns 4.
  return *header + 2;
}

std::string Connack::String() const {
  // The return code prints as its number, not as its text.
  return fmt::format("<Connack SessionPresent={} ReturnCode={}>", SessionPresent,
                     std::uint8_t{ReturnCode});
}

// The first byte must name type T with flag nibble 0, and the remaining length must be 0. The
// result is the header size, 2, and any bytes after it are ignored.
template <std::uint8_t T>
Result<std::size_t> NakedPacket<T>::Decode(std::span<const std::uint8_t> src) {
  const auto header = internal::decodeHeader(src, T);
  if (!header) {
    return Fail(header.error());
  }
  if (header->rl != 0) {
    return Fail(Error("expected zero remaining length", T));
  }
  return header->n;
}

template <std::uint8_t T>
Result<std::size_t> NakedPacket<T>::Encode(std::span<std::uint8_t> dst) const {
  // A remaining length of 0 takes one varint byte, so the packet is the type shifted into the high
  // nibble followed by 0x00; type 12 gives 0xC0 0x00.
  return internal::encodeHeader(dst, 0, 0, 2, T);
}

template <std::uint8_t T>
std::string NakedPacket<T>::String() const {
  return fmt::format("<{}>", packet::Type(T).String());
}

// These explicit instantiations match the extern declarations that Pingreq, Pingresp and
// Disconnect rely on.
template class NakedPacket<12>;
template class NakedPacket<13>;
template class NakedPacket<14>;

}  // namespace brontel::packet
