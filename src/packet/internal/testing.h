#pragma once

// Helpers for the codec's tests: building wire bytes, encoding into exactly
// sized buffers, checking refusals and printing errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packet/packet.h"

namespace brontel {

inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error(\"" << e.text() << "\", type " << int{e.packet_type()} << ")";
}

}  // namespace brontel

namespace brontel::packet::internal {

using Wire = std::vector<std::uint8_t>;

// One piece of a wire image: a byte value or a run of text bytes.
struct Piece {
  Piece(int byte) : bytes(1, static_cast<char>(byte)) {}  // NOLINT: implicit on purpose
  Piece(const char* text) : bytes(text) {}                // NOLINT: implicit on purpose
  Piece(std::string text) : bytes(std::move(text)) {}     // NOLINT: implicit on purpose
  std::string bytes;
};

// Concatenates pieces: MakeWire({0x30, 0x05, 0x00, 0x03, "a/b"}).
inline Wire MakeWire(std::initializer_list<Piece> pieces) {
  Wire out;
  for (const Piece& p : pieces) {
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
  return out;
}

// The error of a failed result, or a marker error when it succeeded.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error("<no error>") : r.error();
}

// Encodes into a buffer of exactly Len() bytes; the encoder must report
// exactly Len() bytes written.
[[nodiscard]] inline Result<Wire> EncodeExact(const Generic& pkt) {
  Wire out(pkt.Len());
  auto n = pkt.Encode(out);
  if (!n) {
    return std::unexpected(n.error());
  }
  if (*n != out.size()) {
    return std::unexpected(Error("encoder wrote " + std::to_string(*n) + " of " +
                                 std::to_string(out.size()) + " bytes"));
  }
  return out;
}

// Decodes from a heap copy of exactly `wire.size()` bytes, so that the
// address sanitizer catches any read past the end.
[[nodiscard]] inline Result<std::size_t> DecodeExact(Generic& pkt,
                                                     std::span<const std::uint8_t> wire) {
  auto copy = std::make_unique<std::uint8_t[]>(wire.size());
  if (!wire.empty()) {
    std::memcpy(copy.get(), wire.data(), wire.size());
  }
  return pkt.Decode(std::span<const std::uint8_t>(copy.get(), wire.size()));
}

// A fresh record of type `t`; `t` must be valid.
inline std::unique_ptr<Generic> NewRecord(Type t) { return std::move(t.New().value()); }

// A wire image that decoding must refuse, and the text of the error.
struct Refusal {
  std::string name;
  Wire in;
  std::string text;
};

// Decodes every image into a fresh record of type R; each must fail with its
// text and the packet type `t`.
template <typename R>
void ExpectDecodeRefusals(Type t, std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    R rec;
    EXPECT_EQ(ErrorOf(DecodeExact(rec, c.in)), Error(c.text, t));
  }
}

}  // namespace brontel::packet::internal
