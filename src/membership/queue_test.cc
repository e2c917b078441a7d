#include "membership/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace brontel::membership {
namespace {

// An item that records how often Finished() ran.
class TestBroadcast : public Broadcast {
 public:
  TestBroadcast(std::string msg, std::atomic<int>* finished)
      : msg_(std::move(msg)), finished_(finished) {}
  bool Invalidates(const Broadcast& other) const override {
    const auto* t = dynamic_cast<const TestBroadcast*>(&other);
    return t != nullptr && t->msg_.substr(0, 1) == msg_.substr(0, 1);
  }
  std::string_view Message() const override { return msg_; }
  void Finished() override {
    if (finished_ != nullptr) ++*finished_;
  }

 private:
  std::string msg_;
  std::atomic<int>* finished_;
};

class TestUnique : public UniqueBroadcast {
 public:
  explicit TestUnique(std::string msg) : msg_(std::move(msg)) {}
  bool Invalidates(const Broadcast&) const override { return true; }
  std::string_view Message() const override { return msg_; }
  void Finished() override {}

 private:
  std::string msg_;
};

std::unique_ptr<Broadcast> Named(const std::string& node, const std::string& msg,
                                 NotifyCh notify = nullptr) {
  return std::make_unique<MembershipBroadcast>(node, msg, std::move(notify));
}

TEST(RetransmitLimit, GrowsWithLogOfClusterSize) {
  const struct {
    int n;
    int want;
  } cases[] = {{0, 0}, {1, 4}, {2, 4}, {9, 4}, {10, 8}, {99, 8}, {100, 12}, {1000, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(retransmitLimit(4, c.n), c.want);
  }
}

TEST(TransmitLimitedQueue, ItemPutBackAfterTheQueueEmptiedKeepsItsOwnPlace) {
  // One message fits per call. "a" is taken alone (the queue empties, the
  // identifiers start again) and put back; "b" then gets the identifier "a"
  // had and, once sent, the very key "a" holds. Both must stay queued, and
  // replacing either by name must find its own item.
  TransmitLimitedQueue q([] { return 1; }, 4);
  const std::string ma(20, 'a');
  const std::string mb(20, 'b');
  q.QueueBroadcast(Named("a", ma));
  EXPECT_EQ(q.GetBroadcasts(0, 20), std::vector<std::string>{ma});
  q.QueueBroadcast(Named("b", mb));
  EXPECT_EQ(q.GetBroadcasts(0, 20), std::vector<std::string>{mb});
  EXPECT_EQ(q.NumQueued(), 2);
  q.QueueBroadcast(Named("a", std::string(20, 'A')));
  q.QueueBroadcast(Named("b", std::string(20, 'B')));
  EXPECT_EQ(q.NumQueued(), 2);
  const std::vector<std::string> sent = q.GetBroadcasts(0, 40);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(20, 'A')), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(20, 'B')), sent.end());
}

TEST(TransmitLimitedQueue, FillsRoomLargestFirstAndKeepsWhatDoesNotFit) {
  TransmitLimitedQueue q([] { return 2; }, 4);
  q.QueueBroadcast(Named("a", std::string(120, 'a')));
  q.QueueBroadcast(Named("b", std::string(60, 'b')));
  q.QueueBroadcast(Named("c", std::string(30, 'c')));
  const auto got = q.GetBroadcasts(2, 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(60, 'b'));
  EXPECT_EQ(got[1], std::string(30, 'c'));
  EXPECT_EQ(q.NumQueued(), 3);
  // The 120-byte message never fits 100 bytes; the two sent once come after
  // every fitting message that was sent fewer times.
  q.QueueBroadcast(Named("d", std::string(10, 'd')));
  const auto next = q.GetBroadcasts(2, 100);
  // 12 + 62 bytes used; 24 left is too little for the 30-byte message.
  EXPECT_EQ(next, (std::vector<std::string>{std::string(10, 'd'), std::string(60, 'b')}));
}

TEST(TransmitLimitedQueue, NewestFirstAmongEqualLengths) {
  TransmitLimitedQueue q([] { return 2; }, 4);
  q.QueueBroadcast(Named("a", "aaaa"));
  q.QueueBroadcast(Named("b", "bbbb"));
  q.QueueBroadcast(Named("c", "cccc"));
  const auto got = q.GetBroadcasts(2, 1400);
  EXPECT_EQ(got, (std::vector<std::string>{"cccc", "bbbb", "aaaa"}));
}

TEST(TransmitLimitedQueue, TransmitLimitThenFinished) {
  const struct {
    int nodes;
    int sends;
  } cases[] = {{2, 4}, {10, 8}, {100, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    TransmitLimitedQueue q([n = c.nodes] { return n; }, 4);
    NotifyCh done = MakeNotify();
    q.QueueBroadcast(Named("x", "alive-x", done));
    int sent = 0;
    while (!q.GetBroadcasts(2, 1400).empty()) {
      ++sent;
      if (sent < c.sends) {
        EXPECT_EQ(done->size(), 0u) << "finished early after " << sent;
      }
    }
    EXPECT_EQ(sent, c.sends);
    EXPECT_EQ(q.NumQueued(), 0);
    EXPECT_EQ(done->size(), 1u);
  }
}

TEST(TransmitLimitedQueue, NamedItemReplacesQueuedOne) {
  TransmitLimitedQueue q([] { return 2; }, 4);
  NotifyCh old_done = MakeNotify();
  q.QueueBroadcast(Named("x", "old", old_done));
  q.QueueBroadcast(Named("y", "other"));
  q.QueueBroadcast(Named("x", "new"));
  EXPECT_EQ(old_done->size(), 1u);
  EXPECT_EQ(q.NumQueued(), 2);
  std::vector<std::string> all;
  for (auto m = q.GetBroadcasts(2, 1400); !m.empty(); m = q.GetBroadcasts(2, 1400)) {
    all.insert(all.end(), m.begin(), m.end());
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), "old"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "new"), 4);
}

TEST(TransmitLimitedQueue, NameIsFreedWhenItsLastTransmissionIsTaken) {
  TransmitLimitedQueue q([] { return 1; }, 1);  // one transmission each
  NotifyCh first = MakeNotify();
  q.QueueBroadcast(Named("x", "one", first));
  ASSERT_EQ(q.GetBroadcasts(2, 1400), std::vector<std::string>{"one"});
  EXPECT_EQ(first->size(), 1u);
  // The same name again is a fresh entry, not a replacement of a gone one.
  q.QueueBroadcast(Named("x", "two"));
  EXPECT_EQ(q.GetBroadcasts(2, 1400), std::vector<std::string>{"two"});
  EXPECT_EQ(q.NumQueued(), 0);
}

TEST(TransmitLimitedQueue, UnnamedInvalidationSkipsNamedAndUnique) {
  std::atomic<int> finished{0};
  TransmitLimitedQueue q([] { return 2; }, 4);
  q.QueueBroadcast(std::make_unique<TestBroadcast>("a1", &finished));
  q.QueueBroadcast(Named("a", "a-named"));
  q.QueueBroadcast(std::make_unique<TestUnique>("a-unique"));
  q.QueueBroadcast(std::make_unique<TestBroadcast>("a2", &finished));
  EXPECT_EQ(finished.load(), 1);  // a1 replaced by a2
  EXPECT_EQ(q.NumQueued(), 3);
  // A unique item never replaces anything.
  q.QueueBroadcast(std::make_unique<TestUnique>("zzz"));
  EXPECT_EQ(q.NumQueued(), 4);
}

TEST(TransmitLimitedQueue, PruneDropsMostSentThenShortestThenOldest) {
  std::atomic<int> finished{0};
  TransmitLimitedQueue q([] { return 100; }, 4);
  q.QueueBroadcast(std::make_unique<TestBroadcast>("a-long-one", &finished));
  q.QueueBroadcast(std::make_unique<TestBroadcast>("b-x", &finished));
  q.QueueBroadcast(std::make_unique<TestBroadcast>("c-y", &finished));
  ASSERT_EQ(q.GetBroadcasts(0, 10).size(), 1u);  // a-long-one now sent once
  q.Prune(2);
  EXPECT_EQ(finished.load(), 1);
  // Left: c-y and b-x (equal length, c newer), the sent one is gone.
  EXPECT_EQ(q.GetBroadcasts(0, 1000), (std::vector<std::string>{"c-y", "b-x"}));
  q.Prune(1);  // both now sent once, equal length: the older b-x goes
  EXPECT_EQ(q.GetBroadcasts(0, 1000), (std::vector<std::string>{"c-y"}));
  q.Reset();
  EXPECT_EQ(q.NumQueued(), 0);
  EXPECT_EQ(finished.load(), 3);
}

TEST(TransmitLimitedQueue, EmptyQueueGivesNothing) {
  TransmitLimitedQueue q([] { return 3; }, 4);
  EXPECT_TRUE(q.GetBroadcasts(2, 1400).empty());
  q.QueueBroadcast(Named("x", "12345"));
  EXPECT_TRUE(q.GetBroadcasts(2, 6).empty());  // free room 4 < 5
  EXPECT_EQ(q.GetBroadcasts(2, 7).size(), 1u);
}

}  // namespace
}  // namespace brontel::membership
