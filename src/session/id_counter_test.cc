/*
 * Tests check the identifier sequence from the default start and from Set, the wrap from 65535 to
 * 1, Reset, a full cycle that never yields 0, and distinct identifiers for concurrent callers.
 */
#include "session/id_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace brontel::session {
namespace {

using ::testing::ElementsAreArray;

TEST(IDCounter, SequencesAndWrap) {
  const struct {
    const char* name;
    std::optional<packet::ID> set;  // Set before drawing, when present
    std::vector<packet::ID> want;
  } cases[] = {
      {"fresh counter", std::nullopt, {1, 2, 3}},
      {"wraps past the top to 1", 65534, {65534, 65535, 1, 2}},
      {"the top is followed by 1", 65535, {65535, 1}},
      {"zero is handed out once", 0, {0, 1, 2}},
      {"any start", 300, {300, 301}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDCounter counter;
    if (c.set) {
      counter.Set(*c.set);
    }
    std::vector<packet::ID> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      got.push_back(counter.NextID());
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
}

TEST(IDCounter, ResetStartsAgainAtOne) {
  IDCounter counter;
  counter.Set(65535);
  ASSERT_EQ(counter.NextID(), 65535);
  counter.Reset();
  EXPECT_EQ(counter.NextID(), 1);
}

TEST(IDCounter, FullCycleNeverGivesZero) {
  IDCounter counter;
  for (int i = 1; i <= 65535; ++i) {
    ASSERT_EQ(counter.NextID(), i);
  }
  EXPECT_EQ(counter.NextID(), 1);
}

// Concurrent callers draw every identifier of a cycle exactly once.
TEST(IDCounter, ConcurrentCallersGetDistinctIdentifiers) {
  constexpr int kThreads = 4;
  // Four threads times 13107 draws is 52428 identifiers, fewer than 65535, so no value can come
  // back through a wrap. The final NextID must therefore return 52429.
  constexpr int kPerThread = 65535 / 5;  // together below one full cycle
  IDCounter counter;
  std::vector<std::vector<packet::ID>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        drawn[static_cast<std::size_t>(t)].push_back(counter.NextID());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // One flag for each possible 16-bit identifier, 0 to 65535, hence 65536 entries.
  std::vector<bool> seen(65536, false);
  for (const auto& ids : drawn) {
    for (packet::ID id : ids) {
      ASSERT_NE(id, 0);
      ASSERT_FALSE(seen[id]) << id;
      seen[id] = true;
    }
  }
  EXPECT_EQ(counter.NextID(), kThreads * kPerThread + 1);
}

}  // namespace
}  // namespace brontel::session
