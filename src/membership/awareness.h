#pragma once

#include <chrono>
#include <shared_mutex>

namespace brontel::membership {

// Awareness is this member's own health score: 0 when healthy, at most
// max - 1. Failed probes and refutations raise it, successful probes lower
// it; timeouts of the probe cycle are stretched by score + 1. Thread-safe.
class Awareness {
 public:
  explicit Awareness(int max) : max_(max) {}
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;

  // Adds `delta` to the score and clamps it to 0 .. max - 1.
  void ApplyDelta(int delta);
  int GetHealthScore() const;
  // `timeout` times (score + 1).
  std::chrono::nanoseconds ScaleTimeout(std::chrono::nanoseconds timeout) const;

 private:
  const int max_;
  mutable std::shared_mutex mu_;
  int score_ = 0;  // guarded by mu_
};

}  // namespace brontel::membership
