#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/timer.h"

namespace brontel {
namespace {

using namespace std::chrono_literals;

TEST(Error, ComparesByTextAndType) {
  EXPECT_EQ(Error("x"), Error("x"));
  EXPECT_NE(Error("x", 3), Error("x"));
  EXPECT_EQ(ErrnoError("open", ENOENT).text(), "open: No such file or directory");
}

TEST(Bytes, CopiesShareTheBuffer) {
  Bytes a(std::string("payload"));
  Bytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(b.view(), "payload");
  EXPECT_TRUE(Bytes().empty());
}

TEST(Chan, BoundedQueueBlocksAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));
  std::thread producer([&] { EXPECT_TRUE(ch.Push(3)); });
  EXPECT_EQ(ch.Pop(), 1);
  producer.join();
  ch.Close();
  EXPECT_FALSE(ch.Push(4));
  EXPECT_EQ(ch.Pop(), 2);
  EXPECT_EQ(ch.Pop(), 3);
  EXPECT_EQ(ch.Pop(), std::nullopt);
}

TEST(Chan, ZeroCapacityHandsOver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TryPush(1));  // nobody waits
  EXPECT_EQ(ch.PopFor(10ms), std::nullopt);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    ch.Push(7);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.Pop(), 7);
  producer.join();
  EXPECT_TRUE(returned);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.Push(i);
    });
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      while (auto v = ch.Pop()) sum += *v;
    });
  for (auto& t : threads) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum, long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Executor, BlockedTasksDoNotStarveOthers) {
  Executor ex(1);
  Chan<int> gate(0);
  Chan<int> done(8);
  // The first task blocks on the gate; the second must still run on a lent thread.
  ex.Go([&] { done.Push(gate.Pop().value_or(-1)); });
  ex.Go([&] { gate.Push(42); });
  EXPECT_EQ(done.PopFor(5s), 42);
}

TEST(Executor, ATaskIsNotStrandedWhenALentThreadRetires) {
  // A blocked task makes the executor lend a second thread; once the block
  // ends two threads idle for one slot. The thread woken for the next task
  // gives its slot back, and the task must still run on the other one.
  Executor ex(1);
  Chan<int> gate(0);
  Chan<int> done(8);
  ex.Go([&] {
    done.Push(gate.Pop().value_or(-1));
  });
  ex.Go([&] { done.Push(1); });
  EXPECT_EQ(done.PopFor(5s), 1);
  gate.Push(2);
  EXPECT_EQ(done.PopFor(5s), 2);
  // Both threads are idle now (the lent one has not retired yet).
  std::this_thread::sleep_for(20ms);
  ex.Go([&] { done.Push(3); });
  EXPECT_EQ(done.PopFor(5s), 3);
}

TEST(Executor, RunsEveryTask) {
  Executor ex(2);
  std::atomic<int> n{0};
  Chan<int> done(1000);
  for (int i = 0; i < 1000; ++i) ex.Go([&] {
      n++;
      done.Push(1);
    });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(done.PopFor(5s).has_value());
  EXPECT_EQ(n, 1000);
}

TEST(TimerService, FiresStopsAndResets) {
  Executor ex(2);
  TimerService ts(&ex);
  Chan<int> fired(8);
  Timer a = ts.AfterFunc(10ms, [&] { fired.Push(1); });
  Timer b = ts.AfterFunc(10ms, [&] { fired.Push(2); });
  EXPECT_TRUE(b.Stop());
  EXPECT_EQ(fired.PopFor(5s), 1);
  EXPECT_FALSE(a.Stop());  // already fired
  EXPECT_FALSE(b.Reset(5ms));
  EXPECT_EQ(fired.PopFor(5s), 2);
  Timer c = ts.AfterFunc(1h, [&] { fired.Push(3); });
  EXPECT_TRUE(c.Reset(1ms));  // an earlier deadline wakes the loop
  EXPECT_EQ(fired.PopFor(5s), 3);
  EXPECT_EQ(fired.PopFor(30ms), std::nullopt);
}

}  // namespace
}  // namespace brontel
