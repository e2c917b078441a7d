/*
 * Holds the out-of-line coding helpers: the fatal stop for an unsupported integer width, quoting
 * text for packet strings, and lowercase hex rendering of raw bytes.
 */
#include "packet/internal/coding.h"

#include "base/log.h"
#include "base/quote.h"

namespace brontel::packet::internal {

void unsupportedUintWidth() { Fatal(Error("unsupported uint width")); }

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void appendQuoted(std::string& out, std::string_view s) { out += GoQuote(s); }

void appendHex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const char ch : bytes) {
    // The cast to unsigned char keeps bytes above 0x7f from sign-extending, so c >> 4 stays in
    // 0..15; for example, 0xAB appends 'a' then 'b'.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
  }
}

}  // namespace brontel::packet::internal
