/*
 * Tests TokenBucket with a clock passed in by hand, so the exact refill arithmetic can be checked
 * without sleeping. The tests cover draining a full burst, refills at the given rate, the cap at
 * `burst`, a clock that goes backwards, exact counts under concurrent takers, and the 429 response
 * of the Limit wrapper.
 */
#include "limit/limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brontel::limit {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(TokenBucket, BurstThenRefillAtRate) {
  const Clock::time_point t0{};
  TokenBucket b(kRate, kBurst, t0);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(b.Allow(t0)) << i;
  }
  EXPECT_FALSE(b.Allow(t0));
  // 60,000 per second is one token every 16.67 microseconds.
  EXPECT_FALSE(b.Allow(t0 + microseconds(16)));
  // One more microsecond adds 0.06, giving 1.02 tokens: one passes and 0.02 remain, which is why
  // the next call at the same instant fails.
  EXPECT_TRUE(b.Allow(t0 + microseconds(17)));
  EXPECT_FALSE(b.Allow(t0 + microseconds(17)));
  // 100 ms refills 6,000 tokens.
  int passed = 0;
  while (b.Allow(t0 + microseconds(17) + milliseconds(100))) {
    ++passed;
  }
  // 100 ms at 60000 per second adds 6000 tokens. Added to the 0.02 left over, exactly 6000 pass.
  EXPECT_EQ(passed, 6000);
  // A long pause fills the bucket to its burst, not beyond.
  passed = 0;
  const auto later = t0 + std::chrono::seconds(10);
  while (b.Allow(later)) {
    ++passed;
  }
  EXPECT_EQ(passed, kBurst);
  // A clock that goes back changes nothing.
  EXPECT_FALSE(b.Allow(t0));
}

TEST(TokenBucket, ConcurrentTakersNeverExceedTheBurst) {
  const Clock::time_point t0{};
  // No time passes in this test, so only the initial 1000 tokens exist, while the four threads
  // make 2000 attempts between them.
  TokenBucket b(10, 1000, t0);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (b.Allow(t0)) {
          passed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The mutex makes each take all-or-nothing, so exactly the burst passes, never more.
  EXPECT_EQ(passed.load(), 1000);
}

TEST(Limit, AnswersTooManyRequestsWhenEmpty) {
  Clock::time_point now{};
  // Rate 1 and burst 2: two requests pass at the start, and each second adds one more.
  TokenBucket b(1, 2, now);
  int served = 0;
  auto h = Limit([&](router::Request&, router::Response&) { ++served; }, b, [&] { return now; });
  const int want[] = {200, 200, 429, 429};
  for (int status : want) {
    router::Request r;
    router::Response w;
    h(r, w);
    EXPECT_EQ(w.status, status);
    if (status == 429) {
      EXPECT_EQ(w.body, "Too Many Requests\n");
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(served, 2);
  // One second of the test clock refills exactly one token, so one more request reaches the
  // handler.
  now += std::chrono::seconds(1);
  router::Request r;
  router::Response w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(served, 3);
}

}  // namespace
}  // namespace brontel::limit
