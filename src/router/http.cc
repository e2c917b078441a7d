/*
 * Models HTTP header fields, URL paths and queries as plain strings, independent of any HTTP
 * library. Header keeps fields in insertion order and matches names without regard to ASCII letter
 * case. Its writing methods work through Del and Add. UnescapePath and Query both decode through
 * one percent-decoder, which differs only in whether "+" becomes a blank. EscapePath turns a
 * decoded path back into text for a Location header.
 */
#include "router/http.h"

#include <strings.h>

namespace brontel::router {
namespace {

// Checks the length first, so strncasecmp only compares strings of equal size and never reads past
// the shorter one.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns -1 for any non-hex byte, which unescape reads as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes %XX escapes, and "+" as a blank when `plus_is_blank`.
std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two more bytes after it, so "ab%4" or a trailing "%" rejects the whole string.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // Two hex digits give one byte, e.g. "%2F" gives 2*16+15 = 47, a '/'. The loop then skips
      // both digits.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Any byte not listed, including '%', '?', '#', blanks and all bytes of 0x80 and above, gets
// escaped by EscapePath.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) {
      return v;
    }
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) {
      return true;
    }
  }
  return false;
}

// Because Del runs before Add, the replaced field moves to the end of the order.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  // Removes every field whose name matches, not just the first.
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

void PlainError(Response& w, std::string_view text, int status) {
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

// Keeps "+" as it is, because a plus sign in a path is literal.
std::optional<std::string> UnescapePath(std::string_view s) { return unescape(s, false); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high and low nibbles pick uppercase hex digits, e.g. a blank (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    // Each pass cuts one pair off the front. For "a=1&&b", the second pass finds an empty pair and
    // skips it, and the third keeps "b" with an empty value.
    const std::size_t cut = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, cut);
    raw = cut == std::string_view::npos ? std::string_view() : raw.substr(cut + 1);
    if (pair.empty()) {
      continue;
    }
    std::string_view key = pair;
    std::string_view value;
    // Splits only at the first '=', so "a=b=c" gives key "a" and value "b=c".
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = unescape(key, true);
    auto v = unescape(value, true);
    // One bad escape in either half drops the whole pair, and parsing goes on with the next pair.
    if (!k || !v) {
      continue;
    }
    pairs_.emplace_back(std::move(*k), std::move(*v));
  }
}

std::string_view Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // Keys compare byte for byte, so, unlike Header, letter case matters.
    if (k == key) {
      return v;
    }
  }
  return {};
}

}  // namespace brontel::router
