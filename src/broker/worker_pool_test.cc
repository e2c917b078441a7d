#include "broker/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;

MessagePtr Numbered(int i) {
  return std::make_shared<const packet::Message>(packet::Message{std::to_string(i), {}, 0, false});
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

TEST(WorkerPool, OneWorkerDeliversInSubmissionOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  WorkerPool pool(1, [&](const Job& job) {
    std::lock_guard lock(mu);
    seen.push_back(job.Msg->Topic);
    cv.notify_all();
  });
  pool.Start();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit(Job{nullptr, Numbered(i)}));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 50; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[i], std::to_string(i));
  }
}

TEST(WorkerPool, ConcurrentPublishersEveryJobOnceAndNoMoreThanWorkerlenAtOnce) {
  constexpr int kWorkers = 3;
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::atomic<int>> count(kPublishers * kPerPublisher);
  std::atomic<int> done{0};
  WorkerPool pool(kWorkers, [&](const Job& job) {
    const int now = running.fetch_add(1) + 1;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    count[std::stoi(job.Msg->Topic)].fetch_add(1);
    std::this_thread::yield();
    running.fetch_sub(1);
    done.fetch_add(1);
  });
  pool.Start();
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&pool, t] {
      for (int i = 0; i < kPerPublisher; ++i) {
        (void)pool.Submit(Job{nullptr, Numbered(t * kPerPublisher + i)});
      }
    });
  }
  for (auto& t : publishers) {
    t.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < kPublishers * kPerPublisher && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  pool.Stop();
  for (std::size_t i = 0; i < count.size(); ++i) {
    ASSERT_EQ(count[i].load(), 1) << "job " << i;
  }
  EXPECT_LE(peak.load(), kWorkers);
}

TEST(WorkerPool, PublisherWaitsWhileEveryWorkerIsBusyAndTheQueueIsFull) {
  // One worker held at the gate and three jobs waiting (twice the workers,
  // plus one): the fifth Submit has to wait.
  Gate gate;
  WorkerPool pool(1, [&](const Job&) { gate.Wait(); });
  pool.Start();
  std::atomic<int> submitted{0};
  std::thread publisher([&] {
    for (int i = 0; i < 6; ++i) {
      (void)pool.Submit(Job{nullptr, Numbered(i)});
      submitted.fetch_add(1);
    }
  });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (submitted.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(submitted.load(), 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(submitted.load(), 4) << "a publisher ran past a full job queue";
  gate.Open();
  publisher.join();
  EXPECT_EQ(submitted.load(), 6);
}

TEST(WorkerPool, SubmitFailsOnceStopped) {
  WorkerPool pool(2, [](const Job&) {});
  pool.Start();
  pool.Stop();
  EXPECT_FALSE(pool.Submit(Job{nullptr, Numbered(1)}));
}

}  // namespace
}  // namespace brontel::broker
