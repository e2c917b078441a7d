#include "topic/topic.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brontel::topic {

namespace {

constexpr char kSeparator = '/';
constexpr std::string_view kDoubleSeparator = "//";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one (a lone continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF or a truncated sequence).
std::size_t validSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < n; ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      return 0;
    }
  }
  return n;
}

// Rebuilds `topic` character by character, keeping one separator of each run
// and writing U+FFFD for every byte that does not start a valid character.
std::string collapseSeparators(std::string_view topic) {
  std::string out;
  out.reserve(topic.size());
  bool last_was_separator = false;
  while (!topic.empty()) {
    const std::size_t n = validSequenceLength(topic);
    if (n == 0) {
      out.append(kReplacement);
      last_was_separator = false;
      topic.remove_prefix(1);
      continue;
    }
    const bool separator = n == 1 && topic[0] == kSeparator;
    if (!(separator && last_was_separator)) {
      out.append(topic.substr(0, n));
    }
    last_was_separator = separator;
    topic.remove_prefix(n);
  }
  return out;
}

}  // namespace

Status Check(std::string_view topic, bool allow_wildcards) {
  if (topic.find_first_not_of(kSeparator) == std::string_view::npos) {
    return Fail(ErrZeroLength);  // empty, or separators only
  }
  if (topic.find('\0') != std::string_view::npos) {
    return Fail(ErrNulCharacter);
  }
  // Empty levels vanish in the normalised text (or stay as the leading empty
  // level, which is valid), so only the non-empty levels are judged; "#" must
  // be the last of them.
  bool seen_some = false;
  std::size_t start = 0;
  while (start <= topic.size()) {
    std::size_t end = topic.find(kSeparator, start);
    if (end == std::string_view::npos) {
      end = topic.size();
    }
    const std::string_view level = topic.substr(start, end - start);
    start = end + 1;
    if (level.empty()) {
      continue;
    }
    if (seen_some) {
      return Fail(ErrWildcards);
    }
    const bool has_wildcard = level.find_first_of("+#") != std::string_view::npos;
    if (has_wildcard && level.size() > 1) {
      return Fail(ErrWildcards);
    }
    if (has_wildcard && !allow_wildcards) {
      return Fail(ErrWildcards);
    }
    seen_some = level == "#";
  }
  return {};
}

Result<std::string> Parse(std::string_view topic, bool allow_wildcards) {
  if (auto verdict = Check(topic, allow_wildcards); !verdict) {
    return std::unexpected(verdict.error());
  }
  std::string out = topic.find(kDoubleSeparator) != std::string_view::npos
                        ? collapseSeparators(topic)
                        : std::string(topic);
  // Check guarantees a character other than a separator, so this leaves a
  // non-empty text.
  out.erase(out.find_last_not_of(kSeparator) + 1);
  return out;
}

}  // namespace brontel::topic
