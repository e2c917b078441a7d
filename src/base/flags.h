#pragma once

// A command-line parser that behaves like Go's flag package, because the
// broker's command line, its messages and its usage text follow that form.
//
// Options are given as -name or --name, their value as the next argument or
// after "=" (-name=value). Parsing stops at the first argument that is not an
// option ("-" alone counts as such) or after "--". The kinds are int (64-bit),
// int64 and string; integers are read like Go's strconv.ParseInt with base 0
// (sign, 0x/0o/0b/0 prefixes, "_" between digits).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/quote.h"

namespace brontel {

// How a parse of the command line ended.
struct FlagParse {
  enum class Outcome {
    kOk,     // every option was read
    kHelp,   // -h or -help was given and is not a defined option
    kError,  // an undefined option, a malformed value, a missing value
  };
  Outcome outcome = Outcome::kOk;
  // kError: the one-line reason, e.g. "flag provided but not defined: -x".
  std::string message;
  // kOk: the arguments that follow the options.
  std::vector<std::string> args;
};

// What the process prints on standard error and the status it exits with
// when a parse ends it.
struct FlagExit {
  int status = 0;
  std::string text;

  friend bool operator==(const FlagExit&, const FlagExit&) = default;
};

// FlagSet is a set of defined options bound to variables of the caller.
// The variables must outlive the set; a parse writes the values it reads
// into them. Not thread-safe.
class FlagSet {
 public:
  // `program` is the program path shown in the usage text's first line.
  explicit FlagSet(std::string program);

  // Define an option `name` bound to `*target`, which is set to `value` at
  // once. `usage` is the option's help text. A name defined twice, empty,
  // starting with "-" or holding "=" is a programming error and aborts.
  void IntVar(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  void Int64Var(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);

  // Parses `args` (the arguments after the program name). Prints nothing.
  [[nodiscard]] FlagParse Parse(std::span<const std::string> args);

  // The usage text: "Usage of <program>:" and every option in order of its
  // name, each as "  -name kind" and "    \t" + help text, with
  // " (default ...)" appended when the default is not zero or empty.
  [[nodiscard]] std::string Usage() const;

  // For a parse that ends the process: the usage text and status 0 for help,
  // the reason line, the usage text and status 2 for an error. nullopt when
  // the parse succeeded.
  [[nodiscard]] std::optional<FlagExit> Report(const FlagParse& parse) const;

  // Parses `args`; on help or an error writes Report's text to standard
  // error and ends the process with its status. Returns the arguments that
  // follow the options.
  std::vector<std::string> ParseOrExit(std::span<const std::string> args);

 private:
  enum class Kind { kInt, kInt64, kString };

  struct Flag {
    Kind kind;
    std::variant<std::int64_t*, std::string*> target;
    std::string usage;
    std::string default_text;  // the default as the usage text shows it
  };

  void Define(std::string name, Flag flag);
  // Stores `value` into the option; on a malformed value returns the reason.
  [[nodiscard]] std::optional<std::string_view> Set(const Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the usage text
};

}  // namespace brontel
