#include "broker/worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;

// A message for receiver `r`, the `seq`-th of publisher `p`, named "r/p/seq".
MessagePtr Numbered(int r, int p, int seq) {
  return std::make_shared<const packet::Message>(packet::Message{
      std::to_string(r) + "/" + std::to_string(p) + "/" + std::to_string(seq), {}, 0, false});
}

struct Numbers {
  int r = 0, p = 0, seq = 0;
};

Numbers Parse(const packet::Message& m) {
  Numbers n;
  std::sscanf(m.Topic.c_str(), "%d/%d/%d", &n.r, &n.p, &n.seq);
  return n;
}

// A gate that deliveries wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 5 s) until `n` deliveries are held at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Opens the gate when the test ends, also on a failed assertion, so that
// the pool's workers can be joined. Declare it after the pool.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

// Waits (at most 5 s) until `done` reaches `want`.
bool AwaitCount(const std::atomic<int>& done, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, EachReceiverGetsItsMessagesInOrderAndOneAtATime) {
  // Several publishers feed several receivers through several workers; the
  // volume is far above one run and one quota, so lanes are drained in many
  // pieces and re-queued. Every receiver must see each publisher's messages
  // exactly once and in publishing order, and never two deliveries at once.
  constexpr int kWorkers = 3;
  constexpr int kReceivers = 4;
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 3000;
  std::array<DeliveryLane, kReceivers> lanes;
  struct Seen {
    std::atomic<int> busy{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> seqs = std::vector<std::vector<int>>(kPublishers);
  };
  std::array<Seen, kReceivers> seen;
  std::atomic<int> done{0};
  WorkerPool pool(
      kWorkers,
      [&](const ClientPtr&, std::span<const MessagePtr> msgs) {
        for (const MessagePtr& m : msgs) {
          const Numbers n = Parse(*m);
          Seen& s = seen[n.r];
          if (s.busy.fetch_add(1) != 0) {
            s.overlapped = true;
          }
          s.seqs[n.p].push_back(n.seq);
          std::this_thread::yield();
          s.busy.fetch_sub(1);
          done.fetch_add(1);
        }
      },
      [&](const Job& job) -> DeliveryLane& { return lanes[Parse(*job.Msg).r]; }, 64);
  pool.Start();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&pool, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(i % kReceivers, p, i)}));
      }
    });
  }
  for (auto& t : publishers) {
    t.join();
  }
  ASSERT_TRUE(AwaitCount(done, kPublishers * kPerPublisher));
  pool.Stop();
  for (int r = 0; r < kReceivers; ++r) {
    SCOPED_TRACE("receiver " + std::to_string(r));
    EXPECT_FALSE(seen[r].overlapped.load());
    for (int p = 0; p < kPublishers; ++p) {
      const std::vector<int>& got = seen[r].seqs[p];
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kPerPublisher / kReceivers));
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<int>(i) * kReceivers + r) << "publisher " << p << " #" << i;
      }
    }
  }
}

TEST(WorkerPool, ASlowReceiverDoesNotHoldUpTheOthers) {
  // Receiver 0 is stuck in a delivery; receiver 1's jobs still go out on the
  // other worker.
  std::array<DeliveryLane, 2> lanes;
  Gate gate;
  std::atomic<int> delivered_to_1{0};
  WorkerPool pool(
      2,
      [&](const ClientPtr&, std::span<const MessagePtr> msgs) {
        for (const MessagePtr& m : msgs) {
          if (Parse(*m).r == 0) {
            gate.Wait();
          } else {
            delivered_to_1.fetch_add(1);
          }
        }
      },
      [&](const Job& job) -> DeliveryLane& { return lanes[Parse(*job.Msg).r]; });
  OpenOnExit open{gate};
  pool.Start();
  ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(0, 0, 0)}));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(1, 0, i)}));
  }
  EXPECT_TRUE(AwaitCount(delivered_to_1, 3));
}

TEST(WorkerPool, PublisherWaitsWhileCapacityDeliveriesAreOutstanding) {
  // One worker held at the gate and a capacity of four: the fifth Submit
  // has to wait.
  DeliveryLane lane;
  Gate gate;
  WorkerPool pool(
      1, [&](const ClientPtr&, std::span<const MessagePtr>) { gate.Wait(); },
      [&](const Job&) -> DeliveryLane& { return lane; }, 4);
  std::atomic<int> submitted{0};
  std::jthread publisher;
  OpenOnExit open{gate};
  pool.Start();
  publisher = std::jthread([&] {
    for (int i = 0; i < 6; ++i) {
      (void)pool.Submit(Job{nullptr, Numbered(0, 0, i)});
      submitted.fetch_add(1);
    }
  });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_TRUE(AwaitCount(submitted, 4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(submitted.load(), 4) << "a publisher ran past the bound";
  gate.Open();
  publisher.join();
  EXPECT_EQ(submitted.load(), 6);
}

TEST(WorkerPool, StopReleasesAWaitingPublisherAndLaterSubmitsFail) {
  DeliveryLane lane;
  Gate gate;
  auto pool = std::make_unique<WorkerPool>(
      1, [&](const ClientPtr&, std::span<const MessagePtr>) { gate.Wait(); },
      [&](const Job&) -> DeliveryLane& { return lane; }, 1);
  OpenOnExit open{gate};
  pool->Start();
  ASSERT_TRUE(pool->Submit(Job{nullptr, Numbered(0, 0, 0)}));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  std::atomic<int> result{-1};
  std::thread publisher([&] { result = pool->Submit(Job{nullptr, Numbered(0, 0, 1)}) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1) << "Submit did not wait for room";
  std::thread stopper([&] { pool->Stop(); });
  publisher.join();
  EXPECT_EQ(result.load(), 0);
  gate.Open();
  stopper.join();
  EXPECT_FALSE(pool->Submit(Job{nullptr, Numbered(0, 0, 2)}));
}

TEST(WorkerPool, CorkedLanesAreDeliveredByTheCorkingThreadInOneRun) {
  // Receivers 0 and 1 are corked (their lanes were idle); receiver 2 is
  // beyond kCorkLanes and goes to the worker while the cork is still held.
  static_assert(WorkerPool::Cork::kCorkLanes == 2);
  std::array<DeliveryLane, 3> lanes;
  std::mutex mu;
  std::vector<std::pair<int, std::size_t>> runs;  // (receiver, run length)
  std::vector<std::thread::id> threads(3);
  std::vector<std::vector<int>> seqs(3);
  std::atomic<int> done{0};
  WorkerPool pool(
      1,
      [&](const ClientPtr&, std::span<const MessagePtr> msgs) {
        std::lock_guard lock(mu);
        const int r = Parse(*msgs[0]).r;
        runs.emplace_back(r, msgs.size());
        threads[r] = std::this_thread::get_id();
        for (const MessagePtr& m : msgs) {
          seqs[r].push_back(Parse(*m).seq);
        }
        done.fetch_add(static_cast<int>(msgs.size()));
      },
      [&](const Job& j) -> DeliveryLane& { return lanes[Parse(*j.Msg).r]; });
  pool.Start();
  {
    WorkerPool::Cork cork(pool);
    for (int seq = 0; seq < 5; ++seq) {
      for (int r = 0; r < 3; ++r) {
        ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(r, 0, seq)}));
      }
    }
    ASSERT_TRUE(AwaitCount(done, 1));
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    for (const auto& [r, n] : runs) {
      EXPECT_EQ(r, 2) << "a corked receiver was delivered before the cork ended";
    }
  }
  ASSERT_TRUE(AwaitCount(done, 15));
  std::lock_guard lock(mu);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(seqs[r], (std::vector<int>{0, 1, 2, 3, 4})) << "receiver " << r;
  }
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], std::this_thread::get_id());
  EXPECT_NE(threads[2], std::this_thread::get_id());
  for (const auto& [r, n] : runs) {
    if (r < 2) {
      EXPECT_EQ(n, 5u) << "receiver " << r << " was not delivered in one run";
    }
  }
}

TEST(WorkerPool, CorkingThreadThatRunsOutOfRoomDeliversItsOwnJobs) {
  // A capacity of 3 and one receiver, corked: the fourth Submit would wait
  // for room that only the corked jobs hold, so they go out first.
  DeliveryLane lane;
  std::atomic<int> done{0};
  std::vector<int> seqs;
  WorkerPool pool(
      1,
      [&](const ClientPtr&, std::span<const MessagePtr> msgs) {
        for (const MessagePtr& m : msgs) {
          seqs.push_back(Parse(*m).seq);
        }
        done.fetch_add(static_cast<int>(msgs.size()));
      },
      [&](const Job&) -> DeliveryLane& { return lane; }, 3);
  pool.Start();
  std::thread corker([&] {
    WorkerPool::Cork cork(pool);
    for (int seq = 0; seq < 10; ++seq) {
      ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(0, 0, seq)}));
    }
  });
  ASSERT_TRUE(AwaitCount(done, 10)) << "the corking thread waited for its own jobs";
  corker.join();
  EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace brontel::broker
