/*
 * Checks the two timeout formulas against tables of worked values. It also runs real Suspicion
 * timers on the default timer service and executor. Each callback pushes its confirmation count
 * into a small Chan with TryPush, so the callback never waits, and the test pops from that Chan
 * with a bounded wait.
 */
#include "membership/suspicion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/chan.h"

namespace brontel::membership {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(SuspicionTimeout, ScalesWithLogOfClusterSize) {
  // For n up to 10 the scale floors at 1, giving 4 x 1 s. At 100 the scale is 2, giving 8 s, and
  // at 1000 it is 3, giving 12 s.
  const struct {
    int n;
    nanoseconds want;
  } cases[] = {
      {0, 4s},     {1, 4s},
      {3, 4s},     {4, 4s},
      {10, 4s},    {100, 8s},
      {1000, 12s}, {50, nanoseconds(6'792'000'000)},  // log10(50) = 1.69897 -> 1.698
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(suspicionTimeout(4, c.n, 1s), c.want);
  }
  // Maximum with the default multiplier 6: 24 s for ten members, 48 s for 100.
  EXPECT_EQ(6 * suspicionTimeout(4, 10, 1s), 24s);
  EXPECT_EQ(6 * suspicionTimeout(4, 100, 1s), 48s);
}

TEST(RemainingSuspicionTime, ConfirmationsShortenTowardsMinimum) {
  const struct {
    // Example: n = 1, k = 2, min 4 s, max 24 s gives ln 2 / ln 3 = 0.6309, and 24 - 0.6309 x 20 =
    // 11.381 s.
    int n, k;
    nanoseconds elapsed, min, max, want;
  } cases[] = {
      {0, 3, 0s, 2s, 30s, 30s},
      {1, 3, 2s, 2s, 30s, milliseconds(16000) - 2s},
      {2, 3, 3s, 2s, 30s, milliseconds(7810) - 3s},
      {3, 3, 4s, 2s, 30s, -2s},
      {4, 3, 4s, 2s, 30s, -2s},  // never below min
      // Ten members: k = 2, min 4 s, max 24 s.
      {1, 2, 0s, 4s, 24s, milliseconds(11381)},
      {2, 2, 0s, 4s, 24s, 4s},
      {2, 2, 5s, 4s, 24s, -1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.k);
    EXPECT_EQ(remainingSuspicionTime(c.n, c.k, c.elapsed, c.min, c.max), c.want);
  }
}

TEST(Suspicion, NoConfirmationsWantedRunsForMinimum) {
  Chan<int> fired(4);
  const auto start = std::chrono::steady_clock::now();
  auto s = newSuspicion("a", 0, 100ms, 5s, [&](int n) { fired.TryPush(n); });
  // With k = 0, n >= k already holds, so Confirm counts nothing.
  EXPECT_FALSE(s->Confirm("b"));  // k = 0: nothing to count
  const auto n = fired.PopFor(5s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Suspicion, ConfirmationsCountOncePerMemberAndFireEarly) {
  Chan<int> fired(4);
  const auto start = std::chrono::steady_clock::now();
  auto s = newSuspicion("a", 2, 200ms, 20s, [&](int n) { fired.TryPush(n); });
  // "a" is the accuser, already in the confirmation set.
  EXPECT_FALSE(s->Confirm("a"));  // the accuser itself
  EXPECT_TRUE(s->Confirm("b"));
  EXPECT_FALSE(s->Confirm("b"));
  EXPECT_EQ(fired.size(), 0u);
  // Now n = 2 = k, so frac is 1 and the deadline becomes 200 ms after creation.
  EXPECT_TRUE(s->Confirm("c"));  // k reached: deadline becomes min
  EXPECT_FALSE(s->Confirm("d"));
  const auto n = fired.PopFor(5s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Suspicion, PastDeadlineRunsAtOnceAndDroppingCancels) {
  Chan<int> fired(4);
  {
    // After a 30 ms sleep, the single wanted confirmation makes the deadline 10 ms, which has
    // already passed. That sends the callback through the executor path.
    auto s = newSuspicion("a", 1, 10ms, 20s, [&](int n) { fired.TryPush(n); });
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(s->Confirm("b"));
    const auto n = fired.PopFor(5s);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
  }
  {
    auto s = newSuspicion("a", 0, 50ms, 50ms, [&](int n) { fired.TryPush(n); });
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.size(), 0u);
}

}  // namespace
}  // namespace brontel::membership
