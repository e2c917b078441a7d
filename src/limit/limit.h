#pragma once

// The global rate limit of the HTTP chain: one token bucket for the whole
// process, each request taking one token.

#include <chrono>
#include <functional>
#include <mutex>

#include "router/http.h"

namespace brontel::limit {

// TokenBucket admits events at `rate` per second with bursts of up to
// `burst`; it starts full. Thread-safe. Time is passed in, so tests need no
// sleeps.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, int burst, Clock::time_point now);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token if one is available at `now`. Never blocks. A `now`
  // earlier than an earlier call's counts as that earlier instant.
  bool Allow(Clock::time_point now);

 private:
  const double rate_;  // tokens per second
  const double burst_;

  std::mutex mu_;
  double tokens_;           // guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

// The broker's bucket: 60,000 requests per second, bursts of 60,000.
inline constexpr double kRate = 60000;
inline constexpr int kBurst = 60000;

// Wraps `next`: a request passes when `bucket` yields a token at `clock()`,
// otherwise it is answered 429 "Too Many Requests". The bucket must outlive
// the returned handler.
router::HandlerFunc Limit(router::HandlerFunc next, TokenBucket& bucket,
                          std::function<TokenBucket::Clock::time_point()> clock = nullptr);

}  // namespace brontel::limit
