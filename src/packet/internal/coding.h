#pragma once

// Framing helpers shared by the packet records: big-endian integers, the
// remaining-length integer, length-prefixed fields and the fixed header.
// Every helper takes the packet type only to put it into the errors it makes.
// They are inline because they sit on the message path.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "packet/packet.h"

namespace brontel::packet::internal {

// The largest remaining length the four-byte integer can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// The largest length-prefixed field.
inline constexpr std::size_t kMaxLPLength = 65'535;

// The required flag nibble of each packet type (PUBLISH carries its own).
inline constexpr std::uint8_t defaultFlags(Type t) {
  return t == kPubrel || t == kSubscribe || t == kUnsubscribe ? 2 : 0;
}

// The protocol name of each supported protocol level.
struct VersionName {
  std::uint8_t level;
  std::string_view name;
};
inline constexpr std::array<VersionName, 2> versionNames{{{3, "MQIsdp"}, {4, "MQTT"}}};

// The protocol name of `level`; empty when the level is not supported.
inline constexpr std::string_view versionName(std::uint8_t level) {
  for (const auto& v : versionNames) {
    if (v.level == level) {
      return v.name;
    }
  }
  return {};
}

// A codec error: the text is the format filled in, and the packet type rides
// along without appearing in the text.
template <typename... Args>
[[gnu::cold]] Error codecError(Type t, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), t);
}

[[gnu::cold]] inline Error insufficientBuffer(Type t) {
  return Error("insufficient buffer size", t);
}

[[gnu::cold]] inline Error invalidPacketID(Type t) {
  return Error("packet id must be grater than zero", t);
}

// Stops the process: a width other than 1, 2, 4 or 8 is a programming error.
[[noreturn]] void unsupportedUintWidth();

inline constexpr bool supportedWidth(int width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// Reads a big-endian unsigned integer of `width` bytes.
[[nodiscard]] inline Result<std::uint64_t> readUint(std::span<const std::uint8_t> buf, int width,
                                                    Type t) {
  if (!supportedWidth(width)) {
    unsupportedUintWidth();
  }
  if (buf.size() < static_cast<std::size_t>(width)) {
    return std::unexpected(insufficientBuffer(t));
  }
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v = (v << 8) | buf[i];
  }
  return v;
}

// Writes `value` as a big-endian unsigned integer of `width` bytes (the
// value is truncated to that width) and returns `width`.
[[nodiscard]] inline Result<std::size_t> writeUint(std::span<std::uint8_t> buf, std::uint64_t value,
                                                   int width, Type t) {
  if (!supportedWidth(width)) {
    unsupportedUintWidth();
  }
  if (buf.size() < static_cast<std::size_t>(width)) {
    return std::unexpected(insufficientBuffer(t));
  }
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return static_cast<std::size_t>(width);
}

// The encoded size of a remaining length; 0 above the maximum.
inline constexpr std::size_t varintSize(std::size_t v) {
  if (v < 128) {
    return 1;
  }
  if (v < 16'384) {
    return 2;
  }
  if (v < 2'097'152) {
    return 3;
  }
  if (v <= kMaxRemainingLength) {
    return 4;
  }
  return 0;
}

// The whole encoded size of a packet with remaining length `rl`.
inline constexpr std::size_t packetLen(std::size_t rl) { return 1 + varintSize(rl) + rl; }

struct Varint {
  std::size_t value;
  std::size_t n;  // bytes read
};

// Reads a remaining-length integer from at most the first 4 bytes of `buf`.
[[nodiscard]] inline Result<Varint> readVarint(std::span<const std::uint8_t> buf, Type t) {
  std::size_t value = 0;
  const std::size_t limit = buf.size() < 4 ? buf.size() : 4;
  for (std::size_t i = 0; i < limit; ++i) {
    value |= static_cast<std::size_t>(buf[i] & 0x7f) << (7 * i);
    if ((buf[i] & 0x80) == 0) {
      return Varint{value, i + 1};
    }
  }
  return std::unexpected(Error("error reading variable integer", t));
}

// Writes a remaining-length integer and returns its size.
[[nodiscard]] inline Result<std::size_t> writeVarint(std::span<std::uint8_t> buf, std::size_t value,
                                                     Type t) {
  const std::size_t n = varintSize(value);
  if (n == 0) {
    return std::unexpected(Error("variable integer out of bound", t));
  }
  if (buf.size() < n) {
    return std::unexpected(insufficientBuffer(t));
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    buf[i] = static_cast<std::uint8_t>(value & 0x7f) | 0x80;
    value >>= 7;
  }
  buf[n - 1] = static_cast<std::uint8_t>(value);
  return n;
}

struct LPBytes {
  std::string_view bytes;  // points into the source buffer: copy it out
  std::size_t n;           // 2 + length
};

// Reads a 2-byte big-endian length and that many bytes.
[[nodiscard]] inline Result<LPBytes> readLPBytes(std::span<const std::uint8_t> buf, Type t) {
  if (buf.size() < 2) {
    return std::unexpected(insufficientBuffer(t));
  }
  const std::size_t len = (std::size_t{buf[0]} << 8) | buf[1];
  if (buf.size() - 2 < len) {
    return std::unexpected(insufficientBuffer(t));
  }
  return LPBytes{{reinterpret_cast<const char*>(buf.data() + 2), len}, 2 + len};
}

// Writes a 2-byte big-endian length and the bytes; returns 2 + length.
[[nodiscard]] inline Result<std::size_t> writeLPBytes(std::span<std::uint8_t> buf,
                                                      std::string_view bytes, Type t) {
  if (bytes.size() > kMaxLPLength) {
    return std::unexpected(
        codecError(t, "length {} greater than allowed {} bytes", bytes.size(), kMaxLPLength));
  }
  if (buf.size() < 2 + bytes.size()) {
    return std::unexpected(insufficientBuffer(t));
  }
  buf[0] = static_cast<std::uint8_t>(bytes.size() >> 8);
  buf[1] = static_cast<std::uint8_t>(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(buf.data() + 2, bytes.data(), bytes.size());
  }
  return 2 + bytes.size();
}

// Writes the fixed header of a packet of type `t` with the extra flag bits
// `flags` and remaining length `rl`, whose whole encoding takes `tl` bytes.
// Returns the header's size.
[[nodiscard]] inline Result<std::size_t> encodeHeader(std::span<std::uint8_t> dst,
                                                      std::uint8_t flags, std::size_t rl,
                                                      std::size_t tl, Type t) {
  const std::size_t n = varintSize(rl);
  if (dst.size() < n + 1 || dst.size() < tl) {
    return std::unexpected(insufficientBuffer(t));
  }
  auto w = writeVarint(dst.subspan(1), rl, t);
  if (!w) {
    return std::unexpected(std::move(w.error()));
  }
  dst[0] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 4) | defaultFlags(t) | flags);
  return 1 + *w;
}

struct Header {
  std::size_t n;       // size of the fixed header
  std::uint8_t flags;  // the low nibble of the first byte
  std::size_t rl;      // remaining length
};

// Reads and checks the fixed header of a packet of type `t`. On success the
// buffer holds at least n + rl bytes.
[[nodiscard]] inline Result<Header> decodeHeader(std::span<const std::uint8_t> src, Type t) {
  if (src.size() < 2) {
    return std::unexpected(insufficientBuffer(t));
  }
  const std::uint8_t got = src[0] >> 4;
  if (got != t) {
    return std::unexpected(codecError(t, "invalid type {}", got));
  }
  const std::uint8_t flags = src[0] & 0x0f;
  if (t != kPublish && flags != defaultFlags(t)) {
    return std::unexpected(
        codecError(t, "invalid flags, expected {}, got {}", defaultFlags(t), flags));
  }
  auto v = readVarint(src.subspan(1), t);
  if (!v) {
    return std::unexpected(std::move(v.error()));
  }
  const std::size_t n = 1 + v->n;
  if (src.size() - n < v->value) {
    return std::unexpected(codecError(t,
                                      "remaining length ({}) is greater than remaining buffer ({})",
                                      v->value, src.size() - n));
  }
  return Header{n, flags, v->value};
}

// Writes fields one after another from `pos` on. Meant for a buffer whose
// room encodeHeader has already checked, but still checks every write: the
// first failure is kept and later writes are skipped.
class Writer {
 public:
  Writer(std::span<std::uint8_t> dst, std::size_t pos, Type t) : dst_(dst), pos_(pos), t_(t) {}

  void uint8(std::uint8_t v) {
    if (ok_ && room(1)) {
      dst_[pos_++] = v;
    }
  }
  void uint16(std::uint16_t v) {
    if (ok_ && room(2)) {
      dst_[pos_] = static_cast<std::uint8_t>(v >> 8);
      dst_[pos_ + 1] = static_cast<std::uint8_t>(v);
      pos_ += 2;
    }
  }
  void lpBytes(std::string_view b) {
    if (!ok_) {
      return;
    }
    auto n = writeLPBytes(dst_.subspan(pos_), b, t_);
    if (!n) {
      fail(std::move(n.error()));
      return;
    }
    pos_ += *n;
  }
  // Bytes as they are, without a length prefix.
  void raw(std::string_view b) {
    if (ok_ && room(b.size()) && !b.empty()) {
      std::memcpy(dst_.data() + pos_, b.data(), b.size());
      pos_ += b.size();
    }
  }

  bool ok() const { return ok_; }
  const Error& error() const { return err_; }
  // The bytes written so far, or the first failure.
  [[nodiscard]] Result<std::size_t> done() const {
    if (!ok_) {
      return std::unexpected(err_);
    }
    return pos_;
  }

 private:
  bool room(std::size_t n) {
    if (dst_.size() - pos_ < n) {
      fail(insufficientBuffer(t_));
      return false;
    }
    return true;
  }
  [[gnu::cold]] void fail(Error e) {
    ok_ = false;
    err_ = std::move(e);
  }

  std::span<std::uint8_t> dst_;
  std::size_t pos_;
  Type t_;
  bool ok_ = true;
  Error err_;
};

// Appends `s` in double quotes with backslash escapes for quotes,
// backslashes, control characters, bytes that are not UTF-8 and runes that do
// not print, as log lines show texts.
void appendQuoted(std::string& out, std::string_view s);
// Appends the bytes as two lowercase hexadecimal digits each.
void appendHex(std::string& out, std::string_view bytes);

inline std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace brontel::packet::internal
