#pragma once

// Test helper: bytes as lowercase hexadecimal, so that a failed comparison of
// binary records shows where they differ.

#include <string>
#include <string_view>

namespace brontel::testutil {

// Two lowercase hexadecimal digits per byte, without separators.
inline std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (const unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace brontel::testutil
