/*
 * Exercises the pool's worker and queue limits, scheduling time-outs, blocking Schedule and
 * hand-over to idle workers without a queue. Tasks hold at a Gate or exchange values over Chan so
 * that, while the checks run, workers are busy or must run at the same time. A death test confirms
 * NewPool stops the process on impossible configurations.
 */
#include "taskpool/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/chan.h"

namespace brontel::taskpool {
namespace {

using namespace std::chrono_literals;

// Gate holds tasks until the test opens it (or 5 s pass).
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The 5-second limit stops a failing test from hanging forever.
    cv_.wait_for(lock, 5s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Pool, EngineConfigurationHoldsExactlyItsWorkersAndQueue) {
  auto pool = NewPool(128, 32, 16);
  EXPECT_EQ(pool->workers(), 16);

  Gate gate;
  std::atomic<int> started{0}, done{0};
  // 160 blocked tasks fill all 128 worker slots and the 32 queue places; with fewer workers the
  // queue would be full and the free slots would force new ones.
  for (int i = 0; i < 128 + 32; ++i) {
    ASSERT_TRUE(pool->ScheduleTimeout(5s,
                                      [&] {
                                        ++started;
                                        gate.Wait();
                                        ++done;
                                      })
                    .has_value())
        << i;
  }
  EXPECT_EQ(pool->workers(), 128);

  // Every worker is busy and the queue is full: no room within the time-out.
  Status late = pool->ScheduleTimeout(50ms, [&] { ++done; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ErrScheduleTimeout);
  EXPECT_EQ(late.error().text(), "schedule error: timed out");

  gate.Open();
  Chan<int> finished(1);
  // Queued behind the released tasks, this one finishing shows the pool has drained.
  ASSERT_TRUE(pool->ScheduleTimeout(5s, [&] { finished.Push(1); }).has_value());
  EXPECT_EQ(finished.PopFor(5s), 1);
  pool.reset();  // joins after the queued tasks ran
  // The timed-out task never ran, so done is 160 and not 161.
  EXPECT_EQ(done, 160);
  EXPECT_EQ(started, 160);
}

TEST(Pool, ScheduleWaitsForRoom) {
  auto pool = NewPool(1, 0, 1);
  Gate gate;
  Chan<int> order(4);
  pool->Schedule([&] {
    gate.Wait();
    order.Push(1);
  });
  // With one busy worker and no queue, this Schedule blocks until the worker is idle again.
  std::thread scheduler([&] { pool->Schedule([&] { order.Push(2); }); });
  gate.Open();
  scheduler.join();
  EXPECT_EQ(order.PopFor(5s), 1);
  EXPECT_EQ(order.PopFor(5s), 2);
  EXPECT_EQ(pool->workers(), 1);  // the second task waited for the one worker
}

TEST(Pool, IdleWorkersTakeHandedOverTasks) {
  // Without a queue, tasks go to waiting workers; both run at once.
  auto pool = NewPool(2, 0, 2);
  Chan<int> a(1), b(1);
  Chan<int> done(2);
  // Each task waits for the other's value, so both finish only if two workers run them at once; a
  // timed-out wait gives 0 and the sum falls short of 3.
  ASSERT_TRUE(pool->ScheduleTimeout(5s,
                                    [&] {
                                      a.Push(1);
                                      done.Push(b.PopFor(5s).value_or(0));
                                    })
                  .has_value());
  ASSERT_TRUE(pool->ScheduleTimeout(5s,
                                    [&] {
                                      b.Push(2);
                                      done.Push(a.PopFor(5s).value_or(0));
                                    })
                  .has_value());
  EXPECT_EQ(done.PopFor(5s).value_or(0) + done.PopFor(5s).value_or(0), 3);
  EXPECT_EQ(pool->workers(), 2);
}

TEST(PoolDeathTest, RefusesImpossibleConfigurations) {
  // The threadsafe style is used because the pool starts threads before the expected exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewPool(4, 1, 0), testing::ExitedWithCode(2), "dead queue configuration detected");
  EXPECT_EXIT(NewPool(4, 0, 8), testing::ExitedWithCode(2), "spawn > workers");
}

}  // namespace
}  // namespace brontel::taskpool
