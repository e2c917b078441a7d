/*
 * Keeps one health score that several threads may read and change. Writers take the shared_mutex
 * exclusively and readers take it shared. The score is clamped on every change, so ScaleTimeout
 * always multiplies by a number from 1 to max.
 */
#include "membership/awareness.h"

#include <algorithm>
#include <mutex>

namespace brontel::membership {

void Awareness::ApplyDelta(int delta) {
  std::unique_lock lock(mu_);
  // The upper bound is raised to at least 0 so that clamp's bounds stay ordered even when `max_`
  // is 0 or less. With max 8, a score of 4 plus 10 gives 7.
  score_ = std::clamp(score_ + delta, 0, std::max(0, max_ - 1));
}

int Awareness::GetHealthScore() const {
  std::shared_lock lock(mu_);
  return score_;
}

std::chrono::nanoseconds Awareness::ScaleTimeout(std::chrono::nanoseconds timeout) const {
  std::shared_lock lock(mu_);
  // Score 0 leaves the timeout unchanged; score 7 makes 500 ms into 4 s.
  return timeout * (score_ + 1);
}

}  // namespace brontel::membership
