#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/timer.h"
#include "testutil/eventually.h"

namespace brontel {
namespace {

using namespace std::chrono_literals;

TEST(Error, ComparesByTextAndType) {
  EXPECT_EQ(Error("x"), Error("x"));
  EXPECT_NE(Error("x", 3), Error("x"));
  EXPECT_EQ(ErrnoError("open", ENOENT).text(), "open: No such file or directory");
}

TEST(Base64, EncodesTheStandardVectorsAndDecodesOnlyPaddedStandardText) {
  // The test vectors of RFC 4648, both ways.
  const struct {
    std::string plain, encoded;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base64Encode(v.plain), v.encoded);
    EXPECT_EQ(Base64Decode(v.encoded), v.plain);
  }
  const std::string binary("\x00\xff\xfe\x80\x7f", 5);
  EXPECT_EQ(Base64Encode(binary), "AP/+gH8=");
  EXPECT_EQ(Base64Decode("AP/+gH8="), binary);
  // Anything else is refused: short groups, padding inside or first,
  // characters of other alphabets.
  for (const char* bad : {"YQ", "Y===", "YW=j", "YW-j", "YW_j", "=YWJ", "YQ==YQ==", "YW J"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Base64Decode(bad), std::nullopt);
  }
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
  ex.Go([&] { done.Push(gate.Pop().value_or(-1)); });
  ex.Go([&] { done.Push(1); });
  EXPECT_EQ(done.PopFor(5s), 1);
  gate.Push(2);
  EXPECT_EQ(done.PopFor(5s), 2);
  // Both threads idle now; the lent one retires only after 10 s idle.
  ASSERT_TRUE(testutil::Eventually([&] { return ex.idle_threads() == 2; }));
  ex.Go([&] { done.Push(3); });
  EXPECT_EQ(done.PopFor(5s), 3);
}

TEST(Executor, RefusedThreadLeavesTheTaskQueuedForARunningThread) {
  Executor ex(2);
  Chan<int> done(8);
  ex.Go([&] { done.Push(1); });
  ASSERT_EQ(done.PopFor(5s), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return ex.idle_threads() == 1; }));

  // Hold the one thread, so the next task needs a second one, which the
  // system refuses: the task waits for the first thread instead.
  Chan<int> gate(0);
  ex.Go([&] { done.Push(gate.Pop().value_or(-1)); });
  ASSERT_TRUE(testutil::Eventually([&] { return ex.idle_threads() == 0; }));
  std::atomic<int> refused{0};
  ex.SetThreadStartHookForTesting([&] {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ex.Go([&] { done.Push(3); });
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(ex.threads(), 1);
  gate.Push(2);
  EXPECT_EQ(done.PopFor(5s), 2);
  EXPECT_EQ(done.PopFor(5s), 3);

  // Once threads can start again the executor grows as before.
  ex.SetThreadStartHookForTesting(nullptr);
  ex.Go([&] { done.Push(gate.Pop().value_or(-1)); });
  ex.Go([&] { gate.Push(4); });
  EXPECT_EQ(done.PopFor(5s), 4);  // needs two threads at once
  EXPECT_GE(ex.threads(), 2);
}

TEST(Executor, DestructorJoinsEveryThread) {
  // Tasks that block make the executor lend threads; the destructor must
  // wait for all of them (a detached thread would outlive the counter).
  auto running = std::make_shared<std::atomic<int>>(0);
  {
    Chan<int> gate(0);
    Chan<int> started(8);
    Executor ex(1);  // destroyed first: its tasks use the channels
    for (int i = 0; i < 4; ++i) {
      ex.Go([&, running] {
        ++*running;
        started.Push(1);
        BlockingSection blocking;
        (void)gate.PopFor(5s);
        --*running;
      });
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(started.PopFor(5s).has_value());
    EXPECT_EQ(ex.threads(), 4);
    gate.Close();
  }
  EXPECT_EQ(running->load(), 0);
}

TEST(Executor, RunsEveryTask) {
  Executor ex(2);
  std::atomic<int> n{0};
  Chan<int> done(1000);
  for (int i = 0; i < 1000; ++i)
    ex.Go([&] {
      n++;
      done.Push(1);
    });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(done.PopFor(5s).has_value());
  EXPECT_EQ(n, 1000);
}

TEST(TimerService, FiresStopsAndResets) {
  // Timers that must not fire have deadlines far away and timers that must
  // fire have short ones, so no outcome depends on how fast the test runs.
  Executor ex(2);
  TimerService ts(&ex);
  Chan<int> fired(8);
  Timer a = ts.AfterFunc(1ms, [&] { fired.Push(1); });
  Timer b = ts.AfterFunc(1h, [&] { fired.Push(2); });
  EXPECT_TRUE(b.Stop());
  EXPECT_FALSE(b.Stop());  // no longer pending
  EXPECT_EQ(fired.PopFor(5s), 1);
  EXPECT_FALSE(a.Stop());  // already fired
  EXPECT_FALSE(b.Reset(1ms));
  EXPECT_EQ(fired.PopFor(5s), 2);
  Timer c = ts.AfterFunc(1h, [&] { fired.Push(3); });
  EXPECT_TRUE(c.Reset(1ms));  // an earlier deadline wakes the loop
  EXPECT_EQ(fired.PopFor(5s), 3);
  // A timer reset before it fires runs once, at its new deadline.
  Timer d = ts.AfterFunc(1h, [&] { fired.Push(4); });
  EXPECT_TRUE(d.Reset(2h));
  EXPECT_TRUE(d.Reset(1ms));
  EXPECT_EQ(fired.PopFor(5s), 4);
  // Every callback so far ran exactly once: a marker timer scheduled last
  // fires after any stray second run would have been handed over.
  Timer e = ts.AfterFunc(1ms, [&] { fired.Push(5); });
  EXPECT_EQ(fired.PopFor(5s), 5);
  EXPECT_EQ(fired.TryPop(), std::nullopt);
}

TEST(TimerService, CallbackMayUseTheServiceAndStopsAreHonoured) {
  // A callback that schedules a timer and another that stops one: the loop
  // hands callbacks over without its lock, so neither can deadlock, and a
  // timer stopped before its deadline never runs.
  Executor ex(2);
  TimerService ts(&ex);
  Chan<int> fired(16);
  Timer late = ts.AfterFunc(1h, [&] { fired.Push(-1); });
  Timer first = ts.AfterFunc(1ms, [&] {
    EXPECT_TRUE(late.Stop());
    ts.AfterFunc(1ms, [&] { fired.Push(2); });
    fired.Push(1);
  });
  EXPECT_EQ(fired.PopFor(5s), 1);
  EXPECT_EQ(fired.PopFor(5s), 2);
  EXPECT_FALSE(late.Reset(1h));
  EXPECT_TRUE(late.Stop());
}

TEST(TimerService, CancelLetsTheCallbackGoAtOnce) {
  // What the callback holds is released by Cancel, not an hour later at the
  // deadline; the callback never runs and the handle is empty.
  Executor ex(2);
  TimerService ts(&ex);
  Chan<int> fired(4);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Timer t = ts.AfterFunc(1h, [&fired, held] { fired.Push(*held); });
  held.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(t.Cancel());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(t.valid());
  EXPECT_FALSE(t.Cancel());
  // A timer that already fired keeps nothing to cancel.
  Timer done = ts.AfterFunc(1ms, [&] { fired.Push(1); });
  EXPECT_EQ(fired.PopFor(5s), 1);
  EXPECT_FALSE(done.Cancel());
  EXPECT_EQ(fired.TryPop(), std::nullopt);
}

TEST(TimerService, ManyTimersFireOnceEach) {
  Executor ex(2);
  TimerService ts(&ex);
  constexpr int kTimers = 200;
  Chan<int> fired(kTimers);
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(ts.AfterFunc(std::chrono::microseconds(i * 50), [&, i] { fired.Push(i); }));
  }
  std::vector<int> seen(kTimers, 0);
  for (int i = 0; i < kTimers; ++i) {
    auto v = fired.PopFor(5s);
    ASSERT_TRUE(v.has_value());
    ++seen[*v];
  }
  EXPECT_EQ(seen, std::vector<int>(kTimers, 1));
}

}  // namespace
}  // namespace brontel
