/*
 * Tests drive the in-memory session through its Session calls: a later subscription to the same
 * filter replaces the earlier one, lookup returns the first match in the topic tree's order, and
 * deletion, the will's save, replace and clear, Reset, a shared counter and concurrent use are
 * each checked. The fixture helpers render subscriptions as "filter@qos", so a test compares plain
 * strings.
 */
#include "session/memory_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brontel::session {
namespace {

using ::testing::UnorderedElementsAre;

// The record is shared and const; SaveSubscription files it under its Topic field, its filter
// text.
SubscriptionRef sub(std::string filter, packet::QOS qos) {
  return std::make_shared<const packet::Subscription>(packet::Subscription{std::move(filter), qos});
}

MessageRef message(std::string topic) {
  return std::make_shared<const packet::Message>(
      packet::Message{std::move(topic), Bytes(std::string("bye")), 1, false});
}

class MemorySessionTest : public testing::Test {
 protected:
  void save(std::string filter, packet::QOS qos) {
    ASSERT_TRUE(session_.SaveSubscription(sub(std::move(filter), qos)));
  }
  // The filter and QoS of the subscription governing `topic`, or "none".
  std::string lookup(std::string_view topic) {
    // The lookup itself must succeed; a null subscription means no filter matched and is shown as
    // "none".
    Result<SubscriptionRef> got = session_.LookupSubscription(topic);
    EXPECT_TRUE(got.has_value());
    if (!got || *got == nullptr) {
      return "none";
    }
    return (*got)->Topic + "@" + std::to_string((*got)->QOS);
  }
  std::vector<std::string> all() {
    std::vector<std::string> out;
    const Result<std::vector<SubscriptionRef>> subs = session_.AllSubscriptions();
    EXPECT_TRUE(subs.has_value());
    for (const SubscriptionRef& s : *subs) {
      out.push_back(s->Topic + "@" + std::to_string(s->QOS));
    }
    return out;
  }

  MemorySession session_;
};

// Both saves use the filter "a/+", so the second replaces the first and only one entry remains.
TEST_F(MemorySessionTest, LaterSubscriptionToAFilterReplacesTheEarlier) {
  save("a/+", 1);
  save("a/+", 2);
  EXPECT_THAT(all(), UnorderedElementsAre("a/+@2"));
  EXPECT_EQ(lookup("a/b"), "a/+@2");
}

// The winner depends on the filters, not on save order: "#" beats a literal filter, "a/#" beats
// "a/+", and "a/+" beats "a/b", whichever was saved first.
TEST_F(MemorySessionTest, LookupFollowsMatchOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, packet::QOS>> subs;
    std::string_view topic;
    std::string want;
  } cases[] = {
      {"# wins over the literal filter", {{"#", 0}, {"a/b", 1}}, "a/b", "#@0"},
      {"a/# wins over a/b", {{"a/b", 2}, {"a/#", 0}}, "a/b", "a/#@0"},
      {"+ wins over the literal filter", {{"a/b", 2}, {"a/+", 1}}, "a/b", "a/+@1"},
      {"a/# wins over a/+", {{"a/+", 2}, {"a/#", 1}}, "a/b", "a/#@1"},
      {"a/# matches its parent level", {{"a/#", 1}}, "a", "a/#@1"},
      {"no filter matches", {{"a/+", 1}, {"b", 1}}, "a", "none"},
      {"nothing saved", {}, "a", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases clears the previous case's filters. On the first pass it runs before any
    // tree exists.
    ASSERT_TRUE(session_.Reset());
    for (const auto& [filter, qos] : c.subs) {
      save(filter, qos);
    }
    EXPECT_EQ(lookup(c.topic), c.want);
  }
}

TEST_F(MemorySessionTest, DeleteSubscription) {
  save("a/b", 1);
  save("a/#", 2);
  ASSERT_TRUE(session_.DeleteSubscription("x/y"));  // never saved: no change
  EXPECT_THAT(all(), UnorderedElementsAre("a/b@1", "a/#@2"));
  ASSERT_TRUE(session_.DeleteSubscription("a/#"));
  EXPECT_THAT(all(), UnorderedElementsAre("a/b@1"));
  EXPECT_EQ(lookup("a/b"), "a/b@1");
  // Once "a/#" is deleted, "a/c" has no filter left to match.
  EXPECT_EQ(lookup("a/c"), "none");
}

TEST_F(MemorySessionTest, WillIsSavedLookedUpAndCleared) {
  EXPECT_EQ(session_.LookupWill().value(), nullptr);
  const MessageRef first = message("will/1");
  const MessageRef second = message("will/2");
  ASSERT_TRUE(session_.SaveWill(first));
  EXPECT_EQ(session_.LookupWill().value(), first);
  ASSERT_TRUE(session_.SaveWill(second));
  EXPECT_EQ(session_.LookupWill().value(), second);
  EXPECT_EQ(first.use_count(), 1);  // the replaced will is let go
  ASSERT_TRUE(session_.ClearWill());
  EXPECT_EQ(session_.LookupWill().value(), nullptr);
}

TEST_F(MemorySessionTest, ResetReturnsToTheFreshState) {
  save("a/b", 1);
  ASSERT_TRUE(session_.SaveWill(message("w")));
  // Set(500) makes the counter hand out 500 next; after Reset the sequence restarts at 1.
  session_.Counter().Set(500);
  ASSERT_EQ(session_.NextID(), 500);
  ASSERT_TRUE(session_.Reset());
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(lookup("a/b"), "none");
  EXPECT_EQ(session_.LookupWill().value(), nullptr);
  EXPECT_EQ(session_.NextID(), 1);
}

// The session and the outside holder draw from one sequence: 65535 through the session, then 1
// through the counter, then 2 through the session again.
TEST(MemorySession, DrawsFromASharedCounter) {
  auto counter = std::make_shared<IDCounter>();
  counter->Set(65535);
  MemorySession session(counter);
  EXPECT_EQ(session.NextID(), 65535);
  EXPECT_EQ(counter->NextID(), 1);
  EXPECT_EQ(session.NextID(), 2);
}

// The reader task changes subscriptions and the will while delivery tasks
// draw identifiers and look subscriptions up; afterwards the session holds
// exactly the reader's last state and no identifier was drawn twice.
TEST(MemorySession, ConcurrentUse) {
  MemorySession session;
  constexpr int kRounds = 2000;
  constexpr int kDeliverers = 3;
  // An ASSERT inside a thread's lambda ends only that lambda, not the test.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string filter = "t/" + std::to_string(i % 10);
      ASSERT_TRUE(session.SaveSubscription(sub(filter, static_cast<packet::QOS>(i % 3))));
      ASSERT_TRUE(session.SaveWill(message(filter)));
      if (i % 3 == 0) {
        ASSERT_TRUE(session.DeleteSubscription(filter));
        ASSERT_TRUE(session.ClearWill());
      }
    }
  });
  std::vector<std::vector<packet::ID>> drawn(kDeliverers);
  std::vector<std::thread> deliverers;
  for (int d = 0; d < kDeliverers; ++d) {
    deliverers.emplace_back([&, d] {
      for (int i = 0; i < kRounds; ++i) {
        drawn[static_cast<std::size_t>(d)].push_back(session.NextID());
        const Result<SubscriptionRef> found =
            session.LookupSubscription("t/" + std::to_string(i % 10));
        ASSERT_TRUE(found.has_value());
        // A null result is expected while the reader has the filter deleted. The filters are all
        // literal "t/N", so any match must carry the exact topic looked up.
        if (*found != nullptr) {
          ASSERT_EQ((*found)->Topic, "t/" + std::to_string(i % 10));
        }
        ASSERT_TRUE(session.LookupWill().has_value());
        ASSERT_TRUE(session.AllSubscriptions().has_value());
      }
    });
  }
  reader.join();
  for (auto& th : deliverers) {
    th.join();
  }
  std::vector<packet::ID> ids;
  for (const auto& v : drawn) {
    ids.insert(ids.end(), v.begin(), v.end());
  }
  std::sort(ids.begin(), ids.end());
  // With no duplicates, a smallest value of 1 and a largest of 3 × 2000 = 6000, the deliverers
  // drew exactly 1 through 6000.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), kDeliverers * kRounds);

  // Round i saved t/(i%10) at QoS i%3 and deleted it when i%3 == 0. The last
  // rounds per filter are 1990..1999: 1992, 1995 and 1998 were deleted.
  std::vector<std::string> left;
  const Result<std::vector<SubscriptionRef>> subs = session.AllSubscriptions();
  ASSERT_TRUE(subs.has_value());
  for (const SubscriptionRef& s : *subs) {
    left.push_back(s->Topic + "@" + std::to_string(s->QOS));
  }
  // The QoS is the last round's i % 3: round 1990 left "t/0@1" (1990 % 3 == 1), and round 1991
  // left "t/1@2" (1991 % 3 == 2).
  EXPECT_THAT(left,
              UnorderedElementsAre("t/0@1", "t/1@2", "t/3@1", "t/4@2", "t/6@1", "t/7@2", "t/9@1"));
  // Round 1999 saved the last will (1999 % 3 != 0).
  ASSERT_NE(session.LookupWill().value(), nullptr);
  EXPECT_EQ(session.LookupWill().value()->Topic, "t/9");
}

}  // namespace
}  // namespace brontel::session
