/*
 * A token bucket shared by all threads under one mutex, plus an HTTP handler wrapper that spends
 * one token per request. Allow refills the bucket from the time since its last refill, up to
 * `burst`, and then takes a token if a whole one is there. Limit reads the time from the given
 * clock, or from steady_clock when none is given, and answers 429 when Allow refuses.
 */
#include "limit/limit.h"

#include <algorithm>
#include <utility>

namespace brontel::limit {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

// Refill happens only when time has moved forward. An earlier `now` adds nothing and leaves
// `last_` alone. Example: at rate 60000, 17 µs later adds 1.02 tokens, so one request passes and
// 0.02 remain.
bool TokenBucket::Allow(Clock::time_point now) {
  std::scoped_lock lock(mu_);
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  // Tokens are fractional, so a bucket holding 0.96 still refuses.
  if (tokens_ < 1) {
    return false;
  }
  tokens_ -= 1;
  return true;
}

router::HandlerFunc Limit(router::HandlerFunc next, TokenBucket& bucket,
                          std::function<TokenBucket::Clock::time_point()> clock) {
  if (!clock) {
    clock = [] { return TokenBucket::Clock::now(); };
  }
  // The bucket is captured by reference, so it must outlive every copy of the returned handler.
  return [next = std::move(next), &bucket, clock = std::move(clock)](router::Request& r,
                                                                     router::Response& w) {
    if (!bucket.Allow(clock())) {
      router::PlainError(w, "Too Many Requests", 429);
      return;
    }
    next(r, w);
  };
}

}  // namespace brontel::limit
