#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brontel {

// The process log: one line per call on standard error, prefixed with the
// local time as "2006/01/02 15:04:05". Thread-safe.
void LogLine(std::string_view line);

// Flushes the log and ends the process with `status`.
[[noreturn]] void FlushLogAndExit(int status);

// Log joins the values by single blanks (errors print their text).
template <typename... Args>
void Log(const Args&... args) {
  std::string line;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) line.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(line), "{}", v);
  };
  (add(args), ...);
  LogLine(line);
}

// Logf formats one line with an fmt-style format.
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// LogFatal logs the values like Log and exits with status 1.
template <typename... Args>
[[noreturn]] void LogFatal(const Args&... args) {
  Log(args...);
  FlushLogAndExit(1);
}

// Fatal prints the error and exits with status 2.
[[noreturn]] void Fatal(const Error& err);

}  // namespace brontel
