#pragma once

// Test helper: waiting for a condition that another thread makes true.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace brontel::testutil {

// Polls `pred` until it holds or `deadline` has passed (at most 5 s by the
// tests' rule); returns its last value. Polls often at first (from 1 ms) and
// backs off to 20 ms, so fast conditions are seen at once and slow ones cost
// little.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto interval = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(interval);
    interval = std::min(2 * interval, std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace brontel::testutil
