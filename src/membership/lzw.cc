#include "membership/lzw.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace brontel::membership {
namespace {

constexpr std::uint32_t kClear = 256;
constexpr std::uint32_t kEof = 257;
constexpr std::uint32_t kFirstCode = 258;
constexpr std::uint32_t kMaxCode = 4095;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

// Packs codes least-significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void Write(std::uint32_t code, int width) {
    acc_ |= code << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  void Flush() {
    if (bits_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
    acc_ = 0;
    bits_ = 0;
  }

 private:
  std::string& out_;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
};

}  // namespace

std::string LzwCompress(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 2 + 8);
  BitWriter w(out);
  // (prefix code << 8 | next byte) -> code
  std::unordered_map<std::uint32_t, std::uint16_t> table;
  table.reserve(4096);
  int width = kMinWidth;
  std::uint32_t hi = kEof;  // last assigned code

  // After each emitted code the decoder will have one more table entry (one
  // step behind us), so the width follows the last assigned code: it grows
  // once that code needs the extra bit, and a full table is reset with a
  // clear code.
  auto incHi = [&] {
    ++hi;
    if (hi == (1u << width) && width < kMaxWidth) {
      ++width;
    }
    if (hi == kMaxCode) {
      w.Write(kClear, width);
      table.clear();
      width = kMinWidth;
      hi = kEof;
      return false;
    }
    return true;
  };

  w.Write(kClear, width);
  if (!in.empty()) {
    std::uint32_t prefix = static_cast<std::uint8_t>(in[0]);
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::uint32_t c = static_cast<std::uint8_t>(in[i]);
      const std::uint32_t key = (prefix << 8) | c;
      if (auto it = table.find(key); it != table.end()) {
        prefix = it->second;
        continue;
      }
      w.Write(prefix, width);
      const std::uint32_t code = hi + 1;
      if (incHi()) {
        table.emplace(key, static_cast<std::uint16_t>(code));
      }
      prefix = c;
    }
    w.Write(prefix, width);
    incHi();
  }
  w.Write(kEof, width);
  w.Flush();
  return out;
}

Result<std::string> LzwDecompress(std::string_view in, std::size_t limit) {
  std::array<std::uint16_t, 4096> prefix{};
  std::array<std::uint8_t, 4096> suffix{};
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint16_t, 4096> length{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    suffix[i] = static_cast<std::uint8_t>(i);
    first[i] = static_cast<std::uint8_t>(i);
    length[i] = 1;
  }

  std::string out;
  int width = kMinWidth;
  std::uint32_t avail = kFirstCode;  // next table entry
  std::int32_t prev = -1;            // previous code since the last clear
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pos = 0;

  // Writes the string of `code` (walking its prefix chain backwards).
  auto emit = [&](std::uint32_t code) -> bool {
    const std::size_t n = length[code];
    if (n > limit || out.size() > limit - n) return false;
    const std::size_t end = out.size() + n;
    out.resize(end);
    std::size_t at = end;
    for (std::uint32_t c = code;;) {
      out[--at] = static_cast<char>(suffix[c]);
      if (c < 256) break;
      c = prefix[c];
    }
    return true;
  };

  for (;;) {
    while (bits < width) {
      if (pos == in.size()) return Fail(ErrLzwUnexpectedEOF);
      acc |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[pos++])) << bits;
      bits += 8;
    }
    const std::uint32_t code = acc & ((1u << width) - 1);
    acc >>= width;
    bits -= width;

    if (code == kClear) {
      width = kMinWidth;
      avail = kFirstCode;
      prev = -1;
      continue;
    }
    if (code == kEof) {
      return out;
    }
    if (prev < 0) {
      if (code >= 256) return Fail(ErrLzwInvalidCode);
      if (!emit(code)) return Fail(ErrLzwTooLarge);
      prev = static_cast<std::int32_t>(code);
      continue;
    }
    std::uint8_t head;
    if (code < avail && (code < 256 || code >= kFirstCode)) {
      head = first[code];
    } else if (code == avail && avail < 4096) {
      head = first[prev];  // the string being defined by this very code
    } else {
      return Fail(ErrLzwInvalidCode);
    }
    if (avail < 4096) {
      // A string never gets longer than the input bytes that made it, so
      // lengths stay below 4096 and fit 16 bits.
      prefix[avail] = static_cast<std::uint16_t>(prev);
      suffix[avail] = head;
      first[avail] = first[prev];
      length[avail] = static_cast<std::uint16_t>(length[prev] + 1);
      ++avail;
      if (avail == (1u << width) && width < kMaxWidth) {
        ++width;
      }
    }
    if (!emit(code)) return Fail(ErrLzwTooLarge);
    prev = static_cast<std::int32_t>(code);
  }
}

}  // namespace brontel::membership
