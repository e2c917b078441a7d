#pragma once

// Logging and time vocabulary shared by the membership files.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brontel::membership {

// Logger receives one finished line, e.g. "[DEBUG] membership: Stream connection
// from=1.2.3.4:7946". The instance decides where it goes (the cluster log).
// Must be thread-safe; an empty Logger drops every line.
using Logger = std::function<void(std::string_view line)>;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// "from=<addr>", or "from=<unknown address>" for an empty address text.
inline std::string LogAddress(std::string_view addr) {
  if (addr.empty()) return "from=<unknown address>";
  return "from=" + std::string(addr);
}

}  // namespace brontel::membership
