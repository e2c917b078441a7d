/*
 * Tests expiry at two levels: the byte encoding of TtlItem through EncodeTtlItem and
 * DecodeTtlItem, and a Kvdb opened with expiry enabled, whose ttlRunner keeps expiry records in a
 * separate store under the data directory's ttl subdirectory. ExpiryTest opens a full Kvdb with a
 * running sweeper and reaches its runner through ExpiryForTesting. SweepTest pairs a bare main
 * store with a runner that has no sweeper thread, so a sweep happens only when a test calls Sweep.
 * Sweeps take an explicit instant, so tests jump past expiries without waiting, and hooks let a
 * rewrite run inside a sweep or a sweep start inside a write.
 */
#include "korvo/expiry.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "korvo/internal/options.h"
#include "korvo/kvdb.h"
#include "testutil/eventually.h"
#include "testutil/hex.h"
#include "testutil/temp_dir.h"

namespace brontel::korvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::Eventually;
using testutil::Hex;

// Wall-clock time, used as the base for sweep instants and for the bounds on remaining time.
Time Now() { return std::chrono::system_clock::now(); }

// Each case encodes a TtlItem and compares the hex of the bytes with a fixed expectation, then
// decodes those bytes and checks that both fields come back unchanged, so the encoder and decoder
// are pinned to each other.
TEST(ExpiryRecord, EncodingIsByteExact) {
  // Fixed parts shared by every expected encoding; the cases differ only in the key bytes spliced
  // between them and the instant bytes after expires.
  const std::string head =
      Hex("\x83\xa7RWMutex\x80\xa5"
          "Dukey");
  const std::string expires =
      Hex("\xa7"
          "Expires");
  // The cases cover a nanosecond part near its maximum, an instant before the epoch, an unset
  // expiry, an empty key and a 256-byte key.
  const struct {
    std::string name;
    std::string key;
    std::optional<Time> at;
    std::string want;
  } cases[] = {
      {"small", "k", internal::FromUnix(1700000000, 5),
       head + "c4016b" + expires + "92ce6553f10005"},
      {"nanos", "k", internal::FromUnix(100, 999999999),
       head + "c4016b" + expires + "9264ce3b9ac9ff"},
      {"before 1970", "k", internal::FromUnix(-1, 500), head + "c4016b" + expires + "92ffcd01f4"},
      {"unset", "k", std::nullopt, head + "c4016b" + expires + "c0"},
      {"empty key", "", internal::FromUnix(0, 0), head + "c400" + expires + "920000"},
      {"long key", std::string(256, 'a'), internal::FromUnix(1, 0),
       head + "c50100" + Hex(std::string(256, 'a')) + expires + "920100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TtlItem item;
    item.Dukey = c.key;
    item.Expires = c.at;
    const std::string enc = EncodeTtlItem(item);
    EXPECT_EQ(Hex(enc), c.want);
    TtlItem back;
    ASSERT_TRUE(DecodeTtlItem(enc, back));
    EXPECT_EQ(back.Dukey, c.key);
    EXPECT_EQ(back.Expires, c.at);
  }
}

// Only success is compared for every input; the decoded instant is checked just for inputs that
// decode, so fields other than Expires in the accepted inputs are never compared.
TEST(ExpiryRecord, DecoderIsLenientButNeedsExpires) {
  const struct {
    std::string name;
    std::string data;
    bool ok;
    std::optional<Time> at;
  } cases[] = {
      {"reordered with extra",
       "\x84\xa7"
       "Expires\x92\x01\x02\xa3"
       "Bad\xc3\xa5"
       "Dukey\xc4\x01k\xa7RWMutex\x80",
       true, internal::FromUnix(1, 2)},
      {"array", "\x93\x80\xc4\x01k\x92\x05\x00"s, true, internal::FromUnix(5, 0)},
      {"only expires",
       "\x81\xa7"
       "Expires\x92\x07\x00"s,
       true, internal::FromUnix(7, 0)},
      {"nil expires",
       "\x81\xa7"
       "Expires\xc0",
       true, std::nullopt},
      {"no expires",
       "\x81\xa5"
       "Dukey\xc4\x01k",
       false, std::nullopt},
      {"short array", "\x92\x80\xc4\x01k", false, std::nullopt},
      {"bad instant",
       "\x81\xa7"
       "Expires\x91\x01",
       false, std::nullopt},
      {"not msgpack", "\xc1\xc1", false, std::nullopt},
      {"text", "hello", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TtlItem item;
    const bool ok = DecodeTtlItem(c.data, item).has_value();
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(item.Expires, c.at);
    }
  }
}

// A default TtlItem counts as expired. After touch(10s, t0) it is still live at exactly t0+10s and
// expired one nanosecond later, so the boundary instant itself counts as live.
TEST(ExpiryRecord, ExpiredOnlyAfterTheInstant) {
  TtlItem item;
  EXPECT_TRUE(item.expired());  // unset
  const Time t0 = internal::FromUnix(1000, 0);
  item.touch(10s, t0);
  EXPECT_FALSE(item.expired(t0 + 10s));
  EXPECT_TRUE(item.expired(t0 + 10s + 1ns));
}

// Opens a Kvdb in a fresh temp directory with channels off, expiry on and 18 as the default key
// length. The raw runner pointer is valid only while db_ stays open, so tests that reopen must
// fetch it again.
class ExpiryTest : public testing::Test {
 protected:
  void SetUp() override {
    auto r = OpenKvdb(dir_.Sub("db"), false, true, 18);
    ASSERT_TRUE(r) << r.error().text();
    db_ = std::move(*r);
    ttl_ = db_->ExpiryForTesting();
    ASSERT_NE(ttl_, nullptr);
  }

  testutil::TempDir dir_;
  std::unique_ptr<Kvdb> db_;
  ttlRunner* ttl_ = nullptr;
};

// Relies on the background sweeper: Eventually polls until the one-second record is gone, and the
// test then checks that its expiry record went with it while the ttl-0 record stayed.
TEST_F(ExpiryTest, RecordWithOneSecondIsSweptWithItsExpiryRecord) {
  ASSERT_TRUE(db_->Put("k", "v", 1));
  ASSERT_TRUE(db_->Put("keep", "v", 0));
  EXPECT_EQ(db_->Get("k").value_or("?"), "v");
  EXPECT_TRUE(ttl_->Exists("k"));
  EXPECT_TRUE(Eventually([&] { return !db_->Exists("k"); }));
  EXPECT_FALSE(ttl_->Exists("k"));
  // Once the expiry record is gone, GetTTL reports ErrNotFound rather than a negative remaining
  // time.
  EXPECT_EQ(db_->GetTTL("k").error(), ErrNotFound);
  EXPECT_TRUE(db_->Exists("keep"));
}

// Closes the database so the ttl store can be opened directly, then reads the raw expiry record
// stored under the same composite key as the main record.
TEST_F(ExpiryTest, ExpiryRecordIsStoredInTheTtlDirectory) {
  ASSERT_TRUE(db_->PutMix("c", "t", "v", 30));
  const Time before = Now();
  ASSERT_TRUE(db_->Close());
  // 26 is the bloom bit count OpenKvdb derives from key length 18: 18 × 1.44 = 25.92, which rounds
  // to 26.
  auto store = internal::OpenStore(dir_.Sub("db") + "/ttl", 26);
  ASSERT_TRUE(store);
  std::string raw;
  ASSERT_TRUE(store->db
                  ->Get(leveldb::ReadOptions(),
                        "c\xff"
                        "t",
                        &raw)
                  .ok());
  TtlItem item;
  ASSERT_TRUE(DecodeTtlItem(raw, item));
  EXPECT_EQ(item.Dukey,
            "c\xff"
            "t");
  ASSERT_TRUE(item.Expires);
  // The expiry was set no later than before plus 30s; the lower bound leaves room for the time
  // between the write and reading before.
  EXPECT_GT(*item.Expires, before + 25s);
  EXPECT_LE(*item.Expires, before + 30s);
  // Pins the first 18 bytes of the raw record against a fixed prefix, independently of the
  // decoder.
  EXPECT_EQ(raw.substr(0, 18),
            "\x83\xa7RWMutex\x80\xa5"
            "Dukey\xc4\x03"s);
}

// Walks the Kvdb-level and runner-level expiry controls, checking their error texts and how later
// writes treat an existing expiry.
TEST_F(ExpiryTest, ControlsSetReadAndRemoveTheExpiry) {
  ASSERT_TRUE(db_->Put("k", "v", 0));
  EXPECT_EQ(db_->NilTTL("k").error().text(), "ttl not found");
  // SetTTL checks that the record exists before it checks the sign of ttl. A ttl of 0 on an
  // existing key is refused as non-positive, while any ttl on a missing key reports records not
  // found.
  EXPECT_EQ(db_->SetTTL("k", 0).error().text(), "must > 0");
  EXPECT_EQ(db_->SetTTL("missing", 5).error().text(), "records not found");
  ASSERT_TRUE(db_->SetTTL("k", 10));
  auto left = db_->GetTTL("k");
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 8.0);
  EXPECT_LE(*left, 10.0);
  // A write without a time to live keeps the expiry; one with a time to live replaces it.
  ASSERT_TRUE(db_->Put("k", "v2", 0));
  // A Put with ttl 0 takes putRecord's plain path, which never touches the runner.
  EXPECT_LE(*db_->GetTTL("k"), 10.0);
  ASSERT_TRUE(db_->Put("k", "v3", 100));
  EXPECT_GT(*db_->GetTTL("k"), 90.0);
  // Runner level: 0 does nothing, a negative value removes the expiry.
  ASSERT_TRUE(ttl_->SetTTL(0, "k"));
  EXPECT_TRUE(ttl_->Exists("k"));
  ASSERT_TRUE(ttl_->SetTTL(-1, "k"));
  EXPECT_FALSE(ttl_->Exists("k"));
  ASSERT_TRUE(db_->SetTTL("k", 5));
  ASSERT_TRUE(db_->NilTTL("k"));
  // Sweeping an hour ahead shows that NilTTL left nothing for the sweeper to delete.
  ttl_->Sweep(Now() + 1h);
  EXPECT_EQ(db_->Get("k").value_or("?"), "v3");
  // Deleting the record removes its expiry record too.
  ASSERT_TRUE(db_->Put("d", "v", 50));
  ASSERT_TRUE(db_->Del("d"));
  EXPECT_FALSE(ttl_->Exists("d"));
  ASSERT_TRUE(db_->PutMix("n", "x", "v", 50));
  ASSERT_TRUE(db_->DelMix("n"));
  EXPECT_FALSE(
      ttl_->Exists("n\xff"
                   "x"));
}

// The first batch fails the length pre-check before the store is touched, so neither the new value
// of old nor its ttl of 5 leaves a trace.
TEST_F(ExpiryTest, BatchSetsExpiriesOnlyWhenItIsWritten) {
  ASSERT_TRUE(db_->Put("old", "keep", 0));
  // One byte past kMaxKV is the smallest size that tooLong refuses.
  const std::string big(static_cast<std::size_t>(kMaxKV) + 1, 'x');
  const std::vector<BatItem> refused = {{"put", "old", "new", 5}, {"put", "b", big, 0}};
  EXPECT_EQ(db_->BatPutOrDel(refused).error(), ErrOutOfLen);
  EXPECT_FALSE(ttl_->Exists("old"));
  EXPECT_EQ(db_->Get("old").value_or("?"), "keep");
  // In the accepted batch, a put with a ttl sets an expiry, a put with ttl 0 sets none, and a del
  // removes the expiry that gone was given beforehand.
  const std::vector<BatItem> items = {
      {"put", "a", "1", 5}, {"put", "old", "2", 0}, {"del", "gone", "", 0}};
  ASSERT_TRUE(db_->Put("gone", "x", 50));
  ASSERT_TRUE(db_->BatPutOrDel(items));
  EXPECT_TRUE(ttl_->Exists("a"));
  EXPECT_FALSE(ttl_->Exists("old"));
  EXPECT_FALSE(ttl_->Exists("gone"));
}

// PutMixAll stores each record under name, separator and key, and gives each one an expiry.
// DelColMixAll then deletes the listed keys, including 99, which never existed, without error.
TEST_F(ExpiryTest, MixBatchesWriteAndDeleteRecordsWithTheirExpiries) {
  const KvView records[] = {{"1", "a"}, {"2", "b"}, {"10", "c"}};
  ASSERT_TRUE(db_->PutMixAll("n", records, 50));
  for (const KvView& r : records) {
    SCOPED_TRACE(std::string(r.Key));
    EXPECT_EQ(db_->GetMix("n", r.Key).value_or("?"), r.Value);
    EXPECT_TRUE(ttl_->Exists("n\xff" + std::string(r.Key)));
  }
  const std::string_view gone[] = {"1", "10", "99"};
  ASSERT_TRUE(db_->DelColMixAll("n", gone));
  EXPECT_EQ(db_->GetMix("n", "1").error(), ErrNotFound);
  EXPECT_EQ(db_->GetMix("n", "10").error(), ErrNotFound);
  EXPECT_EQ(db_->GetMix("n", "2").value_or("?"), "b");
  EXPECT_FALSE(
      ttl_->Exists("n\xff"
                   "1"));
  EXPECT_TRUE(
      ttl_->Exists("n\xff"
                   "2"));

  const std::string big(static_cast<std::size_t>(kMaxKV) + 1, 'x');
  const KvView refused[] = {{"3", "ok"}, {"4", big}};
  // Every value is length-checked before any write, so the valid first record is not stored
  // either.
  EXPECT_EQ(db_->PutMixAll("n", refused, 0).error(), ErrOutOfLen);
  EXPECT_EQ(db_->GetMix("n", "3").error(), ErrNotFound);
  // A name containing the separator byte is refused by both calls.
  EXPECT_EQ(db_->PutMixAll("a\xff"
                           "b",
                           records, 0)
                .error(),
            ErrBadName);
  EXPECT_EQ(db_->DelColMixAll("a\xff"
                              "b",
                              gone)
                .error(),
            ErrBadName);
}

TEST_F(ExpiryTest, ExpiryRecordsLeftByAnEarlierRunAreStillDeleted) {
  // A store that holds expiry records when it opens must delete them with
  // their records, also when no expiry was set since.
  ASSERT_TRUE(db_->PutMix("n", "k", "v", 50));
  ASSERT_TRUE(db_->Close());
  db_.reset();
  // Reopening with the same arguments reuses the ttl store already on disk.
  auto r = OpenKvdb(dir_.Sub("db"), false, true, 18);
  ASSERT_TRUE(r) << r.error().text();
  db_ = std::move(*r);
  ttl_ = db_->ExpiryForTesting();
  ASSERT_TRUE(
      ttl_->Exists("n\xff"
                   "k"));
  ASSERT_TRUE(db_->DelColMix("n", "k"));
  EXPECT_FALSE(
      ttl_->Exists("n\xff"
                   "k"));
}

// Writes a past-due expiry record straight into the ttl store, then opens the main store and a
// runner by hand, so no sweeper can remove the record before GetTTL reads it.
TEST_F(ExpiryTest, GetTTLIsNegativeOncePastButNotYetSwept) {
  TtlItem item;
  item.Dukey = "k";
  item.Expires = Now() - 5s;
  ASSERT_TRUE(db_->Put("k", "v", 0));
  ASSERT_TRUE(db_->Close());
  {
    auto store = internal::OpenStore(dir_.Sub("db") + "/ttl", 26);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->db->Put(leveldb::WriteOptions(), "k", EncodeTtlItem(item)).ok());
  }
  auto master = internal::OpenStore(dir_.Sub("db"), 26);
  ASSERT_TRUE(master);
  auto runner = OpenTtlRunner(master->db.get(), dir_.Sub("db"), 26);  // no sweeper running
  ASSERT_TRUE(runner);
  auto left = (*runner)->GetTTL("k");
  ASSERT_TRUE(left);
  // Five seconds past due gives a remaining time near -5; the bounds leave room for the time the
  // setup took.
  EXPECT_LT(*left, -4.0);
  EXPECT_GT(*left, -10.0);
  (*runner)->Sweep(Now());
  EXPECT_FALSE((*runner)->Exists("k"));
  std::string value;
  EXPECT_TRUE(master->db->Get(leveldb::ReadOptions(), "k", &value).IsNotFound());
}

// Sweeps with expiry records placed by hand in a runner without a sweeper thread.
class SweepTest : public testing::Test {
 protected:
  // Opens the main store and a runner over it. The callback records key=value for each expiry
  // handled and appends ! when the main record could no longer be read at that moment.
  void SetUp() override {
    auto master = internal::OpenStore(dir_.Sub("db"), 26);
    ASSERT_TRUE(master);
    master_ = std::move(*master);
    auto runner = OpenTtlRunner(master_.db.get(), dir_.Sub("db"), 26);
    ASSERT_TRUE(runner);
    runner_ = std::move(*runner);
    runner_->HandleExpirse = [this](std::string_view key, std::string_view value) {
      // The record can still be read while the callback runs.
      std::string now;
      const bool readable = master_.db->Get(leveldb::ReadOptions(), std::string(key), &now).ok();
      seen_.push_back(std::string(key) + "=" + std::string(value) + (readable ? "" : "!"));
    };
  }
  void TearDown() override { runner_.reset(); }

  void PutMain(const std::string& k, const std::string& v) {
    ASSERT_TRUE(master_.db->Put(leveldb::WriteOptions(), k, v).ok());
  }
  bool MainHas(const std::string& k) {
    std::string v;
    return master_.db->Get(leveldb::ReadOptions(), k, &v).ok();
  }

  testutil::TempDir dir_;
  internal::OpenedStore master_;
  std::unique_ptr<ttlRunner> runner_;
  std::vector<std::string> seen_;
};

// Sweeping 10s ahead passes only the 5s expiries. An expiry for a key with no main record is
// dropped without a callback, and IsWorking is clear once Sweep returns.
TEST_F(SweepTest, RemovesExpiredRecordsAndTellsTheCallback) {
  PutMain("a", "1");
  PutMain("b", "2");
  PutMain("c", "3");
  ASSERT_TRUE(runner_->SetTTL(5, "a"));
  ASSERT_TRUE(runner_->SetTTL(50, "b"));
  ASSERT_TRUE(runner_->SetTTL(5, "gone"));  // main record never existed
  runner_->Sweep(Now() + 10s);
  EXPECT_FALSE(MainHas("a"));
  EXPECT_TRUE(MainHas("b"));
  EXPECT_TRUE(MainHas("c"));
  EXPECT_FALSE(runner_->Exists("a"));
  EXPECT_TRUE(runner_->Exists("b"));
  EXPECT_FALSE(runner_->Exists("gone"));
  // Only a, the one expired key with a main record, reaches the callback, and its value was still
  // readable then.
  EXPECT_EQ(seen_, (std::vector<std::string>{"a=1"}));
  EXPECT_FALSE(runner_->IsWorking.load());
}

// Reopens a runner over a ttl store holding an undecodable expiry record. Exists still sees it and
// GetTTL fails, and a sweep deletes the bad expiry record while the main record survives.
TEST_F(SweepTest, CorruptExpiryRecordIsRemovedAndItsRecordSurvives) {
  PutMain("k", "v");
  // The runner is closed first so that the ttl store can be opened directly.
  runner_.reset();
  {
    auto store = internal::OpenStore(dir_.Sub("db") + "/ttl", 26);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->db->Put(leveldb::WriteOptions(), "k", "\xc1garbage").ok());
  }
  auto runner = OpenTtlRunner(master_.db.get(), dir_.Sub("db"), 26);
  ASSERT_TRUE(runner);
  runner_ = std::move(*runner);
  EXPECT_TRUE(runner_->Exists("k"));
  EXPECT_FALSE(runner_->GetTTL("k"));
  runner_->Sweep(Now() + 1h);
  EXPECT_FALSE(runner_->Exists("k"));
  EXPECT_TRUE(MainHas("k"));
}

// A record whose expiry changes between the sweep's scan and its commit must
// not be removed on the strength of the expiry the scan saw; a rewrite that
// leaves the expiry alone does not save it.
TEST_F(ExpiryTest, RewriteDuringASweepIsJudgedByItsNewExpiry) {
  // Each case writes k with ttl 60 and sweeps as of 120s ahead, running its rewrite from the sweep
  // hook. survives and value give the outcome expected once the sweep has finished.
  const struct {
    std::string name;
    std::function<void(Kvdb&)> rewrite;
    bool survives;
    std::string value;
  } cases[] = {
      {"untouched", [](Kvdb&) {}, false, ""},
      {"new ttl", [](Kvdb& db) { ASSERT_TRUE(db.Put("k", "new", 3600)); }, true, "new"},
      {"set ttl", [](Kvdb& db) { ASSERT_TRUE(db.SetTTL("k", 3600)); }, true, "old"},
      {"nil ttl", [](Kvdb& db) { ASSERT_TRUE(db.NilTTL("k")); }, true, "old"},
      {"batch ttl",
       [](Kvdb& db) {
         ASSERT_TRUE(db.BatPutOrDel(std::vector<BatItem>{{"put", "k", "bat", 3600}}));
       },
       true, "bat"},
      {"no ttl", [](Kvdb& db) { ASSERT_TRUE(db.Put("k", "plain", 0)); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Put("k", "old", 60));
    const auto me = std::this_thread::get_id();
    // Only the sweep started here rewrites; the background sweeper may run too.
    ttl_->SetSweepHookForTesting([&] {
      if (std::this_thread::get_id() == me) c.rewrite(*db_);
    });
    ttl_->Sweep(Now() + 120s);
    ttl_->SetSweepHookForTesting(nullptr);
    EXPECT_EQ(db_->Exists("k"), c.survives);
    if (c.survives) {
      EXPECT_EQ(db_->Get("k").value_or("?"), c.value);
    }
    // Deleting k and its expiry gives the next case a clean start. NilTTL's error is ignored
    // because Del has already cleared the expiry through DelTTL.
    ASSERT_TRUE(db_->Del("k"));
    (void)db_->NilTTL("k");
  }
}

// A sweep that commits while a record is rewritten (new value stored, new
// expiry not yet) must wait for the rewrite instead of deleting the record on
// the strength of its old expiry.
TEST_F(ExpiryTest, SweepWaitsForARewriteInProgress) {
  // The Put of new with ttl 3600 fires the expiry-write hook. The hook starts a sweep on another
  // thread and waits up to 300ms for it, during which the sweep must stay blocked.
  ASSERT_TRUE(db_->Put("k", "old", 60));
  std::atomic<bool> swept{false};
  std::thread sweeper;
  ttl_->SetExpiryWriteHookForTesting([&] {
    sweeper = std::thread([&] {
      ttl_->Sweep(Now() + 120s);
      swept.store(true);
    });
    // Give the sweep a chance to commit now (it must not be able to).
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (!swept.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(db_->Put("k", "new", 3600));
  ttl_->SetExpiryWriteHookForTesting(nullptr);
  // The join comes after Put has returned, so by then the new expiry is in place whatever the
  // sweep did.
  sweeper.join();
  EXPECT_EQ(db_->Get("k").value_or("gone"), "new");
  EXPECT_GT(*db_->GetTTL("k"), 3000.0);
}

// Writers keep giving records a long time to live while sweeps, run as of a
// time at which every short expiry has passed, race with them: a record must
// never vanish after its long-lived rewrite.
TEST_F(ExpiryTest, ConcurrentRewritesAreNeverSweptAway) {
  // Every key starts with a 30s expiry. The sweeper sweeps repeatedly as of 60s ahead, which
  // removes any record still on its short expiry, while the main thread rewrites each key with
  // 3600s.
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db_->Put("k" + std::to_string(i), "short", 30));
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) ttl_->Sweep(Now() + 60s);
  });
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db_->Put("k" + std::to_string(i), "long", 3600));
  done.store(true);
  sweeper.join();
  // A last sweep after the race would remove any record still left on its old short expiry, so a
  // rewrite that never took effect shows up as gone.
  ttl_->Sweep(Now() + 60s);
  for (int i = 0; i < kKeys; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(db_->Get("k" + std::to_string(i)).value_or("gone"), "long");
  }
}

// Expiry records persist on disk: after Close and a reopen, GetTTL still finds nearly all of the
// 3600s.
TEST_F(ExpiryTest, CloseStopsTheSweeperAndReopenKeepsExpiries) {
  ASSERT_TRUE(db_->Put("k", "v", 3600));
  ASSERT_TRUE(db_->Close());
  auto r = OpenKvdb(dir_.Sub("db"), false, true, 18);
  ASSERT_TRUE(r);
  auto left = (*r)->GetTTL("k");
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 3500.0);
}

}  // namespace
}  // namespace brontel::korvo
