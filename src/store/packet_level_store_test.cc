#include "store/packet_level_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/kvdb.h"
#include "packet/connect.h"
#include "packet/publish.h"
#include "store/internal/testing.h"

namespace brontel::store {
namespace {

using namespace std::string_literals;

std::unique_ptr<packet::Publish> Pub(packet::ID id, std::string topic, std::string payload,
                                     packet::QOS qos = 1) {
  auto p = std::make_unique<packet::Publish>();
  p->ID = id;
  p->Message = packet::Message{std::move(topic), Bytes(std::move(payload)), qos, false};
  return p;
}

template <typename P>
P Ided(packet::ID id) {
  P p;
  p.ID = id;
  return p;
}

// The packet's wire bytes, to compare packets by what they send.
std::string Wire(const packet::Generic& p) {
  std::string out(p.Len(), '\0');
  auto n = p.Encode(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(n.has_value());
  return out;
}

std::vector<std::string> Wires(const std::vector<std::unique_ptr<packet::Generic>>& pkts) {
  std::vector<std::string> out;
  for (const auto& p : pkts) {
    out.push_back(Wire(*p));
  }
  return out;
}

class PacketLevelStoreTest : public internal::LevelStoreTest<PacketLevelStore> {
 protected:
  [[nodiscard]] Result<std::unique_ptr<PacketLevelStore>> OpenStore(std::string_view dir) override {
    return NewPacketLevelStore(dir, 0);
  }
};

TEST_F(PacketLevelStoreTest, SavesWireEncodingUnderDecimalId) {
  ASSERT_TRUE(s_->SavePacket("o", "c", *Pub(10, "a/b", "hi")).has_value());
  ASSERT_TRUE(s_->SavePacket("i", "c", Ided<packet::Pubrel>(300)).has_value());

  auto got = s_->LookupPacket("o", "c", 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Type(), packet::kPublish);
  EXPECT_EQ(Wire(**got), Wire(*Pub(10, "a/b", "hi")));

  auto out = CloseAndOpenRaw("/outstores");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->AllKeys(), std::vector<std::string>{"c\xff"
                                                     "10"s});
  EXPECT_EQ(out->Get("c\xff"
                     "10"s),
            "\x32\x09\x00\x03"
            "a/b\x00\x0Ahi"s);
  ASSERT_TRUE(out->Close().has_value());
  auto in = korvo::OpenKvdb(dir_ + "/instores", false, true, 18);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ((*in)->Get("c\xff"
                       "300"s),
            "\x62\x02\x01\x2C"s);
}

TEST_F(PacketLevelStoreTest, OnlyPacketsWithIdentifierAreStored) {
  ASSERT_TRUE(s_->SavePacket("o", "c", Ided<packet::Puback>(4)).has_value());
  ASSERT_TRUE(s_->SavePacket("o", "c", packet::Pingreq()).has_value());
  auto all = s_->AllPackets("o", "c");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Wires(*all), std::vector<std::string>{"\x40\x02\x00\x04"s});
}

TEST_F(PacketLevelStoreTest, ListsInTextOrderAndReplacesSameId) {
  for (packet::ID id : {2, 10, 1}) {
    ASSERT_TRUE(s_->SavePacket("o", "c", *Pub(id, "t", "old")).has_value());
  }
  ASSERT_TRUE(s_->SavePacket("o", "c", Ided<packet::Pubrel>(10)).has_value());
  auto all = s_->AllPackets("o", "c");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Wires(*all),
            (std::vector<std::string>{Wire(*Pub(1, "t", "old")), Wire(Ided<packet::Pubrel>(10)),
                                      Wire(*Pub(2, "t", "old"))}));
}

TEST_F(PacketLevelStoreTest, ClientsAndDirectionsAreKeptApart) {
  ASSERT_TRUE(s_->SavePacket("o", "dev1", *Pub(1, "t", "1o")).has_value());
  ASSERT_TRUE(s_->SavePacket("i", "dev1", *Pub(1, "t", "1i", 2)).has_value());
  ASSERT_TRUE(s_->SavePacket("o", "dev10", *Pub(1, "t", "10o")).has_value());

  EXPECT_EQ(Wires(*s_->AllPackets("o", "dev1")),
            std::vector<std::string>{Wire(*Pub(1, "t", "1o"))});
  EXPECT_EQ(Wires(*s_->AllPackets("i", "dev1")),
            std::vector<std::string>{Wire(*Pub(1, "t", "1i", 2))});
  EXPECT_EQ(Wires(*s_->AllPackets("o", "dev10")),
            std::vector<std::string>{Wire(*Pub(1, "t", "10o"))});

  ASSERT_TRUE(s_->DeletePacket("o", "dev1", 1).has_value());
  EXPECT_EQ(s_->LookupPacket("o", "dev1", 1).error(), korvo::ErrNotFound);
  EXPECT_TRUE(s_->LookupPacket("i", "dev1", 1).has_value());
  EXPECT_TRUE(s_->LookupPacket("o", "dev10", 1).has_value());
  EXPECT_TRUE(s_->DeletePacket("o", "dev1", 1).has_value());  // already gone: no error

  ASSERT_TRUE(s_->SavePacket("o", "dev1", *Pub(2, "t", "x")).has_value());
  ASSERT_TRUE(s_->ResetPackets("dev1").has_value());
  EXPECT_TRUE(s_->AllPackets("o", "dev1")->empty());
  EXPECT_TRUE(s_->AllPackets("i", "dev1")->empty());
  EXPECT_EQ(s_->AllPackets("o", "dev10")->size(), 1u);
}

TEST_F(PacketLevelStoreTest, BatchesSaveAndDeleteAsSingleCallsWould) {
  auto p1 = Pub(1, "t", "one");
  auto p10 = Pub(10, "t", "ten", 2);
  const packet::Pubrel rel2 = Ided<packet::Pubrel>(2);
  const packet::Pingreq ping;  // no identifier: not stored
  const packet::Generic* batch[] = {p1.get(), &rel2, &ping, p10.get()};
  ASSERT_TRUE(s_->SavePackets("o", "c", batch).has_value());
  EXPECT_EQ(Wires(*s_->AllPackets("o", "c")),
            (std::vector<std::string>{Wire(*p1), Wire(*p10), Wire(rel2)}));
  EXPECT_TRUE(s_->AllPackets("i", "c")->empty());

  const packet::ID gone[] = {1, 10, 99};
  ASSERT_TRUE(s_->DeletePackets("o", "c", gone).has_value());
  EXPECT_EQ(Wires(*s_->AllPackets("o", "c")), std::vector<std::string>{Wire(rel2)});
}

TEST_F(PacketLevelStoreTest, PacketsSurviveRestart) {
  ASSERT_TRUE(s_->SavePacket("o", "c", *Pub(7, "t", "x", 2)).has_value());
  s_->Close();
  Open();
  auto got = s_->LookupPacket("o", "c", 7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Wire(**got), Wire(*Pub(7, "t", "x", 2)));
}

TEST_F(PacketLevelStoreTest, UndecodableRecordsFailLookupAndAreSkippedInLists) {
  ASSERT_TRUE(s_->SavePacket("o", "c", *Pub(1, "t", "x")).has_value());
  auto raw = CloseAndOpenRaw("/outstores");
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->PutMix("c", "2", "\x30", 0).has_value());               // no length
  ASSERT_TRUE(raw->PutMix("c", "3", "\x40\x02\x00", 0).has_value());       // cut short
  ASSERT_TRUE(raw->PutMix("c", "4", "\xF0\x02\x00\x01"s, 0).has_value());  // type 15
  ASSERT_TRUE(raw->Close().has_value());
  raw.reset();
  Open();

  EXPECT_EQ(s_->LookupPacket("o", "c", 2).error(), ErrDecode);
  EXPECT_EQ(s_->LookupPacket("o", "c", 2).error().text(), "decode err");
  EXPECT_FALSE(s_->LookupPacket("o", "c", 3).has_value());
  EXPECT_EQ(s_->LookupPacket("o", "c", 4).error().text(), "invalid packet type");
  auto all = s_->AllPackets("o", "c");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Wires(*all), std::vector<std::string>{Wire(*Pub(1, "t", "x"))});
}

TEST_F(PacketLevelStoreTest, FailedSaveIsReported) {
  EXPECT_EQ(s_->SavePacket("o",
                           "a\xff"
                           "b",
                           *Pub(1, "t", "x"))
                .error(),
            korvo::ErrBadName);
  EXPECT_EQ(s_->AllPackets("o",
                           "a\xff"
                           "b")
                .error(),
            korvo::ErrBadName);
  s_->Close();
  EXPECT_FALSE(s_->SavePacket("o", "c", *Pub(1, "t", "x")).has_value());
}

TEST_F(PacketLevelStoreTest, UnknownDirectionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)s_->SavePacket("x", "c", *Pub(1, "t", "x")), testing::ExitedWithCode(2),
              "unknown direction");
}

}  // namespace
}  // namespace brontel::store
