/*
 * Tests the SUBSCRIBE, SUBACK and UNSUBSCRIBE codecs against hand-built byte vectors. Each
 * round-trip case checks Len, the exact encoding and a decode back. The decode target often starts
 * out filled with other values, which shows that the entry vectors are overwritten in place. The
 * refusal tables pair malformed packets with exact error texts, including a failing decode that
 * keeps only the entries it read.
 */
#include "packet/subscribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/internal/testing.h"

namespace brontel::packet {
namespace {

using internal::DecodeExact;
using internal::EncodeExact;
using internal::ErrorOf;
using internal::ExpectDecodeRefusals;
using internal::MakeWire;
using internal::Refusal;
using internal::Wire;

// Records are filled directly and are not validated, so records that Encode refuses can be tested.
Subscribe MakeSubscribe(ID id, std::vector<Subscription> subs) {
  Subscribe s;
  s.ID = id;
  s.Subscriptions = std::move(subs);
  return s;
}

Suback MakeSuback(ID id, std::vector<QOS> codes) {
  Suback s;
  s.ID = id;
  s.ReturnCodes = std::move(codes);
  return s;
}

Unsubscribe MakeUnsubscribe(ID id, std::vector<std::string> topics) {
  Unsubscribe u;
  u.ID = id;
  u.Topics = std::move(topics);
  return u;
}

TEST(Subscribe, EncodesAndDecodesKnownBytes) {
  const struct {
    std::string name;
    Subscribe record;
    Wire wire;
  } cases[] = {
      {"one filter", MakeSubscribe(1, {{"a/b", 1}}),
       MakeWire({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, "a/b", 0x01})},
      {"two filters, wildcards pass through", MakeSubscribe(5, {{"a", 0}, {"b/#", 2}}),
       MakeWire({0x82, 0x0C, 0x00, 0x05, 0x00, 0x01, "a", 0x00, 0x00, 0x03, "b/#", 0x02})},
      {"empty filter passes through", MakeSubscribe(0x0203, {{"", 0}}),
       MakeWire({0x82, 0x05, 0x02, 0x03, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Len must match the vector. For the first case that is 2 header bytes plus remaining length
    // 8, which makes 10.
    EXPECT_EQ(c.record.Len(), c.wire.size());
    EXPECT_EQ(EncodeExact(c.record), c.wire);
    Subscribe back;
    EXPECT_EQ(DecodeExact(back, c.wire), c.wire.size());
    EXPECT_EQ(back.ID, c.record.ID);
    EXPECT_EQ(back.Subscriptions, c.record.Subscriptions);
  }
}

TEST(Subscribe, EmptyListEncodesIdentifierOnly) {
  // An empty list encodes just the identifier, with remaining length 2, although decoding those
  // bytes is refused as an empty subscription list.
  EXPECT_EQ(EncodeExact(MakeSubscribe(3, {})), (Wire{0x82, 0x02, 0x00, 0x03}));
}

TEST(Subscribe, PooledRecordHoldsOnlyTheLatestPacket) {
  Subscribe s;
  const Wire first =
      MakeWire({0x82, 0x0C, 0x00, 0x05, 0x00, 0x01, "a", 0x00, 0x00, 0x03, "b/#", 0x02});
  ASSERT_EQ(DecodeExact(s, first), first.size());
  ASSERT_EQ(s.Subscriptions.size(), 2u);
  const Wire second = MakeWire({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, "x/y", 0x01});
  // The second packet holds one filter, so the two slots left by the first packet shrink to one
  // and the ID changes from 5 to 1.
  EXPECT_EQ(DecodeExact(s, second), second.size());
  EXPECT_EQ(s.ID, 1);
  EXPECT_EQ(s.Subscriptions, (std::vector<Subscription>{{"x/y", 1}}));
  // A failing decode leaves only what it read, never entries of the earlier
  // packet.
  ASSERT_EQ(DecodeExact(s, first), first.size());
  // Filter "z" at QoS 1 decodes, then "b/#" carries QoS 3 and fails, so only "z" may remain.
  const Wire bad_second =
      MakeWire({0x82, 0x0C, 0x00, 0x05, 0x00, 0x01, "z", 0x01, 0x00, 0x03, "b/#", 0x03});
  EXPECT_FALSE(DecodeExact(s, bad_second).has_value());
  EXPECT_EQ(s.Subscriptions, (std::vector<Subscription>{{"z", 1}}));
}

TEST(Subscribe, DecodeRefusals) {
  // In "QoS byte missing after a first filter", the identifier ends at 4 and "a" with its QoS byte
  // ends at 8. "b" then ends at 11, which is the packet size, so the error expects 12.
  const Refusal cases[] = {
      {"identifier only", MakeWire({0x82, 0x02, 0x00, 0x01}), "empty subscription list"},
      {"QoS 3", MakeWire({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, "a/b", 0x03}),
       "invalid QOS level (3)"},
      {"QoS byte missing", MakeWire({0x82, 0x07, 0x00, 0x01, 0x00, 0x03, "a/b"}),
       "insufficient buffer size, expected 10, got 9"},
      {"QoS byte missing after a first filter",
       MakeWire({0x82, 0x09, 0x00, 0x01, 0x00, 0x01, "a", 0x00, 0x00, 0x01, "b"}),
       "insufficient buffer size, expected 12, got 11"},
      {"filter past the packet", MakeWire({0x82, 0x05, 0x00, 0x01, 0x00, 0x04, "a"}),
       "insufficient buffer size"},
      {"one byte after the identifier", MakeWire({0x82, 0x03, 0x00, 0x01, 0x00}),
       "insufficient buffer size"},
      {"identifier 0", MakeWire({0x82, 0x06, 0x00, 0x00, 0x00, 0x01, "a", 0x00}),
       "packet id must be grater than zero"},
      {"no identifier", MakeWire({0x82, 0x01, 0x00}), "insufficient buffer size"},
      {"flag nibble 0", MakeWire({0x80, 0x02, 0x00, 0x01}), "invalid flags, expected 2, got 0"},
  };
  ExpectDecodeRefusals<Subscribe>(kSubscribe, cases);
}

TEST(Subscribe, EncodeRefusals) {
  // Three encode refusals are tested: identifier 0, QoS 3 in the second entry and a filter one
  // byte over the 65535 limit.
  EXPECT_EQ(ErrorOf(EncodeExact(MakeSubscribe(0, {{"a", 0}}))),
            Error("packet id must be grater than zero", kSubscribe));
  EXPECT_EQ(ErrorOf(EncodeExact(MakeSubscribe(1, {{"a", 0}, {"b", 3}}))),
            Error("invalid QOS level (3)", kSubscribe));
  EXPECT_EQ(ErrorOf(EncodeExact(MakeSubscribe(1, {{std::string(65'536, 'f'), 0}}))),
            Error("length 65536 greater than allowed 65535 bytes", kSubscribe));
}

TEST(Subscribe, String) {
  // Each subscription is printed as its quoted filter followed by => and the QoS.
  EXPECT_EQ(MakeSubscribe(5, {{"a", 0}, {"b/#", 2}}).String(),
            "<Subscribe ID=5 Subscriptions=[\"a\"=>0, \"b/#\"=>2]>");
  EXPECT_EQ(MakeSubscribe(1, {}).String(), "<Subscribe ID=1 Subscriptions=[]>");
}

TEST(Suback, EncodesAndDecodesKnownBytes) {
  const struct {
    Suback record;
    Wire wire;
    std::string text;
  } cases[] = {
      {MakeSuback(1, {1, 128}),
       {0x90, 0x04, 0x00, 0x01, 0x01, 0x80},
       "<Suback ID=1 ReturnCodes=[1, 128]>"},
      {MakeSuback(7, {0, 1, 2, 128}),
       {0x90, 0x06, 0x00, 0x07, 0x00, 0x01, 0x02, 0x80},
       "<Suback ID=7 ReturnCodes=[0, 1, 2, 128]>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.record.Len(), c.wire.size());
    EXPECT_EQ(EncodeExact(c.record), c.wire);
    EXPECT_EQ(c.record.String(), c.text);
    // The record starts with ID 9 and six codes, so a passing decode shows that both are replaced.
    Suback back = MakeSuback(9, {2, 2, 2, 2, 2, 2});
    EXPECT_EQ(DecodeExact(back, c.wire), c.wire.size());
    EXPECT_EQ(back.ID, c.record.ID);
    EXPECT_EQ(back.ReturnCodes, c.record.ReturnCodes);
  }
  // An empty code list still encodes, although decoding the same bytes is refused.
  EXPECT_EQ(EncodeExact(MakeSuback(2, {})), (Wire{0x90, 0x02, 0x00, 0x02}));
}

TEST(Suback, Refusals) {
  // 0x81 is printed as 129 and refused, because among the high values only 0x80 is a valid code.
  const Refusal decode_cases[] = {
      {"return code 3", {0x90, 0x03, 0x00, 0x01, 0x03}, "invalid return code 3"},
      {"return code 0x81", {0x90, 0x04, 0x00, 0x01, 0x00, 0x81}, "invalid return code 129"},
      {"no return code", {0x90, 0x02, 0x00, 0x01}, "expected at least one return code"},
      {"identifier 0", {0x90, 0x03, 0x00, 0x00, 0x01}, "packet id must be grater than zero"},
      {"one identifier byte", {0x90, 0x01, 0x00}, "insufficient buffer size"},
  };
  ExpectDecodeRefusals<Suback>(kSuback, decode_cases);
  // An invalid code in the second position fails the whole encode.
  EXPECT_EQ(ErrorOf(EncodeExact(MakeSuback(1, {0, 3}))), Error("invalid return code 3", kSuback));
  EXPECT_EQ(ErrorOf(EncodeExact(MakeSuback(0, {0}))),
            Error("packet id must be grater than zero", kSuback));
}

TEST(Unsubscribe, EncodesAndDecodesKnownBytes) {
  const struct {
    Unsubscribe record;
    Wire wire;
    std::string text;
  } cases[] = {
      {MakeUnsubscribe(2, {"a"}), MakeWire({0xA2, 0x05, 0x00, 0x02, 0x00, 0x01, "a"}),
       "<Unsubscribe Topics=[\"a\"]>"},
      {MakeUnsubscribe(3, {"a/b", "c/#"}),
       MakeWire({0xA2, 0x0C, 0x00, 0x03, 0x00, 0x03, "a/b", 0x00, 0x03, "c/#"}),
       "<Unsubscribe Topics=[\"a/b\", \"c/#\"]>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.record.Len(), c.wire.size());
    EXPECT_EQ(EncodeExact(c.record), c.wire);
    EXPECT_EQ(c.record.String(), c.text);
    // The three old topics must shrink to the topics that were decoded.
    Unsubscribe back = MakeUnsubscribe(9, {"x", "y", "z"});
    EXPECT_EQ(DecodeExact(back, c.wire), c.wire.size());
    EXPECT_EQ(back.ID, c.record.ID);
    EXPECT_EQ(back.Topics, c.record.Topics);
  }
  // An empty topic list encodes only the identifier, with remaining length 2.
  EXPECT_EQ(EncodeExact(MakeUnsubscribe(4, {})), (Wire{0xA2, 0x02, 0x00, 0x04}));
}

TEST(Unsubscribe, Refusals) {
  // In "topic past the packet", remaining length 5 leaves one byte 'a' after the length prefix,
  // which asks for 2.
  const Refusal decode_cases[] = {
      {"identifier only", {0xA2, 0x02, 0x00, 0x01}, "empty topic list"},
      {"identifier 0",
       {0xA2, 0x05, 0x00, 0x00, 0x00, 0x01, 'a'},
       "packet id must be grater than zero"},
      {"topic past the packet",
       {0xA2, 0x05, 0x00, 0x01, 0x00, 0x02, 'a'},
       "insufficient buffer size"},
      {"one length byte", {0xA2, 0x03, 0x00, 0x01, 0x00}, "insufficient buffer size"},
      {"flag nibble 0", {0xA0, 0x02, 0x00, 0x01}, "invalid flags, expected 2, got 0"},
  };
  ExpectDecodeRefusals<Unsubscribe>(kUnsubscribe, decode_cases);
  // Identifier 0 is refused on encode, just as on decode.
  EXPECT_EQ(ErrorOf(EncodeExact(MakeUnsubscribe(0, {"a"}))),
            Error("packet id must be grater than zero", kUnsubscribe));
}

}  // namespace
}  // namespace brontel::packet
