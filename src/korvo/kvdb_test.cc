/*
 * Tests the Kvdb key-value store: the key layout helpers, persistence across reopen, exact error
 * texts, length and name checks, scans and prefix-bounded iterators, MessagePack and JSON objects,
 * batches and transactions, channels that issue ids, and concurrent use. Each KvdbTest case opens
 * a fresh store in its own temporary directory in SetUp. Open destroys the current handle and
 * reopens the same "db" subdirectory, so a test can write, Close, Open and then read what was
 * persisted. ChanTest reruns the fixture with channel mode on, which keeps a per-name pair of
 * counters that the channel tests check after puts, deletes, batches, restarts and concurrent
 * writers.
 */
#include "korvo/kvdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace brontel::korvo {
namespace {

using namespace std::string_literals;

// Fixture holding one open store per test; dir_ is declared before db_, so the store is destroyed
// before its directory is removed.
class KvdbTest : public testing::Test {
 protected:
  void SetUp() override { Open(); }

  // The old handle is released before the same directory is opened again; chan and ttl are passed
  // straight through to OpenKvdb.
  void Open(bool chan = false, bool ttl = false) {
    db_.reset();
    auto r = OpenKvdb(dir_.Sub("db"), chan, ttl, 18);
    ASSERT_TRUE(r) << r.error().text();
    db_ = std::move(*r);
  }

  // Returns every stored key in the store's byte order, which the expected vectors below follow.
  std::vector<std::string> Keys() { return db_->AllKeys(); }

  testutil::TempDir dir_;
  std::unique_ptr<Kvdb> db_;
};

// One byte more than the length limit, shared by the tests that need it.
const std::string& OverLong() {
  // Built once on first use and shared by all callers; kMaxKV + 1 bytes, so any check that allows
  // at most kMaxKV bytes refuses it.
  static const std::string s(static_cast<std::size_t>(kMaxKV) + 1, 'x');
  return s;
}

// A channel key is the name, one 0xFF byte, then the id as 8 big-endian bytes, as the
// 0x0102030405060708 case shows byte by byte.
TEST(KeyLayout, ChannelAndTwoPartKeysAreByteExact) {
  EXPECT_EQ(idToKey("dev", 1), "dev\xff\x00\x00\x00\x00\x00\x00\x00\x01"s);
  EXPECT_EQ(idToKey("c", 255), "c\xff\x00\x00\x00\x00\x00\x00\x00\xff"s);
  EXPECT_EQ(idToKey("c", 0x0102030405060708ULL), "c\xff\x01\x02\x03\x04\x05\x06\x07\x08"s);

  // Each row gives a raw key and what the three parsers must return for it. A key is split at its
  // first 0xFF; with no 0xFF the name is empty and the whole key is the second part. An id is read
  // only when exactly 8 bytes follow the separator, so "c1\xffa/b" (3 bytes) and "n\xff1234567" (7
  // bytes) give id 0.
  const struct {
    std::string key;
    std::string name;
    std::uint64_t id;
    std::pair<std::string, std::string> mix;
  } cases[] = {
      {"dev\xff\x00\x00\x00\x00\x00\x00\x00\x01"s,
       "dev",
       1,
       {"dev", "\x00\x00\x00\x00\x00\x00\x00\x01"s}},
      // id 255: the last id byte is 0xFF, only the first 0xFF separates
      {"c\xff\x00\x00\x00\x00\x00\x00\x00\xff"s,
       "c",
       255,
       {"c", "\x00\x00\x00\x00\x00\x00\x00\xff"s}},
      {"c\xff\xff\x00\x00\x00\x00\x00\x00\x00"s,
       "c",
       0xff00000000000000ULL,
       {"c", "\xff\x00\x00\x00\x00\x00\x00\x00"s}},
      {"c1\xff"
       "a/b",
       "c1",
       0,
       {"c1", "a/b"}},
      {"plain", "", 0, {"", "plain"}},
      {"\xff"
       "x",
       "",
       0,
       {"", "x"}},
      {"n\xff"
       "1234567",
       "n",
       0,
       {"n", "1234567"}},
  };
  // SCOPED_TRACE prints the failing key so a mismatch points at its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keyName(c.key), c.name);
    EXPECT_EQ(keyToID(c.key), c.id);
    EXPECT_EQ(keyToIdMix(c.key), c.mix);
  }
}

// With round set, the value rounds half up (2.5 to 3, 2.49 to 2). Without it, digits beyond prec
// are cut off toward zero (1.239 to 1.23, -2.7 to -2).
TEST(Precision, RoundsAndTruncates) {
  const struct {
    double f;
    int prec;
    bool round;
    double want;
  } cases[] = {
      {2.5, 0, true, 3},    {2.49, 0, true, 2},   {1.239, 2, false, 1.23},
      {-2.7, 0, false, -2}, {25.92, 0, true, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_DOUBLE_EQ(Precision(c.f, c.prec, c.round), c.want);
  }
  // Pins the results for the two inputs; 18 is also the value the fixture passes to OpenKvdb.
  EXPECT_EQ(BloomBits(18), 26);
  EXPECT_EQ(BloomBits(24), 35);
}

// Writes a plain, a two-part and an object record, closes the store and reopens it, so every read
// below comes from disk.
TEST_F(KvdbTest, RecordsSurviveARestart) {
  ASSERT_TRUE(db_->Put("k1", "v1", 0));
  ASSERT_TRUE(db_->PutMix("c1", "a/b", "sub", 0));
  ASSERT_TRUE(db_->PutObject("obj", packet::Subscription{"t/#", 2}, 0));
  ASSERT_TRUE(db_->Close());
  Open();
  EXPECT_EQ(db_->Get("k1").value_or("?"), "v1");
  EXPECT_EQ(db_->GetMix("c1", "a/b").value_or("?"), "sub");
  packet::Subscription s;
  ASSERT_TRUE(db_->GetObject("obj", &s));
  EXPECT_EQ(s, (packet::Subscription{"t/#", 2}));
  // The two-part key is the name, 0xFF, the key.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"c1\xff"
                                              "a/b",
                                              "k1", "obj"}));
}

// All rows run against an empty store opened without ttl. They pin the exact texts, which differ
// between calls that fail in the same way, for example the object and the JSON first/last lookups.
TEST_F(KvdbTest, ErrorsCarryTheirTexts) {
  const struct {
    std::string name;
    Error got;
    std::string want;
  } cases[] = {
      {"get missing", db_->Get("nope").error(), "leveldb: not found"},
      {"first empty", db_->GetFirst().error(), "op error"},
      {"last empty", db_->GetLast().error(), "op error"},
      {"last key empty", db_->GetLastKey().error(), "last op error"},
      {"object first empty", db_->GetObjectFirst<packet::Subscription>(nullptr).error(),
       "last op error"},
      {"object last empty", db_->GetObjectLast<packet::Subscription>(nullptr).error(),
       "last op error"},
      {"json first empty", db_->GetJsonFirst<packet::Subscription>(nullptr).error(), "op error"},
      {"json last empty", db_->GetJsonLast<packet::Subscription>(nullptr).error(), "op error"},
      {"set ttl no expiry", db_->SetTTL("k", 5).error(), "records not found"},
      {"get ttl no expiry", db_->GetTTL("k").error(), "ttl not enable"},
      {"nil ttl no expiry", db_->NilTTL("k").error(), "ttl not found"},
      {"batch chan no chan", db_->BatPutOrDelChan("c", {}).error(), "kv type not chan"},
      {"bad regexp", db_->RegexpKeys("a(").error(), "error parsing regexp: missing ): a("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.text(), c.want);
  }
  // The pointer checks need a stored record: a null output pointer is refused with ErrNotPtr,
  // while a real pointer with a value that is not an encoded Subscription gives ErrMsgpackDecode.
  ASSERT_TRUE(db_->Put("k", "v", 0));
  packet::Subscription* none = nullptr;
  EXPECT_EQ(db_->GetObject("k", none).error(), ErrNotPtr);
  EXPECT_EQ(db_->GetObjectFirst(none).error().text(), "not ptr");
  EXPECT_EQ(db_->GetJson("k", none).error().text(), "not ptr");
  packet::Subscription s;
  EXPECT_EQ(db_->GetObject("k", &s).error(), ErrMsgpackDecode);
}

// Each call gets the over-long string as key, value or range end; Fail wraps errors from calls
// that return a value so every row is a Status.
TEST_F(KvdbTest, LengthLimitsRefuseOverLongInput) {
  const std::string& big = OverLong();
  // The first item is valid, so a store that wrote item by item before checking lengths would
  // leave "ok" behind; Keys() being empty below rules that out.
  const std::vector<BatItem> batch = {{"put", "ok", "1", 0}, {"put", "k", big, 0}};
  const struct {
    std::string name;
    Status got;
  } cases[] = {
      {"put key", db_->Put(big, "v", 0)},
      {"put value", db_->Put("k", big, 0)},
      {"get", Fail(db_->Get(big).error())},
      {"del", db_->Del(big)},
      {"key start", Fail(db_->KeyStart(big).error())},
      {"key range", Fail(db_->KeyRange("a", big).error())},
      {"put mix value", db_->PutMix("n", "k", big, 0)},
      {"put chan value", db_->PutChan("n", big, 0)},
      {"set ttl", db_->SetTTL(big, 1)},
      {"batch", db_->BatPutOrDel(batch)},
      {"batch mix", db_->BatPutOrDelMix("n", batch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().text(), "out of len");
  }
  // Existence checks answer false instead of failing, and a refused batch
  // wrote nothing (not even its valid first item).
  EXPECT_FALSE(db_->Exists(big));
  EXPECT_FALSE(db_->ExistsMix("n", big));
  EXPECT_TRUE(Keys().empty());
}

// After Close, a second Close and every data call report ErrClosed, while Exists and AllByKV
// answer false and empty instead.
TEST_F(KvdbTest, ClosedDatabaseAnswersClosed) {
  ASSERT_TRUE(db_->Put("k", "v", 0));
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(db_->Close().error(), ErrClosed);
  EXPECT_EQ(db_->Put("k", "v", 0).error(), ErrClosed);
  EXPECT_EQ(db_->Get("k").error(), ErrClosed);
  EXPECT_EQ(db_->Del("k").error(), ErrClosed);
  EXPECT_EQ(db_->KeyStart("k").error(), ErrClosed);
  EXPECT_EQ(db_->Iter().error(), ErrClosed);
  EXPECT_FALSE(db_->Exists("k"));
  EXPECT_TRUE(db_->AllByKV().empty());
  EXPECT_EQ(ErrClosed.text(), "leveldb: closed");
}

// The store is reopened with ttl so that a record with a 60 second expiry exists when Drop deletes
// the whole directory.
TEST_F(KvdbTest, DropRemovesTheDirectory) {
  Open(false, true);
  ASSERT_TRUE(db_->Put("k", "v", 60));
  db_->Drop();
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("db")));
}

// Seven keys in byte order, each stored with "v" plus its key, so a value can be checked from its
// key.
TEST_F(KvdbTest, ScansSelectByPrefixRangeAndExpression) {
  for (const char* k : {"a", "a1", "a2", "ab", "b", "b10", "c"}) {
    ASSERT_TRUE(db_->Put(k, std::string("v") + k, 0));
  }
  auto keysOf = [](const std::vector<KvItem>& items) {
    std::vector<std::string> keys;
    for (const auto& i : items) keys.push_back(i.Key);
    return keys;
  };
  using V = std::vector<std::string>;
  // KeyStart matches by byte prefix, so "ab" is included with "a", "a1" and "a2".
  EXPECT_EQ(keysOf(*db_->KeyStart("a")), (V{"a", "a1", "a2", "ab"}));
  EXPECT_EQ(db_->KeyStart("a")->at(1), (KvItem{"a1", "va1"}));
  EXPECT_EQ(db_->KeyStartKeys("b"), (V{"b", "b10"}));
  EXPECT_TRUE(db_->KeyStartKeys("d").empty());
  // Both ends included; stops at the first key above max.
  EXPECT_EQ(keysOf(*db_->KeyRange("a1", "b")), (V{"a1", "a2", "ab", "b"}));
  // "a" sorts below "a0" and "ab" above "a9" because 'b' > '9', so only a1 and a2 fall in the
  // range.
  EXPECT_EQ(keysOf(*db_->KeyRange("a0", "a9")), (V{"a1", "a2"}));
  EXPECT_TRUE(db_->KeyRange("c1", "z")->empty());
  // Unanchored match with Perl classes.
  EXPECT_EQ(*db_->RegexpKeys(R"(\d)"), (V{"a1", "a2", "b10"}));
  EXPECT_EQ(*db_->RegexpKeys("^b"), (V{"b", "b10"}));
  EXPECT_EQ(keysOf(*db_->RegexpByKV("0$")), (V{"b10"}));
  EXPECT_EQ(db_->RegexpByKV("0$")->front().Value, "vb10");
  auto first = db_->GetFirst();
  auto last = db_->GetLast();
  EXPECT_EQ(*first, (KvItem{"a", "va"}));
  EXPECT_EQ(*last, (KvItem{"c", "vc"}));
  EXPECT_EQ(*db_->GetLastKey(), "c");
  // KeyStartDels removes every key with the prefix, leaving the b and c keys.
  ASSERT_TRUE(db_->KeyStartDels("a"));
  EXPECT_EQ(Keys(), (V{"b", "b10", "c"}));
}

// Keys "p\xff1", "p\xff2" and "p\xff\xff" share the prefix "p\xff"; "a" and "q" lie just outside
// it on either side.
TEST_F(KvdbTest, IteratorsStayWithinTheirPrefix) {
  for (const char* k : {"a",
                        "p\xff"
                        "1",
                        "p\xff"
                        "2",
                        "p\xff\xff", "q"}) {
    ASSERT_TRUE(db_->Put(k, "v", 0));
  }
  // The iterator is bounded to keys starting with "p\xff", so First, Last and Seek never leave
  // that range.
  auto it = db_->IterStartWith("p\xff");
  ASSERT_TRUE(it);
  std::vector<std::string> seen;
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) seen.emplace_back((*it)->Key());
  EXPECT_EQ(seen, (std::vector<std::string>{"p\xff"
                                            "1",
                                            "p\xff"
                                            "2",
                                            "p\xff\xff"}));
  ASSERT_TRUE((*it)->Last());
  EXPECT_EQ((*it)->Key(), "p\xff\xff");
  // Seeking to a key below the prefix lands on the first key inside it instead of on "a".
  ASSERT_TRUE((*it)->Seek("a"));
  EXPECT_EQ((*it)->Key(),
            "p\xff"
            "1");
  // Seeking past the last key in the prefix finds nothing rather than returning "q".
  EXPECT_FALSE((*it)->Seek("p\xff\xff\xff"));
  // The prefix iterator is released explicitly through IterRelease before the unbounded one is
  // opened.
  Kvdb::IterRelease(*it);
  auto all = db_->Iter();
  ASSERT_TRUE(all && (*all)->Last());
  EXPECT_EQ((*all)->Key(), "q");
  EXPECT_TRUE((*all)->Error());
}

// "dev1" is a byte prefix of "dev10". A scan for dev1 must cover only "dev1\xff", and the
// separator keeps the two names apart.
TEST_F(KvdbTest, MixNamesThatPrefixOneAnotherStaySeparate) {
  ASSERT_TRUE(db_->PutMix("dev1", "a", "1a", 0));
  ASSERT_TRUE(db_->PutMix("dev1", "b", "1b", 0));
  ASSERT_TRUE(db_->PutMix("dev10", "a", "10a", 0));
  ASSERT_TRUE(db_->PutMix("dev", "x", "x", 0));
  auto all1 = db_->AllByKVMix("dev1");
  ASSERT_EQ(all1.size(), 2u);
  EXPECT_EQ(all1[0], (KvItem{"dev1\xff"
                             "a",
                             "1a"}));
  EXPECT_EQ(all1[1], (KvItem{"dev1\xff"
                             "b",
                             "1b"}));
  EXPECT_EQ(db_->AllByKVMix("dev10").size(), 1u);
  EXPECT_TRUE(db_->ExistsMix("dev10", "a"));
  EXPECT_FALSE(db_->ExistsMix("dev1", "c"));
  // DelMix removes every key under one name only; dev10 and dev keep their records.
  ASSERT_TRUE(db_->DelMix("dev1"));
  EXPECT_TRUE(db_->AllByKVMix("dev1").empty());
  EXPECT_EQ(db_->GetMix("dev10", "a").value_or("?"), "10a");
  EXPECT_EQ(db_->GetMix("dev", "x").value_or("?"), "x");
  // DelColMix removes a single name/key pair; a later GetMix on it gives ErrNotFound.
  ASSERT_TRUE(db_->DelColMix("dev10", "a"));
  EXPECT_EQ(db_->GetMix("dev10", "a").error(), ErrNotFound);
}

TEST_F(KvdbTest, AllByMixKeysListsNameAndKeyInKeyOrder) {
  ASSERT_TRUE(db_->PutMix("c1", "x", "", 0));
  ASSERT_TRUE(db_->PutMix("c1", "a/b", "", 0));
  using M = std::map<std::string, std::string>;
  // Each record yields a one-entry map from name to key, in stored key order, so "a/b" comes
  // before "x".
  EXPECT_EQ(db_->AllByMixKeys(), (std::vector<M>{{{"c1", "a/b"}}, {{"c1", "x"}}}));
}

TEST_F(KvdbTest, ObjectScansSkipRecordsThatDoNotDecode) {
  ASSERT_TRUE(db_->PutObjectMix("c", "a", packet::Subscription{"a", 1}, 0));
  // A record that fails to decode is skipped by every object scan below instead of ending the
  // scan.
  ASSERT_TRUE(db_->PutMix("c", "b", "\xc1", 0));  // not MessagePack
  ASSERT_TRUE(db_->PutObjectMix("c", "c", packet::Subscription{"c", 2}, 0));
  auto subs = db_->AllByObjectMix<packet::Subscription>("c");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].Key,
            "c\xff"
            "a");
  EXPECT_EQ(subs[0].Object, (packet::Subscription{"a", 1}));
  EXPECT_EQ(subs[1].Object, (packet::Subscription{"c", 2}));
  EXPECT_EQ(db_->AllByObject<packet::Subscription>().size(), 2u);
  EXPECT_EQ(db_->KeyStartByObject<packet::Subscription>("c\xff")->size(), 2u);
  EXPECT_EQ(db_->KeyRangeByObject<packet::Subscription>("c\xff"
                                                        "b",
                                                        "c\xff"
                                                        "c")
                ->size(),
            1u);
  EXPECT_EQ(db_->RegexpByObject<packet::Subscription>("a$")->size(), 1u);
  packet::Subscription s;
  ASSERT_TRUE(db_->GetObjectMix("c", "c", &s));
  EXPECT_EQ(s.Topic, "c");
  // GetObjectLast and GetObjectFirst return the key and decode the record into s, so s.Topic
  // changes from "c" to "a".
  EXPECT_EQ(*db_->GetObjectLast(&s),
            "c\xff"
            "c");
  EXPECT_EQ(*db_->GetObjectFirst(&s),
            "c\xff"
            "a");
  EXPECT_EQ(s.Topic, "a");
}

TEST_F(KvdbTest, JsonValuesRoundTrip) {
  ASSERT_TRUE(db_->PutJson("j1", packet::Subscription{"x/y", 1}, 0));
  ASSERT_TRUE(db_->PutJson("j2", packet::Subscription{"z", 2}, 0));
  // The stored JSON uses the field names Topic and QOS, in that order.
  EXPECT_EQ(*db_->Get("j1"), R"({"Topic":"x/y","QOS":1})");
  packet::Subscription s;
  ASSERT_TRUE(db_->GetJson("j2", &s));
  EXPECT_EQ(s, (packet::Subscription{"z", 2}));
  // GetJsonFirst returns the first key and decodes its record into s.
  EXPECT_EQ(*db_->GetJsonFirst(&s), "j1");
  EXPECT_EQ(s.Topic, "x/y");
  EXPECT_EQ(db_->AllByJson<packet::Subscription>().size(), 2u);
}

// A record whose key part holds 0xFF is stored first. Every call that takes a name must then
// refuse "a\xffb" with ErrBadName, or answer false or empty, rather than build a key that could
// reach it.
TEST_F(KvdbTest, NamesHoldingTheSeparatorAreRefused) {
  // The record (a, "b\xffc") must not be reachable through the name "a\xffb".
  ASSERT_TRUE(db_->PutMix("a",
                          "b\xff"
                          "c",
                          "victim", 0));
  const std::string bad =
      "a\xff"
      "b";
  EXPECT_EQ(db_->PutMix(bad, "c", "x", 0).error().text(), "name contains byte 0xff");
  EXPECT_EQ(db_->GetMix(bad, "c").error(), ErrBadName);
  EXPECT_FALSE(db_->ExistsMix(bad, "c"));
  EXPECT_EQ(db_->DelColMix(bad, "c").error(), ErrBadName);
  EXPECT_EQ(db_->DelMix(bad).error(), ErrBadName);
  EXPECT_EQ(db_->BatPutOrDelMix(bad, std::vector<BatItem>{{"del", "c", "", 0}}).error(),
            ErrBadName);
  EXPECT_TRUE(db_->AllByKVMix(bad).empty());
  EXPECT_EQ(db_->PutChan(bad, "x", 0).error(), ErrBadName);
  EXPECT_EQ(db_->Clear(bad).error(), ErrBadName);
  EXPECT_EQ(db_->RegexpByObjectChan<packet::Subscription>(bad, ".").error(), ErrBadName);
  packet::Subscription s;
  EXPECT_EQ(db_->GetObjectMix(bad, "c", &s).error(), ErrBadName);
  // A key part holding 0xFF stays under its own name.
  EXPECT_EQ(db_->GetMix("a",
                        "b\xff"
                        "c")
                .value_or("?"),
            "victim");
  // Splitting at the first 0xFF keeps "a" as the name and "b\xffc" as the key.
  EXPECT_EQ(db_->AllByMixKeys().front().at("a"),
            "b\xff"
            "c");
}

// Items apply in list order. The second put of "a" replaces "1", the delete removes "old", and the
// unknown op "skip" writes nothing, so only a and b remain.
TEST_F(KvdbTest, BatchAppliesPutsAndDeletesInOrder) {
  ASSERT_TRUE(db_->Put("old", "1", 0));
  const std::vector<BatItem> items = {
      {"put", "a", "1", 0},  {"del", "old", "", 0},    {"put", "b", "2", 0},
      {"skip", "c", "3", 0}, {"put", "a", "again", 0},
  };
  ASSERT_TRUE(db_->BatPutOrDel(items));
  EXPECT_EQ(db_->AllByKV(), (std::vector<KvItem>{{"a", "again"}, {"b", "2"}}));
  // BatPutOrDelMix prefixes each item key with its name and the separator, so "k" lands where
  // GetMix("n", "k") reads.
  ASSERT_TRUE(db_->BatPutOrDelMix("n", std::vector<BatItem>{{"put", "k", "v", 0}}));
  EXPECT_EQ(db_->GetMix("n", "k").value_or("?"), "v");
}

// A transaction reads its own puts and deletes, but the store sees none of them until Commit
// applies all of them together.
TEST_F(KvdbTest, TransactionCommitsAtomically) {
  ASSERT_TRUE(db_->Put("a", "1", 0));
  auto txn = db_->OpenTransaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE((*txn)->Put("b", "2"));
  ASSERT_TRUE((*txn)->Delete("a"));
  EXPECT_EQ((*txn)->Get("b").value_or("?"), "2");
  EXPECT_EQ((*txn)->Get("a").error(), ErrNotFound);
  EXPECT_EQ(db_->Get("a").value_or("?"), "1");  // not visible before Commit
  EXPECT_FALSE(db_->Exists("b"));
  ASSERT_TRUE((*txn)->Commit());
  EXPECT_EQ(db_->AllByKV(), (std::vector<KvItem>{{"b", "2"}}));
  // After Commit the transaction is closed and refuses further writes.
  EXPECT_EQ((*txn)->Put("c", "3").error(), ErrClosed);
  auto dropped = db_->OpenTransaction();
  // Writes made before Discard never reach the store.
  ASSERT_TRUE((*dropped)->Put("c", "3"));
  (*dropped)->Discard();
  EXPECT_FALSE(db_->Exists("c"));
}

// Same fixture with channel mode on and ttl off.
class ChanTest : public KvdbTest {
 protected:
  void SetUp() override { Open(true, false); }
};

// getmtinfo returns (record count, highest id issued). Three puts give ids 1 to 3 and (3,3).
// Deleting ids 3 and 1 lowers only the count, to (1,3), so the next put gets id 4.
TEST_F(ChanTest, IdsGrowFromOneAndRestartWhenEmptied) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->PutChan("q", "v" + std::to_string(i), 0));
  EXPECT_EQ(Keys(), (std::vector<std::string>{idToKey("q", 1), idToKey("q", 2), idToKey("q", 3)}));
  EXPECT_EQ(db_->getmtinfo("q"), std::make_pair(std::int64_t{3}, std::int64_t{3}));
  ASSERT_TRUE(db_->Del(idToKey("q", 3)));
  ASSERT_TRUE(db_->Del(idToKey("q", 1)));
  EXPECT_EQ(db_->getmtinfo("q"), std::make_pair(std::int64_t{1}, std::int64_t{3}));
  // Deleting a key that is not there does not count.
  ASSERT_TRUE(db_->Del(idToKey("q", 1)));
  EXPECT_EQ(db_->getmtinfo("q"), std::make_pair(std::int64_t{1}, std::int64_t{3}));
  ASSERT_TRUE(db_->PutChan("q", "v3", 0));
  // substr(2) drops "q" and the separator, leaving the 8 id bytes as the key part for GetMix.
  EXPECT_EQ(db_->GetMix("q", std::string_view(idToKey("q", 4)).substr(2)).value_or("?"), "v3");
  ASSERT_TRUE(db_->Del(idToKey("q", 2)));
  ASSERT_TRUE(db_->Del(idToKey("q", 4)));
  // Once the count reaches zero both counters reset, so the next put gets id 1 again.
  EXPECT_EQ(db_->getmtinfo("q"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  ASSERT_TRUE(db_->PutChan("q", "again", 0));
  EXPECT_EQ(Keys(), (std::vector<std::string>{idToKey("q", 1)}));
}

// 300 puts to dev1 and 2 to dev10, then id 1 is deleted. After the reopen the counters must be
// rebuilt from the stored keys: (299,300) for dev1 and (2,2) for dev10.
TEST_F(ChanTest, CountersAreRebuiltAtOpen) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db_->PutChan("dev1", "x", 0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db_->PutChan("dev10", "y", 0));
  ASSERT_TRUE(db_->Del(idToKey("dev1", 1)));
  ASSERT_TRUE(db_->Close());
  Open(true, false);
  // Ids 255 and 256 (0xFF in the id bytes) count under their own channel.
  EXPECT_EQ(db_->getmtinfo("dev1"), std::make_pair(std::int64_t{299}, std::int64_t{300}));
  EXPECT_EQ(db_->getmtinfo("dev10"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  // The rebuilt highest id is 300, so the next put lands on id 301.
  ASSERT_TRUE(db_->PutChan("dev1", "z", 0));
  EXPECT_EQ(db_->Get(idToKey("dev1", 301)).value_or("?"), "z");
  EXPECT_EQ(db_->AllByKVChan("dev10").size(), 2u);
  // Clear empties dev10 only; dev1 still holds its 300 records.
  ASSERT_TRUE(db_->Clear("dev10"));
  EXPECT_TRUE(db_->AllByKVChan("dev10").empty());
  EXPECT_EQ(db_->AllByKVChan("dev1").size(), 300u);
}

// Starting from ids 1 and 2 with (2,2), the new id 5 raises both counters to (3,5). The overwrite
// of id 1 and the delete of the absent id 9 change nothing, and deleting id 2 brings the count
// back to 2, giving (2,5).
TEST_F(ChanTest, BatchKeepsCountersInStepWithRecords) {
  ASSERT_TRUE(db_->PutChan("c", "1", 0));
  ASSERT_TRUE(db_->PutChan("c", "2", 0));
  const std::vector<BatItem> items = {
      {"put", idToKey("c", 5), "5", 0},   // new record, above the highest id
      {"put", idToKey("c", 1), "1b", 0},  // overwrite: not a new record
      {"del", idToKey("c", 2), "", 0},
      {"del", idToKey("c", 9), "", 0},  // nothing there
  };
  ASSERT_TRUE(db_->BatPutOrDelChan("c", items));
  EXPECT_EQ(db_->getmtinfo("c"), std::make_pair(std::int64_t{2}, std::int64_t{5}));
  // The next id does not land on the record the batch wrote.
  ASSERT_TRUE(db_->PutChan("c", "6", 0));
  EXPECT_EQ(db_->Get(idToKey("c", 5)).value_or("?"), "5");
  EXPECT_EQ(db_->Get(idToKey("c", 6)).value_or("?"), "6");
  // The pattern matches the last id byte of record 5's key, but its stored value "5" is not a
  // MessagePack string, so the object scan returns an empty list.
  auto objs = db_->RegexpByObjectChan<std::string>("c", "\\x{5}$");
  ASSERT_TRUE(objs);
  EXPECT_TRUE(objs->empty());  // raw values are not MessagePack strings
  // This takes id 7, so the pattern ending in byte 07 finds exactly this decodable record.
  ASSERT_TRUE(db_->PutObjectChan("c", std::string("obj"), 0));
  auto decoded = db_->AllByObjectChan<std::string>("c");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].Object, "obj");
  EXPECT_EQ(db_->RegexpByObjectChan<std::string>("c", "\\x{07}$")->size(), 1u);
}

// Writers put and delete in their own key ranges while readers read; the
// result must equal a model of each writer's last operations, and channel
// ids issued concurrently must never collide.
TEST_F(ChanTest, ConcurrentWritersMatchTheModel) {
  // 4 writers times 300 ops give 1200 channel puts, the count checked at the end.
  constexpr int kWriters = 4;
  constexpr int kOps = 300;
  // Each writer updates only its own model, so the models need no locking and are merged after
  // join.
  std::vector<std::map<std::string, std::string>> models(kWriters);
  std::atomic<bool> done{false};
  std::atomic<int> read_errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto& model = models[w];
      for (int i = 0; i < kOps; ++i) {
        // i % 37 makes keys repeat, so later puts overwrite earlier ones and every fifth op
        // deletes a key that may exist.
        const std::string key = "w" + std::to_string(w) + "/" + std::to_string(i % 37);
        if (i % 5 == 4) {
          ASSERT_TRUE(db_->DelColMix("m", key));
          model.erase(key);
        } else {
          const std::string value = std::to_string(i);
          ASSERT_TRUE(db_->PutMix("m", key, value, 0));
          model[key] = value;
        }
        ASSERT_TRUE(db_->PutChan("shared", std::to_string(w) + ":" + std::to_string(i), 0));
      }
    });
  }
  // Every value written is a non-empty decimal string, so an empty value seen mid-write counts as
  // a read error.
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& item : db_->AllByKVMix("m")) {
        if (item.Value.empty()) read_errors.fetch_add(1);
      }
    }
  });
  // All writers must finish before done is set, so the reader keeps running through the last
  // write.
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(read_errors.load(), 0);

  std::map<std::string, std::string> want;
  for (const auto& m : models) {
    // The store holds mix keys as "m", 0xFF, key, so model keys get the same prefix before
    // comparing.
    for (const auto& [k, v] : m) want["m\xff" + k] = v;
  }
  std::map<std::string, std::string> got;
  for (auto& item : db_->AllByKVMix("m")) got[item.Key] = item.Value;
  EXPECT_EQ(got, want);

  auto chan = db_->AllByKVChan("shared");
  ASSERT_EQ(chan.size(), static_cast<std::size_t>(kWriters * kOps));
  std::set<std::string> values;
  // The 1200 ids must run 1..1200 in key order with no gap or repeat, and every value w:i must be
  // distinct.
  for (std::size_t i = 0; i < chan.size(); ++i) {
    EXPECT_EQ(keyToID(chan[i].Key), i + 1);
    values.insert(chan[i].Value);
  }
  EXPECT_EQ(values.size(), chan.size());
  EXPECT_EQ(db_->getmtinfo("shared"),
            std::make_pair(std::int64_t{kWriters * kOps}, std::int64_t{kWriters * kOps}));
}

}  // namespace
}  // namespace brontel::korvo
