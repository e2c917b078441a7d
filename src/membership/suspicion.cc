/*
 * Builds and drives the suspicion timer. newSuspicion fills a Suspicion through its private
 * constructor and arms a timer. Confirm counts distinct confirmers under a mutex, then recomputes
 * the deadline with remainingSuspicionTime from the time elapsed since creation. The timer and
 * executor lambdas read the count from the shared block when they run.
 */
#include "membership/suspicion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brontel::membership {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::unique_ptr<Suspicion> newSuspicion(const std::string& from, int k, nanoseconds min,
                                        nanoseconds max, Suspicion::TimeoutFn fn,
                                        TimerService& timers, Executor& executor) {
  // Plain new is used because make_unique cannot reach the private constructor, even from a friend
  // function.
  std::unique_ptr<Suspicion> s(new Suspicion());
  s->shared_ = std::make_shared<Suspicion::Shared>();
  s->shared_->fn = std::move(fn);
  s->k_ = k;
  s->min_ = min;
  s->max_ = max;
  s->executor_ = &executor;
  // The accuser is put in the set but not counted, so a later Confirm by it returns false and n
  // stays 0.
  s->confirmations_.insert(from);
  s->start_ = Suspicion::Clock::now();
  // With no confirmations wanted there is nothing to speed the timer up, so
  // it runs for the minimum straight away.
  const nanoseconds timeout = k > 0 ? max : min;
  s->timer_ =
      timers.AfterFunc(timeout, [shared = s->shared_]() noexcept { shared->fn(shared->n.load()); });
  return s;
}

Suspicion::~Suspicion() { timer_.Stop(); }

bool Suspicion::Confirm(const std::string& from) {
  int n;
  {
    std::lock_guard lock(mu_);
    // With k = 0 this returns first, so remainingSuspicionTime is never reached with a zero
    // divisor ln(k + 1).
    if (shared_->n.load() >= k_) return false;
    if (!confirmations_.insert(from).second) return false;
    // The new count is taken under the lock, so two racing confirmations get distinct values of n.
    n = shared_->n.fetch_add(1) + 1;
  }
  const nanoseconds elapsed = Clock::now() - start_;
  const nanoseconds remaining = remainingSuspicionTime(n, k_, elapsed, min_, max_);
  // The deadline is only moved or run early when Stop returns true; otherwise nothing is
  // rescheduled, though the result is still true.
  if (timer_.Stop()) {
    if (remaining > nanoseconds::zero()) {
      timer_.Reset(remaining);
    } else {
      executor_->Go([shared = shared_]() noexcept { shared->fn(shared->n.load()); });
    }
  }
  return true;
}

nanoseconds suspicionTimeout(int suspicionMult, int n, nanoseconds interval) {
  const double node_scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
  const auto milli_scale = static_cast<std::int64_t>(std::floor(1000.0 * node_scale));
  return nanoseconds(static_cast<std::int64_t>(suspicionMult) * milli_scale * interval.count() /
                     1000);
}

nanoseconds remainingSuspicionTime(int n, int k, nanoseconds elapsed, nanoseconds min,
                                   nanoseconds max) {
  // Example: n = 1, k = 3 gives ln 2 / ln 4 = 0.5, so with min 2 s and max 30 s, raw = 30 - 0.5 x
  // 28 = 16 s.
  const double frac =
      std::log(static_cast<double>(n) + 1.0) / std::log(static_cast<double>(k) + 1.0);
  const double min_s = std::chrono::duration<double>(min).count();
  const double max_s = std::chrono::duration<double>(max).count();
  const double raw = max_s - frac * (max_s - min_s);
  nanoseconds timeout = milliseconds(static_cast<std::int64_t>(std::floor(1000.0 * raw)));
  // When n exceeds k, frac passes 1 and raw drops below min, for example n = 4, k = 3 gives about
  // -2.5 s, so it is clamped here.
  if (timeout < min) timeout = min;
  return timeout - elapsed;
}

}  // namespace brontel::membership
