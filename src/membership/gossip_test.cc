/*
 * Tests the free helpers behind gossip and push/pull. Interval scaling is checked against a 30s
 * base. kRandomNodes is run many times on a table that alternates alive and dead members, checking
 * the filter and that no member repeats. shuffleNodes must keep the same members, and randomOffset
 * must stay in range.
 */
#include "membership/gossip.h"

#include <gtest/gtest.h>

#include <set>

namespace brontel::membership {
namespace {

using namespace std::chrono_literals;

// The cases pin the threshold at 32 members. Each doubling past it adds one base interval, so 33
// to 64 members give 60s and 65 to 128 give 90s.
TEST(PushPullScale, SlowsDownBeyondThirtyTwoMembers) {
  const struct {
    int n;
    std::chrono::nanoseconds want;
  } cases[] = {{1, 30s}, {32, 30s}, {33, 60s}, {64, 60s}, {65, 90s}, {128, 90s}, {129, 120s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(pushPullScale(30s, c.n), c.want);
  }
}

// Members are named n0, n1, and so on; even indices are alive and odd ones dead.
std::vector<std::shared_ptr<NodeState>> table(int n) {
  std::vector<std::shared_ptr<NodeState>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<NodeState>();
    s->node.Name = "n" + std::to_string(i);
    s->State = i % 2 == 0 ? NodeStateType::stateAlive : NodeStateType::stateDead;
    out.push_back(s);
  }
  return out;
}

TEST(KRandomNodes, DistinctMembersThatPassTheFilter) {
  const auto nodes = table(10);
  // Selection is random, so the properties are checked over 50 rounds. Of ten members only n2, n4,
  // n6 and n8 pass the filter, so up to three of them can come back.
  for (int round = 0; round < 50; ++round) {
    const auto got = kRandomNodes(3, nodes, [](const NodeState& s) {
      return s.State != NodeStateType::stateAlive || s.node.Name == "n0";
    });
    EXPECT_LE(got.size(), 3u);
    std::set<std::string> names;
    for (const auto& s : got) {
      EXPECT_EQ(s.State, NodeStateType::stateAlive);
      EXPECT_NE(s.node.Name, "n0");
      names.insert(s.node.Name);
    }
    EXPECT_EQ(names.size(), got.size());
  }
  // Only this member in the table: nothing to choose.
  EXPECT_TRUE(
      kRandomNodes(3, table(1), [](const NodeState& s) { return s.node.Name == "n0"; }).empty());
  // An empty table must give an empty result even with a null filter.
  EXPECT_TRUE(kRandomNodes(3, {}, nullptr).empty());
}

TEST(ShuffleNodes, IsAPermutation) {
  auto nodes = table(20);
  const auto before = nodes;
  shuffleNodes(nodes);
  EXPECT_TRUE(std::is_permutation(nodes.begin(), nodes.end(), before.begin()));
  EXPECT_EQ(randomOffset(0), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomOffset(7), 7u);
}

}  // namespace
}  // namespace brontel::membership
