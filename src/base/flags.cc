/*
 * Implements a command-line parser that follows the form of Go's flag package. Define checks each
 * name and stores the option in a map ordered by name. Parse walks the arguments, splits any
 * name=value, looks the name up and hands the text to Set. Set writes strings as they are and
 * reads integers with ParseGoInt, writing the caller's variable only on success. Usage renders the
 * map in name order, Report turns a parse outcome into exit text and a status, and ParseOrExit
 * prints that text and ends the process.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/quote.h"

namespace brontel {
namespace {

// Reads `s` like Go's strconv.ParseInt(s, 0, 64); a failure gives Go's flag
// package reason, "parse error" or "value out of range".
std::expected<std::int64_t, std::string_view> ParseGoInt(std::string_view s) {
  constexpr std::string_view kSyntax = "parse error";
  constexpr std::string_view kRange = "value out of range";
  // The sign is stripped before the prefix is examined, so "-0x10" is read as a negative "0x10",
  // giving -16.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nothing left, as with "" or a lone "+", is a syntax error.
  if (s.empty()) return std::unexpected(kSyntax);
  // Setting bit 0x20 turns an ASCII capital into its lowercase letter and leaves digits unchanged,
  // so prefix marks and hex digits match in either case.
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };

  // Base prefix; a lone leading "0" means octal.
  const std::string_view digits = s;  // without the sign, for the "_" check
  unsigned base = 10;
  std::size_t prefix = 0;  // length of a 0b, 0o or 0x prefix
  // A prefix needs at least three characters. "0x" alone stays octal with only the "0" removed,
  // and the "x" that remains then fails as a digit.
  if (s[0] == '0') {
    base = 8;
    if (s.size() >= 3) {
      const char mark = lower(s[1]);
      if (mark == 'b' || mark == 'o' || mark == 'x') {
        base = mark == 'b' ? 2 : mark == 'o' ? 8 : 16;
        prefix = 2;
      }
    }
    // For "017" the leading "0" is dropped, which leaves "17" in base 8 and gives 15. A lone "0"
    // leaves nothing, and the result is 0.
    s.remove_prefix(prefix == 0 ? 1 : prefix);
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above cutoff would overflow when multiplied by base. In base 10 the cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35, so a letter outside the base is caught by the check below,
      // as is 'g' in "0xg".
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(kSyntax);
    }
    if (d >= base) return std::unexpected(kSyntax);
    // Like Go, an overflow is reported as soon as it happens, before the
    // rest of the text is looked at.
    if (n >= cutoff) return std::unexpected(kRange);
    n *= base;
    const std::uint64_t n1 = n + d;
    // The sum wraps around to a smaller value exactly when adding the digit overflows 64 bits.
    if (n1 < n) return std::unexpected(kRange);
    n = n1;
  }

  // The check runs over the unsigned text from just after any prefix. For a lone octal "0", that
  // "0" is scanned as a digit, so "0_7" passes while "1__0" fails on its second underscore.
  if (underscores) {
    // "_" may only stand between digits, or right after a base prefix.
    char saw = prefix ? '0' : '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    const bool hex = base == 16;
    for (std::size_t i = prefix; i < digits.size(); ++i) {
      const char c = digits[i];
      if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return std::unexpected(kSyntax);
        saw = '_';
      } else {
        if (saw == '_') return std::unexpected(kSyntax);
        saw = '!';
      }
    }
    // A trailing underscore, as in "1_" or "0x1_", is rejected.
    if (saw == '_') return std::unexpected(kSyntax);
  }

  // Positive values may reach 2^63-1 and negative values a magnitude of 2^63. So
  // "9223372036854775808" is out of range, while "-9223372036854775808" gives INT64_MIN.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!neg && n >= kLimit) return std::unexpected(kRange);
  if (neg && n > kLimit) return std::unexpected(kRange);
  // -2^63 has no positive counterpart; negate in unsigned arithmetic.
  return neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

// Prints "flag <what>: <name>" to standard error and aborts, because a bad definition is a
// programming error and not a user error.
[[noreturn]] void DefinitionFault(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "flag %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Define(std::string name, Flag flag) {
  // The empty check comes first so that the name[0] test below never reads past the end.
  if (name.empty()) DefinitionFault("name is empty", name);
  if (name[0] == '-') DefinitionFault("name begins with -", name);
  if (name.find('=') != std::string::npos) DefinitionFault("name contains =", name);
  if (flags_.contains(name)) DefinitionFault("redefined", name);
  flags_.emplace(std::move(name), std::move(flag));
}

// Both integer kinds store into an int64 and parse identically; the default text is the decimal
// form of the value.
void FlagSet::IntVar(std::int64_t* target, std::string name, std::int64_t value,
                     std::string usage) {
  *target = value;
  Define(std::move(name), Flag{Kind::kInt, target, std::move(usage), std::to_string(value)});
}

void FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t value,
                       std::string usage) {
  *target = value;
  Define(std::move(name), Flag{Kind::kInt64, target, std::move(usage), std::to_string(value)});
}

// The variable is assigned before value is moved into the default text, so this order must stay.
void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  Define(std::move(name), Flag{Kind::kString, target, std::move(usage), std::move(value)});
}

// Any text is valid for a string. For integers the target is written only after a successful
// parse, so a failed value leaves the previous setting in place.
std::optional<std::string_view> FlagSet::Set(const Flag& flag, std::string_view value) {
  if (flag.kind == Kind::kString) {
    *std::get<std::string*>(flag.target) = value;
    return std::nullopt;
  }
  const auto n = ParseGoInt(value);
  if (!n) return n.error();
  *std::get<std::int64_t*>(flag.target) = *n;
  return std::nullopt;
}

FlagParse FlagSet::Parse(std::span<const std::string> args) {
  const auto fail = [](std::string message) {
    return FlagParse{FlagParse::Outcome::kError, std::move(message), {}};
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // Arguments shorter than two characters, including "" and "-", or not starting with '-', end
    // the options and are returned with the rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // After one or two dashes the name is never empty. A third dash or a leading '=' is malformed,
    // as in "---n" or "-=1".
    if (name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    ++i;

    std::optional<std::string_view> value;
    // The split is at the first '=', so "-s=a=b" sets s to "a=b", and "-s=" sets it to empty.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help mean help only when no option of that name is defined. Parsing stops there,
      // so later arguments are never checked.
      if (name == "help" || name == "h") return FlagParse{FlagParse::Outcome::kHelp, {}, {}};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      // The value is the next argument, whatever it looks like.
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    // The offending value is shown Go-quoted, so control characters and invalid bytes appear
    // escaped in the message.
    if (const auto reason = Set(it->second, *value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", GoQuote(*value), name, *reason));
    }
  }
  // The arguments left over are copied into the result, starting with the first one that is not an
  // option.
  return FlagParse{FlagParse::Outcome::kOk, {}, {args.begin() + i, args.end()}};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  // The map compares bytes, so capitals sort before lowercase names. The header reads "int" for
  // both integer kinds.
  for (const auto& [name, flag] : flags_) {
    const bool text = flag.kind == Kind::kString;
    out += fmt::format("  -{} {}\n    \t", name, text ? "string" : "int");
    // Keep the lines of a multi-line help text in the same column.
    for (const char c : flag.usage) {
      out.push_back(c);
      // Every line of a multi-line help text gets the same indent and tab.
      if (c == '\n') out += "    \t";
    }
    // A string default is shown quoted unless it is empty, and an integer default unless its text
    // is "0". So -5 is shown, and so is a single blank.
    if (text && !flag.default_text.empty()) {
      out += fmt::format(" (default {})", GoQuote(flag.default_text));
    } else if (!text && flag.default_text != "0") {
      out += fmt::format(" (default {})", flag.default_text);
    }
    out.push_back('\n');
  }
  return out;
}

std::optional<FlagExit> FlagSet::Report(const FlagParse& parse) const {
  switch (parse.outcome) {
    case FlagParse::Outcome::kOk:
      return std::nullopt;
    case FlagParse::Outcome::kHelp:
      return FlagExit{0, Usage()};
    case FlagParse::Outcome::kError:
      break;
  }
  // Errors exit with status 2 and put the reason line before the usage text.
  return FlagExit{2, parse.message + "\n" + Usage()};
}

// Only a successful parse returns, with the remaining arguments. Help and errors write Report's
// text to standard error and end the process with its status.
std::vector<std::string> FlagSet::ParseOrExit(std::span<const std::string> args) {
  FlagParse parse = Parse(args);
  if (const auto exit = Report(parse)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
    FlushLogAndExit(exit->status);
  }
  return std::move(parse.args);
}

}  // namespace brontel
