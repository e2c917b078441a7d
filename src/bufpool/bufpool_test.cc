/*
 * Tests SyncPool only through its public calls: the class lists built from the constructor's
 * bounds, the size and capacity Alloc gives, which buffers Free keeps and Alloc reuses, the idle
 * cap, and that concurrent users get separate memory. Idle() is how the tests see what Free kept.
 */
#include "bufpool/bufpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace brontel::bufpool {
namespace {

TEST(SyncPool, ClassSizes) {
  std::vector<std::size_t> engine;
  // Doubling from 8 up to 134217728 gives 25 sizes; the next, 268435456, is above the max
  // 268435455 used below.
  for (std::size_t s = 8; s <= 134217728; s *= 2) engine.push_back(s);
  ASSERT_EQ(engine.size(), 25u);

  // The {0, 100, 2} case is empty because a non-positive minSize becomes 0, and a minSize of 0
  // builds no class.
  const struct {
    int min, max, factor;
    std::vector<std::size_t> want;
  } cases[] = {
      {5, 5, 2, {5}},  {8, 268435455, 2, engine}, {8, 200, 4, {8, 32, 128}},
      {8, 7, 2, {}},   {8, 100, 1, {8}},  // a factor that cannot grow gives one class
      {0, 100, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << " " << c.max << " " << c.factor);
    EXPECT_EQ(SyncPool(c.min, c.max, c.factor).classesSize(), c.want);
  }
}

TEST(SyncPool, AllocGivesExactSizeWithClassCapacity) {
  SyncPool pool(8, 268435455, 2);
  SyncPool small(8, 50, 2);  // classes 8, 16, 32
  const struct {
    SyncPool* pool;
    std::size_t size, capacity;
  } cases[] = {
      {&pool, 0, 8},       {&pool, 1, 8},
      {&pool, 8, 8},       {&pool, 9, 16},
      {&pool, 4097, 8192}, {&pool, 200000000, 200000000},  // no class holds it: a fresh buffer
      {&small, 33, 33},                                    // below max, above the largest class
      {&small, 51, 51},                                    // above max
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Size 0 still maps to class 8 through lower_bound; 33 in the small pool is under its max 50
    // but above its largest class 32, so it gets an unpooled buffer of exactly 33.
    Buffer b = c.pool->Alloc(c.size);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(b.capacity(), c.capacity);
    ASSERT_NE(b.data(), nullptr);
  }
}

TEST(SyncPool, FreeReturnsToTheClassAndAllocReuses) {
  SyncPool pool(8, 268435455, 2);
  Buffer b = pool.Alloc(9);
  const std::uint8_t* mem = b.data();
  pool.Free(std::move(b));
  // Alloc(9) had capacity 16, so Free files it under class 16.
  EXPECT_EQ(pool.Idle(16), 1u);
  EXPECT_EQ(pool.Idle(8), 0u);

  Buffer again = pool.Alloc(13);
  EXPECT_EQ(again.data(), mem);
  EXPECT_EQ(again.size(), 13u);
  EXPECT_EQ(pool.Idle(16), 0u);

  SyncPool header(5, 5, 2);
  Buffer h = header.Alloc(5);
  EXPECT_EQ(h.size(), 5u);
  EXPECT_EQ(h.capacity(), 5u);
  header.Free(std::move(h));
  EXPECT_EQ(header.Idle(5), 1u);
}

TEST(SyncPool, FreeDropsBuffersThatFitNoClass) {
  SyncPool pool(8, 268435455, 2);
  pool.Free(pool.Alloc(200000000));
  SyncPool small(8, 50, 2);
  small.Free(small.Alloc(33));
  small.Free(small.Alloc(51));
  // A buffer from another pool whose capacity is not a class size here must
  // not land in the next larger class: it would be too short for that class.
  SyncPool odd(12, 12, 2);
  // ClassFor maps capacity 12 to class 16, but 16 is not 12, so Free drops the buffer.
  small.Free(odd.Alloc(12));
  for (std::size_t s : {8, 16, 32}) EXPECT_EQ(small.Idle(s), 0u) << s;
  EXPECT_EQ(small.Alloc(16).capacity(), 16u);
}

TEST(SyncPool, IdleBuffersAreBounded) {
  SyncPool pool(8, 16 << 20, 2);
  std::vector<Buffer> held;
  for (int i = 0; i < 1100; ++i) held.push_back(pool.Alloc(8));
  for (auto& b : held) pool.Free(std::move(b));
  // Class 8 keeps min(1024, 4 MiB / 8) = 1024; the other 76 buffers are released.
  EXPECT_EQ(pool.Idle(8), 1024u);
  // Large classes keep nothing idle.
  pool.Free(pool.Alloc(8 << 20));
  // 4 MiB / 8 MiB rounds down to 0, so this class's keep is 0.
  EXPECT_EQ(pool.Idle(8 << 20), 0u);
}

TEST(SyncPool, ConcurrentUsersNeverShareABuffer) {
  SyncPool pool(8, 1024, 2);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::size_t n = 1 + (i * 37 + t) % 1024;
        Buffer b = pool.Alloc(n);
        std::memset(b.data(), t + 1, n);
        std::this_thread::yield();
        for (std::size_t k = 0; k < n; ++k) {
          // A byte other than this thread's fill value means another thread wrote the same memory.
          if (b[k] != t + 1) {
            ++bad;
            break;
          }
        }
        pool.Free(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace brontel::bufpool
