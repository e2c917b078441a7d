#include "packet/internal/coding.h"

#include "base/log.h"

namespace brontel::packet::internal {

void unsupportedUintWidth() { Fatal(Error("unsupported uint width")); }

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0x0f]);
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its rune and
// length, or length 0 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) {
    return {0, 0};
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) {
      return {0, 0};
    }
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    return {0, 0};
  }
  return {r, len};
}

// Whether a rune above ASCII prints as itself. Spaces other than the ASCII
// blank, control and format characters and private-use runes are escaped so
// that a log line shows what the text really holds.
bool printableRune(char32_t r) {
  if (r >= 0xf0000) {
    return false;  // planes 15 and 16 are private use
  }
  if (r >= 0x10000) {
    return true;
  }
  if (r <= 0xa0 || r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) {
    return false;
  }
  return !((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
           (r >= 0x205f && r <= 0x206f) || (r >= 0xe000 && r <= 0xf8ff) ||
           (r >= 0xfff9 && r <= 0xfffb) || r >= 0xfffe);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        appendEscapedByte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const auto [r, len] = decodeRune(s.substr(i));
    if (len == 0) {
      appendEscapedByte(out, c);
      ++i;
      continue;
    }
    if (printableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r));
    }
    i += len;
  }
  out.push_back('"');
}

void appendHex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
  }
}

}  // namespace brontel::packet::internal
