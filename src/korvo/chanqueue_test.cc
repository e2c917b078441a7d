/*
 * Tests ChanQueue through its public calls only, each on a fresh database in a temporary
 * directory. Reopen closes and reopens the same directory, so a test can tell what lasts on disk
 * from what lives only in memory, since the positions are rebuilt from stored keys at open. The
 * checks cover key layout, id numbering and its reset, the error of each operation, the value
 * limit, Clear and PeekStart, closing and dropping, and a run with several producer and consumer
 * threads.
 */
#include "korvo/chanqueue.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvo/kvdb.h"
#include "testutil/temp_dir.h"

namespace brontel::korvo {
namespace {

using namespace std::string_literals;

// Each test gets its own directory from tmp_, so no records are shared between tests.
class ChanQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    Reopen();
  }
  void TearDown() override { q_.reset(); }

  // Close must succeed before the reset, so a reopen never finds the old database still open; 24
  // gives bloom filters of 24 + 12 = 36 bits per key.
  void Reopen() {
    if (q_) {
      ASSERT_TRUE(q_->Close().has_value());
      q_.reset();
    }
    auto q = OpenChanQueue(dir_, 24);
    ASSERT_TRUE(q.has_value()) << q.error().text();
    q_ = std::move(*q);
  }

  // Values are "v0" to "v<n-1>", so in a fresh channel the element with id k holds "v<k-1>"; the
  // Dequeue checks below rely on this.
  void Put(std::string_view name, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(q_->Enqueue(name, "v" + std::to_string(i)).has_value());
    }
  }

  testutil::TempDir tmp_;
  // dir_ is initialised from tmp_ and so must stay declared after it.
  const std::string dir_ = tmp_.Sub("queue");
  std::unique_ptr<ChanQueue> q_;
};

// Ids start at 1, and the key is the name, 0xFF, then the id as 8 big-endian bytes.
TEST_F(ChanQueueTest, EnqueueWritesChannelKeyAndCounts) {
  auto item = q_->Enqueue("dev", "hello");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->ID, 1);
  EXPECT_EQ(item->Key, "dev\xff\x00\x00\x00\x00\x00\x00\x00\x01"s);
  EXPECT_EQ(item->ToString(), "hello");
  EXPECT_EQ(q_->Length("dev"), 1);
  EXPECT_EQ(q_->GetMetal("dev"), std::make_pair(std::int64_t{0}, std::int64_t{1}));

  // An empty value is accepted and still takes the next id.
  auto second = q_->Enqueue("dev", "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, 2);

  auto peek = q_->Peek("dev");
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->ID, 1);
  EXPECT_EQ(peek->Value, "hello");
  EXPECT_EQ(q_->Length("dev"), 2);  // Peek leaves it in place
}

// Emptying a channel by Dequeue puts both positions back to 0, so numbering starts again at 1.
TEST_F(ChanQueueTest, DequeueOfLastElementResetsIds) {
  Put("c", 3);
  for (int want = 1; want <= 3; ++want) {
    auto item = q_->Dequeue("c");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->ID, want);
    EXPECT_EQ(item->Value, "v" + std::to_string(want - 1));
  }
  EXPECT_EQ(q_->GetMetal("c"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(q_->Length("c"), 0);
  auto next = q_->Enqueue("c", "x");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, 1);
}

// The array's initialisers run in order, after the Dequeue above has emptied "known".
TEST_F(ChanQueueTest, ErrorsOfEmptyAndUnknownChannels) {
  Put("known", 1);
  ASSERT_TRUE(q_->Dequeue("known").has_value());

  const struct {
    const char* what;
    Error got;
    Error want;
  } cases[] = {
      {"Dequeue known empty", q_->Dequeue("known").error(), ErrEmpty},
      {"Peek known empty", q_->Peek("known").error(), ErrEmpty},
      {"Dequeue unknown", q_->Dequeue("unknown").error(), ErrChanNotExist},
      {"Peek unknown", q_->Peek("unknown").error(), ErrChanNotExist},
      {"Length unknown", q_->Length("unknown").error(), ErrChanNotExist},
      {"Clear unknown", q_->Clear("unknown").error(), ErrChanNotExist},
      {"PeekStart unknown", q_->PeekStart("unknown").error(), ErrChanNotExist},
      {"Enqueue name with 0xff", q_->Enqueue("kno\xffwn", "x").error(), ErrBadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(ErrEmpty.text(), "queue is empty");
  EXPECT_EQ(ErrChanNotExist.text(), "ch not ext");
  EXPECT_EQ(ErrOutOfBounds.text(), "ID used is outside range of queue");
}

// n is one byte above kMaxKv, the smallest value the limit refuses.
TEST_F(ChanQueueTest, RefusesValueAboveLimit) {
  // An untouched anonymous mapping: the pages cost nothing unless read.
  const std::size_t n = ChanQueue::kMaxKv + 1;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = q_->Enqueue("big", std::string_view(static_cast<const char*>(p), n));
  ::munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "out of len 512M");
  // The refused Enqueue leaves no channel behind.
  EXPECT_EQ(q_->Length("big").error(), ErrChanNotExist);
}

// Clear resets the positions but keeps the name, so GetChans still lists it and Peek reports
// ErrEmpty, not ErrChanNotExist.
TEST_F(ChanQueueTest, ClearKeepsChannelKnown) {
  Put("c", 4);
  ASSERT_TRUE(q_->Clear("c").has_value());
  auto chans = q_->GetChans();
  ASSERT_TRUE(chans.has_value());
  EXPECT_EQ(*chans, std::vector<std::string>{"c"});
  EXPECT_EQ(q_->Length("c"), 0);
  EXPECT_EQ(q_->Peek("c").error(), ErrEmpty);
  auto next = q_->Enqueue("c", "x");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, 1);
  EXPECT_EQ(q_->Peek("c")->Value, "x");  // the cleared elements are gone
}

TEST_F(ChanQueueTest, PeekStartTakesEverythingInOrder) {
  Put("c", 3);
  Put("c1", 2);
  ASSERT_TRUE(q_->Dequeue("c").has_value());
  auto items = q_->PeekStart("c");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, 2);
  EXPECT_EQ((*items)[0].Value, "v1");
  EXPECT_EQ((*items)[0].Key, "c\xff\x00\x00\x00\x00\x00\x00\x00\x02"s);
  EXPECT_EQ((*items)[1].ID, 3);
  EXPECT_EQ(q_->Length("c"), 0);
  EXPECT_EQ(q_->Length("c1"), 2);  // the neighbour named with the same prefix is untouched
  // "c" is empty on disk, so the rebuild at open finds no key for it and the name is forgotten.
  Reopen();
  EXPECT_EQ(q_->Length("c").error(), ErrChanNotExist);
  EXPECT_EQ(q_->Length("c1"), 2);
}

// The second Close in the list must fail too; GetMetal has no error result and gives 0 and 0
// instead.
TEST_F(ChanQueueTest, EveryOperationAfterCloseFails) {
  Put("c", 1);
  ASSERT_TRUE(q_->Close().has_value());
  const Error errs[] = {
      q_->Enqueue("c", "x").error(), q_->Dequeue("c").error(), q_->Peek("c").error(),
      q_->PeekStart("c").error(),    q_->Length("c").error(),  q_->GetChans().error(),
      q_->Clear("c").error(),        q_->Close().error(),
  };
  for (const Error& e : errs) {
    EXPECT_EQ(e.text(), "Database is closed");
  }
  EXPECT_EQ(q_->GetMetal("c"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  q_.reset();
}

// Mixes a half-drained channel, names that are prefixes of one another and a channel emptied by
// Clear, then checks the rebuild at open for each.
TEST_F(ChanQueueTest, PositionsRebuiltAtOpen) {
  Put("mid", 12);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(q_->Dequeue("mid").has_value());
  }
  Put("long", 300);  // ids 255 and 256 end in the bytes 0xFF and 0x00
  Put("dev1", 3);
  Put("dev10", 5);
  Put("dev", 1);
  Put("gone", 2);
  ASSERT_TRUE(q_->Clear("gone").has_value());

  Reopen();

  EXPECT_EQ(q_->Length("mid"), 6);
  // Six of twelve ids were removed, so head is 6 and tail 12, Length is 12 - 6 = 6 and the next
  // Dequeue gives id 7.
  EXPECT_EQ(q_->GetMetal("mid"), std::make_pair(std::int64_t{6}, std::int64_t{12}));
  EXPECT_EQ(q_->Dequeue("mid")->ID, 7);
  EXPECT_EQ(q_->Length("long"), 300);
  EXPECT_EQ(q_->Length("dev1"), 3);
  EXPECT_EQ(q_->Length("dev10"), 5);
  EXPECT_EQ(q_->Length("dev"), 1);
  // Clear kept "gone" known in memory only; with no keys left it does not survive the reopen.
  EXPECT_EQ(q_->Length("gone").error(), ErrChanNotExist);

  // Ids 1 to 300 must come back one after another, across the ids whose last bytes are 0xFF and
  // 0x00.
  for (std::int64_t want = 1; want <= 300; ++want) {
    auto item = q_->Dequeue("long");
    ASSERT_TRUE(item.has_value()) << want;
    ASSERT_EQ(item->ID, want);
    ASSERT_EQ(item->Value, "v" + std::to_string(want - 1));
  }
  EXPECT_EQ(q_->Dequeue("long").error(), ErrEmpty);

  auto chans = q_->GetChans();
  ASSERT_TRUE(chans.has_value());
  std::sort(chans->begin(), chans->end());
  EXPECT_EQ(*chans, (std::vector<std::string>{"dev", "dev1", "dev10", "long", "mid"}));
}

// After Drop the queue stays closed, so calls report ErrDBClosed rather than finding the channel.
TEST_F(ChanQueueTest, DropRemovesDirectory) {
  Put("c", 1);
  q_->Drop();
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_EQ(q_->Length("c").error(), ErrDBClosed);
}

// Producers and consumers on one channel (and a second channel beside it):
// every element comes out exactly once, and each consumer sees any one
// producer's elements in the order they were queued.
TEST_F(ChanQueueTest, ConcurrentEnqueueDequeueLosesAndDuplicatesNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 300;
  constexpr int kTotal = kProducers * kPerProducer;

  std::atomic<int> taken{0};
  std::vector<std::vector<std::string>> got(kConsumers);
  std::atomic<bool> failed{false};
  // The deadline stops the consumers if elements go missing, so a failure ends the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d:%05d", p, i);
        if (!q_->Enqueue("shared", buf).has_value() || !q_->Enqueue("other", buf).has_value()) {
          failed = true;
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (taken.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
        auto item = q_->Dequeue("shared");
        if (item.has_value()) {
          got[c].push_back(item->Value);
          taken.fetch_add(1);
        } else if (item.error() != ErrEmpty && item.error() != ErrChanNotExist) {
          failed = true;
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_FALSE(failed.load());

  std::multiset<std::string> all;
  for (const auto& seen : got) {
    std::map<int, int> last;  // producer -> last index seen by this consumer
    for (const std::string& v : seen) {
      // Values read "p:iiiii", so the first character is the producer digit (one digit, as
      // kProducers is below 10) and the rest after the colon is its index.
      const int p = v[0] - '0';
      const int i = std::stoi(v.substr(2));
      // The first value from a producer only records its index; each later one must be strictly
      // greater.
      auto [it, fresh] = last.try_emplace(p, i);
      if (!fresh) {
        EXPECT_GT(i, it->second) << "out of order: " << v;
        it->second = i;
      }
      all.insert(v);
    }
  }
  // Together with the set check below, kTotal values with no repeats means each element came out
  // exactly once.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "duplicates";
  EXPECT_EQ(q_->Length("shared"), 0);
  // "other" is only ever filled, so all kTotal elements stay there, and the reopen shows they were
  // stored.
  EXPECT_EQ(q_->Length("other"), kTotal);

  Reopen();
  EXPECT_EQ(q_->Length("other"), kTotal);
  EXPECT_EQ(q_->Length("shared").error(), ErrChanNotExist);
}

}  // namespace
}  // namespace brontel::korvo
