/*
 * Tests the PUBLISH and identifier-only codecs against hand-built byte vectors. Each round-trip
 * case checks Len, the exact encoded bytes and a decode back into a fresh record. The refusal
 * tables pair malformed input with the exact error text. Wires mix raw bytes and strings through
 * the testing helpers, and a record is built field by field so that encode refusals can be
 * reached.
 */
#include "packet/publish.h"

#include <gtest/gtest.h>

#include <string>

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

// Fields are set directly and are not validated, so records that Encode refuses, such as QoS 3 or
// an empty topic, can be built for the refusal tests.
Publish MakePublish(std::string topic, std::string payload, QOS qos, ID id, bool retain = false,
                    bool dup = false) {
  Publish p;
  p.Message = Message{std::move(topic), Bytes(std::move(payload)), qos, retain};
  p.ID = id;
  p.Dup = dup;
  return p;
}

TEST(Publish, EncodesAndDecodesKnownBytes) {
  const struct {
    std::string name;
    Publish record;
    Wire wire;
  } cases[] = {
      {"QoS 1", MakePublish("a/b", "hi", 1, 10),
       MakeWire({0x32, 0x09, 0x00, 0x03, "a/b", 0x00, 0x0A, "hi"})},
      {"QoS 1, retain and DUP", MakePublish("a/b", "hi", 1, 10, true, true),
       MakeWire({0x3B, 0x09, 0x00, 0x03, "a/b", 0x00, 0x0A, "hi"})},
      {"QoS 2, empty payload ends after the identifier", MakePublish("a/b", "", 2, 0x1234),
       MakeWire({0x34, 0x07, 0x00, 0x03, "a/b", 0x12, 0x34})},
      {"QoS 0, empty payload ends after the topic", MakePublish("a/b", "", 0, 0),
       MakeWire({0x30, 0x05, 0x00, 0x03, "a/b"})},
      {"QoS 0 retained", MakePublish("t", "xyz", 0, 0, true),
       MakeWire({0x31, 0x06, 0x00, 0x01, "t", "xyz"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Len must match the vector. For the first case that is 2 header bytes plus remaining length
    // 9, which makes 11.
    EXPECT_EQ(c.record.Len(), c.wire.size());
    EXPECT_EQ(EncodeExact(c.record), c.wire);
    Publish back;
    // Decoding into a fresh record must consume the whole vector and no more.
    EXPECT_EQ(DecodeExact(back, c.wire), c.wire.size());
    EXPECT_EQ(back.Message, c.record.Message);
    EXPECT_EQ(back.ID, c.record.ID);
    EXPECT_EQ(back.Dup, c.record.Dup);
  }
}

TEST(Publish, QoS0EncodesWithoutIdentifierWhateverIDHolds) {
  // The identifier 77 is left out at QoS 0, so the remaining length stays 5: 2 for the topic
  // length plus 3 for "a/b".
  EXPECT_EQ(EncodeExact(MakePublish("a/b", "", 0, 77)), MakeWire({0x30, 0x05, 0x00, 0x03, "a/b"}));
}

// A pooled record is decoded again and again: nothing of the previous packet
// may survive, and nothing may point into the source buffer.
TEST(Publish, DecodeOverwritesEveryFieldAndCopiesOut) {
  // Every field starts with a non-default value, so each assertion below shows that one field was
  // replaced by the decode.
  Publish p = MakePublish("old/topic/longer/than/sso", "old payload", 2, 99, true, true);
  Wire in = MakeWire({0x30, 0x05, 0x00, 0x03, "a/b"});
  EXPECT_EQ(DecodeExact(p, in), in.size());
  EXPECT_EQ(p.Message, (Message{"a/b", Bytes(), 0, false}));
  EXPECT_TRUE(p.Message.Payload.empty());
  EXPECT_EQ(p.ID, 0);
  EXPECT_FALSE(p.Dup);

  in = MakeWire({0x32, 0x09, 0x00, 0x03, "a/b", 0x00, 0x0A, "hi"});
  ASSERT_EQ(p.Decode(in), in.size());
  // Zeroing the source after decoding shows that the topic and payload were copied out and do not
  // point into the buffer.
  std::fill(in.begin(), in.end(), 0);
  EXPECT_EQ(p.Message.Topic, "a/b");
  EXPECT_EQ(p.Message.Payload.view(), "hi");
}

TEST(Publish, EmptyTopicDecodesButDoesNotEncode) {
  // Topic length 0 followed by "hi" gives remaining length 4, which is 2 + 0 + 2.
  const Wire in = MakeWire({0x30, 0x04, 0x00, 0x00, "hi"});
  Publish p;
  EXPECT_EQ(DecodeExact(p, in), in.size());
  EXPECT_EQ(p.Message.Topic, "");
  EXPECT_EQ(p.Message.Payload.view(), "hi");
  // Decode accepts an empty topic but Encode refuses it, so a decoded record cannot always be
  // encoded again as it is.
  EXPECT_EQ(ErrorOf(EncodeExact(p)), Error("topic name is empty", kPublish));
}

TEST(Publish, DecodeRefusals) {
  const Refusal cases[] = {
      {"QoS bits 11", MakeWire({0x36, 0x07, 0x00, 0x03, "a/b", 0x00, 0x01}),
       "invalid QOS level (3)"},
      {"QoS 1, topic ends the packet", MakeWire({0x32, 0x05, 0x00, 0x03, "a/b"}),
       "insufficient buffer size"},
      {"QoS 1, one identifier byte", MakeWire({0x32, 0x06, 0x00, 0x03, "a/b", 0x00}),
       "insufficient buffer size"},
      {"QoS 1, identifier 0", MakeWire({0x32, 0x07, 0x00, 0x03, "a/b", 0x00, 0x00}),
       "packet id must be grater than zero"},
      {"topic length past the packet", MakeWire({0x30, 0x04, 0x00, 0x09, "a/"}),
       "insufficient buffer size"},
      // The topic length reaches into bytes that follow the packet in the
      // buffer: they are not part of it.
      {"topic length past the packet into later bytes",
       MakeWire({0x30, 0x03, 0x00, 0x05, "a", "bcdef"}), "insufficient buffer size"},
      {"remaining length 1", MakeWire({0x30, 0x01, 0x00}), "insufficient buffer size"},
      {"one byte", MakeWire({0x30}), "insufficient buffer size"},
      {"not a PUBLISH", MakeWire({0x40, 0x02, 0x00, 0x01}), "invalid type 4"},
  };
  ExpectDecodeRefusals<Publish>(kPublish, cases);
}

TEST(Publish, BytesAfterThePacketAreIgnored) {
  // Remaining length 6 covers "a/b" and the one payload byte "x". The two 0xFF bytes lie after the
  // packet, so decode returns 8 and the payload is only "x".
  const Wire in = MakeWire({0x30, 0x06, 0x00, 0x03, "a/b", "x", 0xFF, 0xFF});
  Publish p;
  EXPECT_EQ(DecodeExact(p, in), 8u);
  EXPECT_EQ(p.Message.Payload.view(), "x");
}

TEST(Publish, EncodeRefusalsWriteNothing) {
  const struct {
    std::string name;
    Publish record;
    std::string text;
  } cases[] = {
      {"empty topic", MakePublish("", "x", 0, 0), "topic name is empty"},
      {"QoS 3", MakePublish("a", "x", 3, 1), "invalid QOS level 3"},
      {"QoS 1 without identifier", MakePublish("a", "x", 1, 0),
       "packet id must be grater than zero"},
      {"QoS 2 without identifier", MakePublish("a", "x", 2, 0),
       "packet id must be grater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is filled with 0xAA and compared after the failing encode, which shows that each
    // refusal happens before any byte is written.
    Wire buf(64, 0xAA);
    EXPECT_EQ(ErrorOf(c.record.Encode(buf)), Error(c.text, kPublish));
    EXPECT_EQ(buf, Wire(64, 0xAA));
  }
  // A 65536-byte topic is one byte longer than a two-byte length prefix can express.
  Publish long_topic = MakePublish(std::string(65'536, 't'), "", 0, 0);
  EXPECT_EQ(ErrorOf(EncodeExact(long_topic)),
            Error("length 65536 greater than allowed 65535 bytes", kPublish));
}

TEST(Publish, String) {
  // The payload is printed in hex, so "hi" appears as 6869.
  EXPECT_EQ(MakePublish("a/b", "hi", 1, 10).String(),
            "<Publish ID=10 Message=<Message Topic=\"a/b\" QOS=1 Retain=false Payload=6869> "
            "Dup=false>");
  EXPECT_EQ(MakePublish("x", "", 0, 0, true, true).String(),
            "<Publish ID=0 Message=<Message Topic=\"x\" QOS=0 Retain=true Payload=> Dup=true>");
}

// Runs every identifier-only type through the same checks: encoding, text, decoding and refusals,
// driven through the Generic interface and a pointer to each record's ID.
TEST(IdentifiedPackets, BytesTextsAndRefusals) {
  Puback puback;
  Pubrec pubrec;
  Pubrel pubrel;
  Pubcomp pubcomp;
  Unsuback unsuback;
  const struct {
    Generic* rec;
    ID* id;
    std::uint8_t first;
    std::string name;
  } cases[] = {
      {&puback, &puback.ID, 0x40, "Puback"},       {&pubrec, &pubrec.ID, 0x50, "Pubrec"},
      {&pubrel, &pubrel.ID, 0x62, "Pubrel"},       {&pubcomp, &pubcomp.ID, 0x70, "Pubcomp"},
      {&unsuback, &unsuback.ID, 0xB0, "Unsuback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Type t = c.rec->Type();
    *c.id = 0x0102;
    // The expected wire is the type's first byte, remaining length 2, then 0x0102 in big-endian
    // order.
    const Wire wire{c.first, 0x02, 0x01, 0x02};
    EXPECT_EQ(c.rec->Len(), 4u);
    EXPECT_EQ(EncodeExact(*c.rec), wire);
    // 0x0102 is printed in decimal as 258.
    EXPECT_EQ(c.rec->String(), "<" + c.name + " ID=258>");
    *c.id = 9;
    EXPECT_EQ(DecodeExact(*c.rec, wire), 4u);
    EXPECT_EQ(*c.id, 0x0102);

    // Flipping bit 1 of the flag nibble turns PUBREL's 0x62 into 0x60 and the others' 0x?0 into
    // 0x?2, so every type gets a wrong nibble.
    const std::uint8_t wrong_flags = c.first ^ 0x02;
    const struct {
      Wire in;
      std::string text;
    } refusals[] = {
        {{c.first, 0x02, 0x00, 0x00}, "packet id must be grater than zero"},
        {{c.first, 0x03, 0x00, 0x01, 0x00}, "expected remaining length to be 2"},
        {{c.first, 0x00}, "expected remaining length to be 2"},
        {{wrong_flags, 0x02, 0x00, 0x01},
         fmt::format("invalid flags, expected {}, got {}", c.first & 0x0F, wrong_flags & 0x0F)},
        {{c.first, 0x02, 0x00}, "remaining length (2) is greater than remaining buffer (1)"},
    };
    // The case with remaining length 2 but only one identifier byte fails on the buffer check, not
    // on the length check.
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.text);
      EXPECT_EQ(ErrorOf(DecodeExact(*c.rec, r.in)), Error(r.text, t));
    }

    *c.id = 0;
    // A four-byte buffer of 0xAA must come out unchanged, because ID 0 is refused before the
    // header is written.
    Wire buf(4, 0xAA);
    EXPECT_EQ(ErrorOf(c.rec->Encode(buf)), Error("packet id must be grater than zero", t));
    EXPECT_EQ(buf, Wire(4, 0xAA));
  }
}

TEST(IdentifiedPackets, PubrelVectors) {
  Pubrel p;
  // PUBREL is the only type here whose flag nibble is 2, so 0x62 decodes and 0x60 is refused.
  EXPECT_EQ(DecodeExact(p, Wire{0x62, 0x02, 0x00, 0x01}), 4u);
  EXPECT_EQ(p.ID, 1);
  EXPECT_EQ(ErrorOf(DecodeExact(p, Wire{0x60, 0x02, 0x00, 0x01})),
            Error("invalid flags, expected 2, got 0", kPubrel));
  // Remaining length 3 is refused even though all of its bytes are present.
  EXPECT_EQ(ErrorOf(DecodeExact(p, Wire{0x62, 0x03, 0x00, 0x01, 0x00})),
            Error("expected remaining length to be 2", kPubrel));
}

}  // namespace
}  // namespace brontel::packet
