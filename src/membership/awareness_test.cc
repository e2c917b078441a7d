/*
 * Tests that Awareness clamps the score at both ends, that timeouts scale by score plus one, and
 * that repeated raises stop at max minus one.
 */
#include "membership/awareness.h"

#include <gtest/gtest.h>

namespace brontel::membership {
namespace {

using namespace std::chrono_literals;

TEST(Awareness, ScoreIsClampedAndScalesTimeouts) {
  Awareness a(8);
  const struct {
    int delta;
    int want;
  } steps[] = {{-1, 0}, {1, 1}, {3, 4}, {10, 7}, {1, 7}, {-1, 6}, {-20, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.delta);
    a.ApplyDelta(s.delta);
    EXPECT_EQ(a.GetHealthScore(), s.want);
    EXPECT_EQ(a.ScaleTimeout(1s), std::chrono::seconds(s.want + 1));
  }
  // Seven refutations in a row: score 7, probe interval 8 s.
  for (int i = 0; i < 7; ++i) a.ApplyDelta(1);
  EXPECT_EQ(a.ScaleTimeout(1s), 8s);
  EXPECT_EQ(a.ScaleTimeout(500ms), 4s);
}

}  // namespace
}  // namespace brontel::membership
