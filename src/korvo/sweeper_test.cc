/*
 * Tests Sweeper against real stores, each a main database plus its expiry store opened by hand.
 * One test checks that a single thread sweeps several stores and that the thread stops after the
 * last store leaves and starts again with the next. Another blocks a sweep inside a test hook to
 * show that Close waits for it and that no sweep follows. The last checks that Kvdbs opened with
 * expiry register with Sweeper::Default. Stores join through ttlRunner::Run and leave through
 * Close, so the tests observe the sweeper only through stores() and running().
 */
#include "korvo/sweeper.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "korvo/expiry.h"
#include "korvo/internal/options.h"
#include "korvo/kvdb.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"

namespace brontel::korvo {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// A main store and its expiry store opened by hand, not yet registered.
struct Store {
  // Declared before `ttl`, so it is destroyed after it; the expiry store is opened on a raw
  // pointer to this database.
  internal::OpenedStore main;
  std::unique_ptr<ttlRunner> ttl;

  // True when the main database still holds `k`; an expired key must disappear from here as well
  // as from the expiry store.
  bool MainHas(const std::string& k) {
    std::string v;
    return main.db->Get(leveldb::ReadOptions(), k, &v).ok();
  }
};

std::unique_ptr<Store> openStore(const std::string& dir) {
  auto main = internal::OpenStore(dir, 26);
  // EXPECT, not ASSERT, because this helper returns a value; the caller's ASSERT_NE on the null
  // result stops the test.
  EXPECT_TRUE(main);
  if (!main) return nullptr;
  auto s = std::make_unique<Store>();
  s->main = std::move(*main);
  // The expiry store keeps `s->main.db.get()`, so `s->main` must outlive `s->ttl`.
  auto ttl = OpenTtlRunner(s->main.db.get(), dir, 26);
  EXPECT_TRUE(ttl);
  if (!ttl) return nullptr;
  s->ttl = std::move(*ttl);
  return s;
}

TEST(Sweeper, OneThreadSweepsEveryRegisteredStore) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A 5 ms interval lets each store's first sweep come within one interval, well inside the
  // Eventually wait.
  Sweeper sweeper(5ms);
  EXPECT_FALSE(sweeper.running());
  std::vector<std::unique_ptr<Store>> stores;
  for (const char* name : {"a", "b", "c"}) {
    stores.push_back(openStore(dir.Sub(name)));
    ASSERT_NE(stores.back(), nullptr);
    Store& s = *stores.back();
    ASSERT_TRUE(s.main.db->Put(leveldb::WriteOptions(), "k", "v").ok());
    ASSERT_TRUE(s.ttl->SetTTL(1, "k"));
    // Run registers the expiry store with this sweeper, not the default one; after three calls
    // stores() is 3 and the one thread runs.
    s.ttl->Run(sweeper);
  }
  EXPECT_EQ(sweeper.stores(), 3);
  EXPECT_TRUE(sweeper.running());
  for (auto& s : stores) {
    // Both places are checked: the sweep removes the key from the main database and drops its
    // entry from the expiry store.
    EXPECT_TRUE(Eventually([&] { return !s->MainHas("k") && !s->ttl->Exists("k"); }));
  }
  // The thread has ended (and is joined) once the last store has left, and
  // starts again with the next one.
  for (auto& s : stores) s->ttl->Close();
  EXPECT_EQ(sweeper.stores(), 0);
  EXPECT_FALSE(sweeper.running());
  // A store that has already closed joins again. Since the thread was joined when the last store
  // left, this shows a fresh thread starting.
  stores[0]->ttl->Run(sweeper);
  EXPECT_TRUE(sweeper.running());
  ASSERT_TRUE(stores[0]->main.db->Put(leveldb::WriteOptions(), "again", "v").ok());
  ASSERT_TRUE(stores[0]->ttl->SetTTL(1, "again"));
  EXPECT_TRUE(Eventually([&] { return !stores[0]->MainHas("again"); }));
  // The destructor requires every store to have left, so the last registered store closes before
  // `sweeper` goes out of scope.
  stores[0]->ttl->Close();
}

TEST(Sweeper, CloseWaitsForASweepInProgressAndStopsLaterSweeps) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Sweeper sweeper(1ms);
  auto other = openStore(dir.Sub("other"));
  auto s = openStore(dir.Sub("db"));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(s, nullptr);

  // Both channels hold one item, so TryPush inside the hook never waits.
  Chan<int> in_sweep(1);
  Chan<int> release(1);
  std::atomic<bool> closed{false};
  std::atomic<bool> swept_after_close{false};
  std::atomic<int> sweeps{0};
  s->ttl->SetSweepHookForTesting([&] {
    // `closed` is set only after Close has returned, so a hook call that sees it is a sweep that
    // came after Leave.
    if (closed.load()) swept_after_close.store(true);
    // Only the first sweep of `s` signals and then blocks until released, or for at most 5 s.
    // Later sweeps pass straight through.
    if (sweeps++ == 0) {
      (void)in_sweep.TryPush(1);
      (void)release.PopFor(5s);
    }
  });
  // `other` is registered first and stays, so the thread keeps running after `s` leaves and
  // stores() drops only to 1.
  other->ttl->Run(sweeper);
  s->ttl->Run(sweeper);
  ASSERT_EQ(in_sweep.PopFor(5s), 1);  // the sweeper thread is inside a sweep of `s`

  // Close blocks while the sweep is held, so it runs on its own thread and the test can watch
  // whether it has returned.
  std::thread closer([&] {
    s->ttl->Close();
    closed.store(true);
  });
  // Close cannot return while the sweep runs; the sweep ends when released.
  EXPECT_FALSE(Eventually([&] { return closed.load(); }, 50ms));
  release.Push(1);
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(sweeper.stores(), 1);

  // The other store is still swept; the closed one never again.
  ASSERT_TRUE(other->main.db->Put(leveldb::WriteOptions(), "k", "v").ok());
  ASSERT_TRUE(other->ttl->SetTTL(1, "k"));
  // Expiry still works for `other`, which proves the thread went on after `s` left; with a 1 ms
  // interval, many sweeps of `other` pass while this waits.
  EXPECT_TRUE(Eventually([&] { return !other->MainHas("k"); }));
  EXPECT_FALSE(swept_after_close.load());
  s->ttl->SetSweepHookForTesting(nullptr);
  // The expiry store goes before the main database it points into.
  s->ttl.reset();
  s->main.db.reset();  // safe now: nothing sweeps it
  other->ttl->Close();
}

TEST(Sweeper, KvdbsShareTheProcessSweeper) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The process-wide sweeper may already hold stores from other tests, so counts are taken
  // relative to this.
  const int before = Sweeper::Default().stores();
  std::vector<std::unique_ptr<Kvdb>> dbs;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    auto db = OpenKvdb(dir.Sub(name), false, true, 18);
    ASSERT_TRUE(db) << db.error().text();
    dbs.push_back(std::move(*db));
  }
  auto plain = OpenKvdb(dir.Sub("plain"), false, false, 18);  // no expiry, no sweeps
  ASSERT_TRUE(plain);
  // Only the five databases opened with expiry joined; `plain` added none.
  EXPECT_EQ(Sweeper::Default().stores(), before + 5);
  EXPECT_TRUE(Sweeper::Default().running());
  for (auto& db : dbs) ASSERT_TRUE(db->Close());
  EXPECT_EQ(Sweeper::Default().stores(), before);
  // The thread is expected to stop only when no store from elsewhere remains registered.
  if (before == 0) {
    EXPECT_FALSE(Sweeper::Default().running());
  }
}

}  // namespace
}  // namespace brontel::korvo
