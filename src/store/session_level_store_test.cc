/*
 * Checks the session-level store against its on-disk layout and its behaviour across restarts.
 * Records are written through the store, then read back either raw from its databases and queues
 * under dir_, or through the store after Reopen or Open. Reopening separates state that persists
 * (subscriptions, wills, ids, offline and topic queues, retained messages) from per-run stores
 * (deny list, connected-client filters), which come back empty. Further tests cover error texts,
 * the 0xFF key separator, unreadable records and expiry.
 */
#include "store/session_level_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvo/chanqueue.h"
#include "korvo/kvdb.h"
#include "store/internal/testing.h"
#include "testutil/eventually.h"
#include "testutil/hex.h"

namespace brontel::store {
namespace {

using namespace std::string_literals;
using packet::Message;
using packet::Subscription;
using testutil::Eventually;
using testutil::Hex;

// Builds a Message from owned strings; qos and retain default to 0 and false, as in most of the
// cases below.
Message Msg(std::string topic, std::string payload, packet::QOS qos = 0, bool retain = false) {
  return Message{std::move(topic), Bytes(std::move(payload)), qos, retain};
}

class SessionLevelStoreTest : public internal::LevelStoreTest<SessionLevelStore> {
 protected:
  // Gives the generic fixture the session-level store; it only forwards to NewSessionLevelStore.
  [[nodiscard]] Result<std::unique_ptr<SessionLevelStore>> OpenStore(
      std::string_view dir) override {
    return NewSessionLevelStore(dir);
  }
};

// The stored bytes of Message and Subscription records, and of the packet
// identifier record, as the other tools reading these files expect them.
TEST_F(SessionLevelStoreTest, RecordsAreStoredByteForByte) {
  // Each will is paired with the exact bytes expected under its client key; Hex is compared so a
  // mismatch prints readable bytes.
  const struct {
    std::string client;
    Message msg;
    std::string want;
  } wills[] = {
      {"c1", Msg("a", "x", 1, false),
       "\x84\xA5Topic\xA1"
       "a\xA7Payload\xC4\x01x\xA3QOS\x01\xA6Retain\xC2"s},
      {"c2", Msg("t/u", "", 2, true),
       "\x84\xA5Topic\xA3t/u\xA7Payload\xC0\xA3QOS\x02\xA6Retain\xC3"s},
      {"c3", Msg(std::string(32, 'z'), std::string(256, 'p'), 0, false),
       "\x84\xA5Topic\xD9\x20"s + std::string(32, 'z') + "\xA7Payload\xC5\x01\x00"s +
           std::string(256, 'p') + "\xA3QOS\x00\xA6Retain\xC2"s},
  };
  for (const auto& w : wills) {
    ASSERT_TRUE(s_->AddWill(w.client, w.msg, 0).has_value());
  }
  // One record of each other kind is written for c1, so every database below has something to read
  // raw.
  ASSERT_TRUE(s_->AddSubscriptionStore("c1", "a/b", Subscription{"a/b", 1}, 0).has_value());
  ASSERT_TRUE(s_->AddId("c1", 300, 0).has_value());
  ASSERT_TRUE(s_->AddOfflineQueue("c1", Msg("a", "x", 1, false)).has_value());

  // The will database is opened raw, so the bytes checked are the stored ones and not a decoded
  // value.
  auto will_db = CloseAndOpenRaw("/willstores");
  ASSERT_NE(will_db, nullptr);
  for (const auto& w : wills) {
    SCOPED_TRACE(w.client);
    auto got = will_db->Get(w.client);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Hex(*got), Hex(w.want));
  }
  ASSERT_TRUE(will_db->Close().has_value());

  // A subscription key is the client id, the 0xFF separator, then the filter.
  auto sub_db = korvo::OpenKvdb(dir_ + "/subscriptionstores", false, true, 18);
  ASSERT_TRUE(sub_db.has_value());
  auto sub = (*sub_db)->Get(
      "c1\xff"
      "a/b"s);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(Hex(*sub), Hex("\x82\xA5Topic\xA3"
                           "a/b\xA3QOS\x01"s));
  ASSERT_TRUE((*sub_db)->Close().has_value());

  auto ids_db = korvo::OpenKvdb(dir_ + "/idstores", false, true, 18);
  ASSERT_TRUE(ids_db.has_value());
  // Packet id 300 is stored as a two-byte record.
  EXPECT_EQ((*ids_db)->Get("c1"), "\x01\x2C"s);
  ASSERT_TRUE((*ids_db)->Close().has_value());

  auto q = korvo::OpenChanQueue(dir_ + "/offlinequeues", 24);
  ASSERT_TRUE(q.has_value());
  auto item = (*q)->Peek("c1");
  ASSERT_TRUE(item.has_value());
  // The element key is the client name, the 0xFF separator, then an eight-byte position.
  EXPECT_EQ(item->Key, "c1\xff\x00\x00\x00\x00\x00\x00\x00\x01"s);
  // The queued message equals wills[0].msg, so its stored value must be the same bytes.
  EXPECT_EQ(Hex(item->Value), Hex(wills[0].want));
}

// Fills every kind of record for two clients whose names share a prefix ("dev1" and "dev10"), then
// checks after Reopen which ones are still there.
TEST_F(SessionLevelStoreTest, StateSurvivesRestartExceptPerRunStores) {
  ASSERT_TRUE(s_->AddSubscriptionStore("dev1", "a/#", Subscription{"a/#", 2}, 0).has_value());
  ASSERT_TRUE(s_->AddSubscriptionStore("dev1", "b", Subscription{"b", 0}, 0).has_value());
  ASSERT_TRUE(s_->AddSubscriptionStore("dev10", "c", Subscription{"c", 1}, 0).has_value());
  ASSERT_TRUE(s_->AddWill("dev1", Msg("will/1", "bye", 1), 0).has_value());
  ASSERT_TRUE(s_->AddWill("dev10", Msg("will/10", ""), 0).has_value());
  ASSERT_TRUE(s_->AddId("dev1", 300, 0).has_value());
  ASSERT_TRUE(s_->AddId("dev10", 7, 0).has_value());
  ASSERT_TRUE(s_->AddOfflineQueue("dev1", Msg("q", "1")).has_value());
  ASSERT_TRUE(s_->AddOfflineQueue("dev10", Msg("q", "10a")).has_value());
  ASSERT_TRUE(s_->AddOfflineQueue("dev10", Msg("q", "10b")).has_value());
  // Deny and connected-client filter records are written and confirmed present before the restart,
  // so their absence afterwards shows the reset.
  ASSERT_TRUE(s_->AddDenyStore("dev1", "2024 too fast", 0).has_value());
  ASSERT_TRUE(s_->AddSubscriptionClientMix("dev1", "a/#").has_value());
  ASSERT_TRUE(s_->AddSubscriptionClientMix("dev10", "c").has_value());
  ASSERT_TRUE(s_->DenyStoreExists("dev1"));
  ASSERT_EQ(s_->GetSubscriptionClientCount(), 2);

  // The retained topics include a $SYS topic, an empty level, a trailing slash and an empty
  // payload; each must survive the round trip unchanged.
  RetainedTree tree;
  const Message retained[] = {Msg("a/b", "r1", 1, true), Msg("a", "r2", 0, true),
                              Msg("$SYS/x", "r3", 2, true), Msg("a//b/", "", 0, true)};
  for (const Message& m : retained) {
    tree.Set(m.Topic, m);
  }
  ASSERT_TRUE(s_->AddRetained(tree, 0).has_value());

  // Closes and reopens the store on the same directory.
  Reopen();

  EXPECT_EQ(s_->GetSubscriptionStoreAllByObjectMix("dev1"),
            (std::vector<Subscription>{{"a/#", 2}, {"b", 0}}));
  EXPECT_EQ(s_->GetSubscriptionStoreAllByObjectMix("dev10"), (std::vector<Subscription>{{"c", 1}}));
  // Keys compare bytewise: "dev10\xffc" against "dev1\xffa/#" differs at the fifth byte, '0'
  // against 0xFF, so dev10's record sorts before both of dev1's.
  EXPECT_EQ(s_->GetSubscriptionStoreAllByMixKeys(),
            (std::vector<std::pair<std::string, std::string>>{
                {"dev10", "c"}, {"dev1", "a/#"}, {"dev1", "b"}}));  // bytewise: '0' < 0xFF
  EXPECT_EQ(s_->GetWill("dev1"), Msg("will/1", "bye", 1));
  EXPECT_EQ(s_->GetWill("dev10"), Msg("will/10", ""));
  EXPECT_EQ(s_->GetId("dev1"), 300);
  EXPECT_EQ(s_->GetId("dev10"), 7);
  EXPECT_EQ(s_->OfflineQueuesPeek("dev1"), Msg("q", "1"));
  EXPECT_EQ(s_->OfflineQueuesPeek("dev10"), Msg("q", "10a"));
  // Dequeuing from dev10 after the restart shows that the queue's order survived it as well.
  ASSERT_TRUE(s_->OfflineDeQueues("dev10").has_value());
  EXPECT_EQ(s_->OfflineQueuesPeek("dev10"), Msg("q", "10b"));

  auto got = s_->GetRetained();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Count(), std::size(retained));
  for (const Message& m : retained) {
    SCOPED_TRACE(m.Topic);
    EXPECT_EQ(got->Get(m.Topic), std::vector<Message>{m});
  }
  EXPECT_EQ(got->Match("a/b").size(), 1u);  // a working tree: "/" still separates

  // The deny list and connected-client filters are per run, so the records written before Reopen
  // are gone.
  EXPECT_FALSE(s_->DenyStoreExists("dev1"));
  EXPECT_EQ(s_->GetSubscriptionClientCount(), 0);
  EXPECT_FALSE(s_->GetSubscriptionClientExistsMix("dev1", "a/#"));
  EXPECT_TRUE(s_->GetSubscriptionClientAllByKVMix("dev10").empty());
}

// Queue positions are rebuilt from the stored elements at open.
TEST_F(SessionLevelStoreTest, QueuePositionsRebuiltAtOpen) {
  // t/mid is left half consumed: 12 enqueued and 6 dequeued, so 6 remain and "7" is next.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(s_->TopicEnqueueObject(Msg("t/mid", std::to_string(i))).has_value());
  }
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(s_->TopicDequeueObject("t/mid"), Msg("t/mid", std::to_string(i)));
  }
  // 300 elements take positions past 255, so order must hold where a position no longer fits one
  // byte.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(s_->TopicEnqueueObject(Msg("t/long", std::to_string(i))).has_value());
  }
  // A queue emptied before the restart checks that no empty channel is recreated at open.
  ASSERT_TRUE(s_->TopicEnqueueObject(Msg("t/emptied", "x")).has_value());
  ASSERT_TRUE(s_->TopicDequeueObject("t/emptied").has_value());

  Reopen();

  EXPECT_EQ(s_->GetTopicQueueLength("t/mid"), 6);
  EXPECT_EQ(s_->TopicDequeueObject("t/mid"), Msg("t/mid", "7"));
  EXPECT_EQ(s_->GetTopicQueueLength("t/long"), 300);
  for (int i = 1; i <= 300; ++i) {  // 255 and 256 come out in their places
    ASSERT_EQ(s_->TopicDequeueObject("t/long"), Msg("t/long", std::to_string(i)));
  }
  // The emptied queue no longer exists after reopening, so asking for its length fails with
  // korvo::ErrChanNotExist.
  EXPECT_EQ(s_->GetTopicQueueLength("t/emptied").error(), korvo::ErrChanNotExist);
  auto chans = s_->GetTopicQueueChans();
  ASSERT_TRUE(chans.has_value());
  std::sort(chans->begin(), chans->end());
  // Only the two queues with elements are listed; the list is sorted because its order is not
  // fixed.
  EXPECT_EQ(*chans, (std::vector<std::string>{"t/long", "t/mid"}));
}

TEST_F(SessionLevelStoreTest, OfflineQueueErrorsAcrossRestart) {
  // A client that never queued anything has no queue at all.
  EXPECT_EQ(s_->OfflineQueuesPeek("c").error().text(), "ch not ext");
  ASSERT_TRUE(s_->AddOfflineQueue("c", Msg("t", "1")).has_value());
  ASSERT_TRUE(s_->OfflineDeQueues("c").has_value());
  // After its only message is removed the queue exists but is empty, and peek and dequeue report
  // "queue is empty".
  EXPECT_EQ(s_->OfflineQueuesPeek("c").error().text(), "queue is empty");
  EXPECT_EQ(s_->OfflineDeQueues("c").error().text(), "queue is empty");
  Reopen();
  // The emptied queue does not survive the restart, so the error goes back to "ch not ext".
  EXPECT_EQ(s_->OfflineQueuesPeek("c").error().text(), "ch not ext");
}

TEST_F(SessionLevelStoreTest, CleanSessionKeepsDenyAndSubscriptionClientRecords) {
  ASSERT_TRUE(s_->AddSubscriptionStore("c", "a", Subscription{"a", 1}, 0).has_value());
  ASSERT_TRUE(s_->AddSubscriptionStore("c1", "a", Subscription{"a", 1}, 0).has_value());
  ASSERT_TRUE(s_->AddId("c", 9, 0).has_value());
  ASSERT_TRUE(s_->AddWill("c", Msg("w", "x"), 0).has_value());
  ASSERT_TRUE(s_->AddOfflineQueue("c", Msg("q", "x")).has_value());
  ASSERT_TRUE(s_->AddDenyStore("c", "why", 0).has_value());
  ASSERT_TRUE(s_->AddSubscriptionClientMix("c", "a").has_value());

  // CleanSession returns nothing; its effect is read back through the getters below.
  s_->CleanSession("c");

  EXPECT_TRUE(s_->GetSubscriptionStoreAllByObjectMix("c").empty());
  // Only client c is cleaned; c1's subscription under the same filter is untouched.
  EXPECT_EQ(s_->GetSubscriptionStoreAllByObjectMix("c1").size(), 1u);
  EXPECT_EQ(s_->GetId("c").error(), korvo::ErrNotFound);
  EXPECT_EQ(s_->GetWill("c").error(), korvo::ErrNotFound);
  // The offline queue is emptied but still exists, so the error is korvo::ErrEmpty and not
  // chan-not-exist.
  EXPECT_EQ(s_->OfflineQueuesPeek("c").error(), korvo::ErrEmpty);
  // CleanSession leaves the deny list and the connected-client filters in place.
  EXPECT_TRUE(s_->DenyStoreExists("c"));
  EXPECT_TRUE(s_->GetSubscriptionClientExistsMix("c", "a"));
}

TEST_F(SessionLevelStoreTest, SubscriptionRecordsReplaceAndDelete) {
  ASSERT_TRUE(s_->AddSubscriptionStore("c", "a/b", Subscription{"a/b", 0}, 0).has_value());
  // A second write under the same (client, filter) key replaces the first, so only QoS 2 is left.
  ASSERT_TRUE(s_->AddSubscriptionStore("c", "a/b", Subscription{"a/b", 2}, 0).has_value());
  EXPECT_EQ(s_->GetSubscriptionStoreAllByObjectMix("c"), (std::vector<Subscription>{{"a/b", 2}}));

  for (const char* f : {"x", "a/b", "a"}) {
    ASSERT_TRUE(s_->AddSubscriptionClientMix("dev1", f).has_value());
  }
  ASSERT_TRUE(s_->AddSubscriptionClientMix("dev10", "z").has_value());
  // Filters come back in filter order, not insertion order.
  EXPECT_EQ(s_->GetSubscriptionClientAllByKVMix("dev1"),
            (std::vector<std::string>{"a", "a/b", "x"}));
  // The count is over every client: three for dev1 plus one for dev10.
  EXPECT_EQ(s_->GetSubscriptionClientCount(), 4);

  ASSERT_TRUE(s_->DelSubscriptionClientMix("dev1", "a/b").has_value());
  EXPECT_FALSE(s_->GetSubscriptionClientExistsMix("dev1", "a/b"));
  EXPECT_TRUE(s_->GetSubscriptionClientExistsMix("dev1", "a"));
  // An empty filter deletes all of dev1's filters; dev10's survive because its keys start
  // "dev10\xff", not "dev1\xff".
  ASSERT_TRUE(s_->DelSubscriptionClientMix("dev1", "").has_value());
  EXPECT_TRUE(s_->GetSubscriptionClientAllByKVMix("dev1").empty());
  EXPECT_EQ(s_->GetSubscriptionClientAllByKVMix("dev10"), std::vector<std::string>{"z"});
}

// A client identifier holding 0xFF would name a key range inside another
// client's records: "a\xffb" + 0xFF + "k" is client "a"'s filter "b\xffk".
TEST_F(SessionLevelStoreTest, NamesHoldingSeparatorCannotReachOtherRecords) {
  const std::string crafted =
      "a\xff"
      "b";
  const std::string filter =
      "b\xff"
      "k";  // filters may hold any byte
  ASSERT_TRUE(s_->AddSubscriptionClientMix("a", filter).has_value());
  ASSERT_TRUE(s_->AddSubscriptionStore("a", filter, Subscription{"b", 1}, 0).has_value());

  // Crafted name plus separator plus "k" spells the same bytes as client "a"'s key under filter
  // "b\xffk", yet nothing is found under crafted.
  EXPECT_FALSE(s_->GetSubscriptionClientExistsMix(crafted, "k"));
  EXPECT_TRUE(s_->GetSubscriptionClientAllByKVMix(crafted).empty());
  EXPECT_TRUE(s_->GetSubscriptionStoreAllByObjectMix(crafted).empty());
  // Deletes under such a name fail with ErrBadName, with or without a filter, and remove nothing.
  EXPECT_EQ(s_->DelSubscriptionClientMix(crafted, "k").error(), ErrBadName);
  EXPECT_EQ(s_->DelSubscriptionClientMix(crafted, "").error(), ErrBadName);
  // Cleaning the crafted client leaves client "a"'s records, as the two checks below confirm.
  s_->CleanSession(crafted);
  EXPECT_TRUE(s_->GetSubscriptionClientExistsMix("a", filter));
  EXPECT_EQ(s_->GetSubscriptionStoreAllByObjectMix("a").size(), 1u);

  // Every write whose client id or queued topic holds 0xFF is refused; the topic case uses
  // TopicEnqueueObject.
  const Error refused[] = {
      s_->AddSubscriptionStore(crafted, "k", Subscription{"k", 0}, 0).error(),
      s_->AddSubscriptionClientMix(crafted, "k").error(),
      s_->AddId(crafted, 1, 0).error(),
      s_->AddWill(crafted, Msg("w", "x"), 0).error(),
      s_->AddDenyStore(crafted, "x", 0).error(),
      s_->AddOfflineQueue(crafted, Msg("q", "x")).error(),
      s_->TopicEnqueueObject(Msg("t\xff"
                                 "x",
                                 "x"))
          .error(),
  };
  for (const Error& e : refused) {
    EXPECT_EQ(e, ErrBadName);
  }
  EXPECT_EQ(ErrBadName, korvo::ErrBadName);
  // The key splits at its first 0xFF, so the filter keeps its own 0xFF byte and no crafted record
  // was added.
  EXPECT_EQ(s_->GetSubscriptionStoreAllByMixKeys(),
            (std::vector<std::pair<std::string, std::string>>{{"a", filter}}));
}

TEST_F(SessionLevelStoreTest, RetainedRecordMissingOrUnreadableGivesEmptyTree) {
  // With nothing stored, GetRetained returns an empty tree and not null.
  EXPECT_EQ(s_->GetRetained()->Count(), 0u);

  auto raw = CloseAndOpenRaw("/retainedstores");
  ASSERT_NE(raw, nullptr);
  // A Retained record that does not decode is written straight into the retained database.
  ASSERT_TRUE(raw->Put("Retained", "\xC1 not msgpack", 0).has_value());
  ASSERT_TRUE(raw->Close().has_value());
  raw.reset();
  Open();
  auto tree = s_->GetRetained();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->Count(), 0u);
  // The returned tree is a working one: an added topic matches a "+" wildcard search.
  tree->Add("x/y", Msg("x/y", "1"));
  EXPECT_EQ(tree->Search("x/+").size(), 1u);
}

TEST_F(SessionLevelStoreTest, IdRecordShorterThanTwoBytesFails) {
  auto raw = CloseAndOpenRaw("/idstores");
  ASSERT_NE(raw, nullptr);
  // A one-byte id record is too short for a packet identifier.
  ASSERT_TRUE(raw->Put("c", "\x05", 0).has_value());
  ASSERT_TRUE(raw->Close().has_value());
  raw.reset();
  Open();
  EXPECT_EQ(s_->GetId("c").error(), ErrShortId);
  // A missing id gives the database's not-found error, distinct from ErrShortId for a short
  // record.
  EXPECT_EQ(s_->GetId("none").error(), korvo::ErrNotFound);
}

// The time to live reaches the expiring database: a deny record of one
// second is swept within a few seconds.
TEST_F(SessionLevelStoreTest, DenyRecordExpires) {
  // A ttl of 1 second expires; the record with ttl 0 never does.
  ASSERT_TRUE(s_->AddDenyStore("c", "x", 1).has_value());
  ASSERT_TRUE(s_->AddDenyStore("keep", "x", 0).has_value());
  EXPECT_TRUE(s_->DenyStoreExists("c"));
  // Eventually polls until the condition holds, since the sweep runs on its own time.
  EXPECT_TRUE(Eventually([&] { return !s_->DenyStoreExists("c"); }));
  EXPECT_TRUE(s_->DenyStoreExists("keep"));
}

}  // namespace
}  // namespace brontel::store
