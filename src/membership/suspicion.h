#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/executor.h"
#include "base/timer.h"

namespace brontel::membership {

// Suspicion is the timer running against one suspected member. It fires
// after `max` while confirmations from other members are still wanted
// (k > 0), or after `min`; each new distinct confirmation moves the deadline
// closer to `min` on a logarithmic curve. The timeout function receives the
// number of confirmations counted. Thread-safe; dropping it cancels a timer
// that has not fired yet.
class Suspicion {
 public:
  using TimeoutFn = std::function<void(int confirmations)>;
  using Clock = std::chrono::steady_clock;

  ~Suspicion();
  Suspicion(const Suspicion&) = delete;
  Suspicion& operator=(const Suspicion&) = delete;

  // Counts a confirmation by `from`. False when `from` was counted already or
  // k confirmations are in. A new confirmation shortens the timer, or runs the
  // timeout function at once on an executor task when the new deadline has
  // passed. True even when the timer had already fired.
  bool Confirm(const std::string& from);

  int confirmations() const { return shared_->n.load(); }

 private:
  friend std::unique_ptr<Suspicion> newSuspicion(const std::string& from, int k,
                                                 std::chrono::nanoseconds min,
                                                 std::chrono::nanoseconds max, TimeoutFn fn,
                                                 TimerService& timers, Executor& executor);
  // What the timer callback needs; shared so that a late callback never
  // touches a dropped suspicion.
  struct Shared {
    std::atomic<int> n{0};
    TimeoutFn fn;
  };
  Suspicion() = default;

  std::shared_ptr<Shared> shared_;
  int k_ = 0;
  std::chrono::nanoseconds min_{0};
  std::chrono::nanoseconds max_{0};
  Clock::time_point start_;
  Timer timer_;
  Executor* executor_ = nullptr;

  std::mutex mu_;
  std::set<std::string> confirmations_;  // guarded by mu_; includes the first accuser
};

// Starts a suspicion raised by `from`: the timer runs for `max` when k > 0,
// else for `min`, and then calls `fn` (on an executor task) with the number of
// confirmations.
std::unique_ptr<Suspicion> newSuspicion(const std::string& from, int k,
                                        std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                        Suspicion::TimeoutFn fn,
                                        TimerService& timers = TimerService::Default(),
                                        Executor& executor = Executor::Default());

// The minimum suspicion time for a cluster of about `n` members:
// suspicionMult x interval x max(1, log10(n)), the scale kept to 3 decimals.
std::chrono::nanoseconds suspicionTimeout(int suspicionMult, int n,
                                          std::chrono::nanoseconds interval);

// Time left after `elapsed` once `n` of `k` wanted confirmations arrived:
// max - ln(n + 1) / ln(k + 1) x (max - min), in whole milliseconds and at
// least `min`, minus `elapsed`. Negative when already past.
std::chrono::nanoseconds remainingSuspicionTime(int n, int k, std::chrono::nanoseconds elapsed,
                                                std::chrono::nanoseconds min,
                                                std::chrono::nanoseconds max);

}  // namespace brontel::membership
