#pragma once

// Test helper: waiting for a condition that another thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace brontel::testutil {

// Polls `cond` every `interval` until it holds or 5 s have passed; returns
// its last value.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(interval);
  }
  return cond();
}

}  // namespace brontel::testutil
