/*
 * Tests the codec's shared parts: type names and the record factory, fixed error texts, QoS and
 * identifier checks, fixed-header detection, identifier lookup, and the internal integer,
 * big-endian and length-prefixed helpers. The header tests run every decoder against the same
 * malformed framings and check that each error carries that decoder's type, then grow a PUBLISH
 * until its remaining-length integer takes one to four bytes. Decoding goes through DecodeExact so
 * that reads past the input fall outside the allocation.
 */
#include "packet/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/connect.h"
#include "packet/internal/coding.h"
#include "packet/internal/testing.h"
#include "packet/publish.h"
#include "packet/subscribe.h"

namespace brontel::packet {
namespace {

using internal::DecodeExact;
using internal::EncodeExact;
using internal::ErrorOf;
using internal::MakeWire;
using internal::NewRecord;
using internal::Wire;

// Covers each valid number plus 0, 15 and 255 on both sides of the range; the validity rule is
// restated here so names, Valid() and New() are checked against one another for every value.
TEST(Type, NamesValidityAndNewRecords) {
  const struct {
    std::uint8_t value;
    std::string_view name;
  } cases[] = {
      {0, "Unknown"},      {1, "Connect"},   {2, "Connack"},  {3, "Publish"},   {4, "Puback"},
      {5, "Pubrec"},       {6, "Pubrel"},    {7, "Pubcomp"},  {8, "Subscribe"}, {9, "Suback"},
      {10, "Unsubscribe"}, {11, "Unsuback"}, {12, "Pingreq"}, {13, "Pingresp"}, {14, "Disconnect"},
      {15, "Unknown"},     {255, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.value});
    const Type t = c.value;
    EXPECT_EQ(t.String(), c.name);
    const bool valid = c.value >= 1 && c.value <= 14;
    EXPECT_EQ(t.Valid(), valid);
    auto rec = t.New();
    if (valid) {
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ((*rec)->Type(), t);
    } else {
      EXPECT_EQ(ErrorOf(rec), ErrInvalidPacketType);
      EXPECT_EQ(ErrorOf(rec).text(), "invalid packet type");
    }
  }
}

// The downcasts hold because New picked each record's class from the same type.
TEST(Type, NewConnectIsCleanSessionVersion4AndOthersAreZero) {
  auto connect = NewRecord(kConnect);
  const auto& c = static_cast<const Connect&>(*connect);
  EXPECT_TRUE(c.CleanSession);
  EXPECT_EQ(c.Version, 4);
  EXPECT_EQ(c.ClientID, "");
  EXPECT_FALSE(c.Will.has_value());

  auto publish = NewRecord(kPublish);
  const auto& p = static_cast<const Publish&>(*publish);
  EXPECT_EQ(p.Message, Message{});
  EXPECT_EQ(p.ID, 0);
  EXPECT_FALSE(p.Dup);
}

TEST(Errors, FixedTexts) {
  EXPECT_EQ(ErrDetectionOverflow.text(), "detection overflow");
  EXPECT_EQ(ErrReadLimitExceeded.text(), "read limit exceeded");
  // versionName gives the protocol name of levels 3 and 4 and an empty text for any other.
  EXPECT_EQ(internal::versionName(3), "MQIsdp");
  EXPECT_EQ(internal::versionName(4), "MQTT");
  EXPECT_EQ(internal::versionName(5), "");
}

TEST(Shared, QOSAndIDValidity) {
  EXPECT_TRUE(Successful(0));
  EXPECT_TRUE(Successful(2));
  EXPECT_FALSE(Successful(3));
  EXPECT_FALSE(Successful(128));
  EXPECT_FALSE(Valid(ID{0}));
  EXPECT_TRUE(Valid(ID{1}));
}

// Each row gives the bytes, the whole-packet length and the type nibble. Example: 0x82 0xFF 0x7F
// 0x00 reads 127 + 127 × 128 = 16383 in two bytes, so the length is 1 + 2 + 16383 = 16386 with
// type 8; the trailing 0x00 lies after the integer and is not read.
TEST(DetectPacket, LengthAndType) {
  const struct {
    Wire in;
    std::size_t length;
    std::uint8_t type;
  } cases[] = {
      {{}, 0, 0},
      {{0x30}, 0, 0},
      {{0x30, 0x0A}, 12, 3},
      {{0xC0, 0x00}, 2, 12},
      {{0x30, 0x80}, 0, 0},          // integer not complete
      {{0x30, 0x80, 0x80}, 0, 0},    // still not complete
      {{0x30, 0x80, 0x01}, 131, 3},  // 128 in two bytes
      {{0x30, 0x80, 0x00}, 3, 3},    // longer form than needed: detected as written
      {{0x82, 0xFF, 0x7F, 0x00}, 16386, 8},
      {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 1 + 4 + 268'435'455, 3},
      {{0x30, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},        // four bytes, all continued
      {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, 0},  // a fifth byte is never read
      {{0xF0, 0x00}, 2, 15},                         // the type is reported as found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto copy = std::make_unique<std::uint8_t[]>(c.in.size() + 1);
    std::copy(c.in.begin(), c.in.end(), copy.get());
    const Detection d = DetectPacket(std::span<const std::uint8_t>(copy.get(), c.in.size()));
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.type, c.type);
  }
}

// A record of kind R with identifier `id`.
template <typename R>
std::unique_ptr<Generic> WithID(ID id) {
  auto rec = std::make_unique<R>();
  rec->ID = id;
  return rec;
}

// Each identifier-bearing kind gets a distinct ID so a case that read the wrong class would show;
// the other kinds, left default, must give nullopt.
TEST(GetID, IdentifierOfEachKind) {
  const struct {
    std::unique_ptr<Generic> pkt;
    std::optional<ID> want;
  } cases[] = {
      {WithID<Publish>(9), 9},  // QoS 0: the field is still reported
      {WithID<Puback>(4), 4},
      {WithID<Pubrec>(5), 5},
      {WithID<Pubrel>(6), 6},
      {WithID<Pubcomp>(7), 7},
      {WithID<Subscribe>(8), 8},
      {WithID<Suback>(10), 10},
      {WithID<Unsubscribe>(11), 11},
      {WithID<Unsuback>(12), 12},
      {std::make_unique<Connect>(), std::nullopt},
      {std::make_unique<Connack>(), std::nullopt},
      {std::make_unique<Pingreq>(), std::nullopt},
      {std::make_unique<Pingresp>(), std::nullopt},
      {std::make_unique<Disconnect>(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkt->Type().String());
    EXPECT_EQ(GetID(*c.pkt), c.want);
  }
}

// Each value is a boundary of the 1- to 4-byte forms; every row checks the size, the written
// bytes, the read-back value and byte count, and that a buffer one byte short is refused.
TEST(Varint, EncodedFormsAndSizes) {
  const struct {
    std::size_t value;
    Wire bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16'383, {0xFF, 0x7F}},
      {16'384, {0x80, 0x80, 0x01}},
      {2'097'151, {0xFF, 0xFF, 0x7F}},
      {2'097'152, {0x80, 0x80, 0x80, 0x01}},
      {268'435'455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(internal::varintSize(c.value), c.bytes.size());
    Wire out(c.bytes.size());
    auto n = internal::writeVarint(out, c.value, kPublish);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, c.bytes.size());
    EXPECT_EQ(out, c.bytes);
    auto back = internal::readVarint(c.bytes, kPublish);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->n, c.bytes.size());
    if (c.bytes.size() > 1) {
      Wire short_buf(c.bytes.size() - 1);
      EXPECT_EQ(ErrorOf(internal::writeVarint(short_buf, c.value, kPublish)),
                Error("insufficient buffer size", kPublish));
    }
  }
  // Above the maximum the integer counts 0 bytes; encoding then fails.
  EXPECT_EQ(internal::varintSize(268'435'456), 0);
  // packetLen adds one header byte to the integer's size and the value: 1 + 0 + 268,435,456.
  EXPECT_EQ(internal::packetLen(268'435'456), 268'435'457u);
}

TEST(Varint, Failures) {
  Wire out(8);
  // 268,435,456 is one past the largest four-byte value, so writing it fails although the buffer
  // has room.
  EXPECT_EQ(ErrorOf(internal::writeVarint(out, 268'435'456, kConnect)),
            Error("variable integer out of bound", kConnect));
  // Unreadable inputs: nothing at all, one continued byte with nothing after, three continued
  // bytes at the end of input, and four continued bytes followed by a fifth.
  const Wire bad[] = {{}, {0x80}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0x01}};
  for (const Wire& in : bad) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(ErrorOf(internal::readVarint(in, kSuback)),
              Error("error reading variable integer", kSuback));
  }
}

// Each width writes the value most significant byte first; reading or writing with one byte too
// few fails with the caller's packet type.
TEST(Uint, BigEndianWidths) {
  const struct {
    int width;
    std::uint64_t value;
    Wire bytes;
  } cases[] = {
      {1, 0xAB, {0xAB}},
      {2, 0x1234, {0x12, 0x34}},
      {4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {8, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    Wire out(c.bytes.size());
    auto n = internal::writeUint(out, c.value, c.width, kPublish);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<std::size_t>(c.width));
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(internal::readUint(c.bytes, c.width, kPublish), c.value);
    const Wire short_in(c.bytes.begin(), c.bytes.end() - 1);
    EXPECT_EQ(ErrorOf(internal::readUint(short_in, c.width, kPuback)),
              Error("insufficient buffer size", kPuback));
    Wire short_out(c.bytes.size() - 1);
    EXPECT_EQ(ErrorOf(internal::writeUint(short_out, c.value, c.width, kPuback)),
              Error("insufficient buffer size", kPuback));
  }
}

// Width 3, which neither helper supports, ends the process with code 2 and the shown message
// instead of returning an error.
TEST(UintDeathTest, UnsupportedWidthStopsTheProcess) {
  const Wire in{1, 2, 3};
  EXPECT_EXIT((void)internal::readUint(in, 3, kPublish), ::testing::ExitedWithCode(2),
              "unsupported uint width");
  Wire out(3);
  EXPECT_EXIT((void)internal::writeUint(out, 1, 3, kPublish), ::testing::ExitedWithCode(2),
              "unsupported uint width");
}

// A length-prefixed text takes a two-byte big-endian length and then the bytes, so 65,535 is the
// longest: 65,537 bytes with prefix 0xFF 0xFF.
TEST(LPBytes, LimitsAndShortBuffers) {
  const std::string max(65'535, 'x');
  Wire out(2 + max.size());
  auto n = internal::writeLPBytes(out, max, kPublish);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 65'537u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);

  const std::string over(65'536, 'x');
  Wire big(2 + over.size());
  EXPECT_EQ(ErrorOf(internal::writeLPBytes(big, over, kPublish)),
            Error("length 65536 greater than allowed 65535 bytes", kPublish));
  // "abc" needs 2 + 3 = 5 bytes, one more than given.
  Wire small(4);
  EXPECT_EQ(ErrorOf(internal::writeLPBytes(small, "abc", kPublish)),
            Error("insufficient buffer size", kPublish));

  // No prefix, half a prefix, and a prefix of 3 with only 2 bytes after it all fail.
  const Wire short_reads[] = {{}, {0x00}, {0x00, 0x03, 'a', 'b'}};
  for (const Wire& in : short_reads) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(ErrorOf(internal::readLPBytes(in, kSubscribe)),
              Error("insufficient buffer size", kSubscribe));
  }
  // Reading stops at the declared length: the fourth text byte is left over and n counts 2 + 3 =
  // 5.
  const Wire in = MakeWire({0x00, 0x03, "abcd"});
  auto r = internal::readLPBytes(in, kSubscribe);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes, "abc");
  EXPECT_EQ(r->n, 5u);
}

// Every decoder checks the fixed header the same way; the error carries the
// decoder's packet type.
TEST(Header, EveryDecoderRefusesBadFraming) {
  for (std::uint8_t v = 1; v <= 14; ++v) {
    const Type t = v;
    SCOPED_TRACE(t.String());
    // first is a correct first byte for the type; other names the next type, wrapping 14 to 1, so
    // each decoder sees a valid but wrong type, as type 3 seeing 0x40 and reporting invalid type
    // 4.
    const std::uint8_t first = static_cast<std::uint8_t>(v << 4 | internal::defaultFlags(t));
    const std::uint8_t other = static_cast<std::uint8_t>((v % 14 + 1) << 4);
    const struct {
      Wire in;
      std::string text;
    } cases[] = {
        {{}, "insufficient buffer size"},
        {{first}, "insufficient buffer size"},
        {{other, 0x00}, fmt::format("invalid type {}", v % 14 + 1)},
        {{first, 0x80, 0x80, 0x80, 0x80, 0x01}, "error reading variable integer"},
        {{first, 0x80}, "error reading variable integer"},
        {{first, 0x05, 0x00, 0x01}, "remaining length (5) is greater than remaining buffer (2)"},
        {{first, 0x80, 0x01, 0x00}, "remaining length (128) is greater than remaining buffer (1)"},
    };
    // Rows cover an empty or one-byte input, a five-byte remaining length, an integer cut off
    // after one byte, and lengths of 5 and 128 with only 2 and 1 bytes left; every decoder must
    // give the same text.
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.in));
      // A fresh record for each row, since a failed decode may leave a record partly filled.
      auto rec = NewRecord(t);
      EXPECT_EQ(ErrorOf(DecodeExact(*rec, c.in)), Error(c.text, t));
    }
    if (t != kPublish) {
      // A wrong flag nibble; PUBLISH carries its own flags there.
      const std::uint8_t flipped = first ^ 0x01;
      auto rec = NewRecord(t);
      EXPECT_EQ(ErrorOf(DecodeExact(*rec, Wire{flipped, 0x00})),
                Error(fmt::format("invalid flags, expected {}, got {}", internal::defaultFlags(t),
                                  flipped & 0x0F),
                      t));
    }
  }
}

// Len() counts the remaining-length integer in 1 to 4 bytes, and Encode
// writes exactly that many bytes.
TEST(Header, LenFollowsRemainingLengthSize) {
  const struct {
    std::size_t rl;
    std::size_t len;
    Wire head;
  } cases[] = {
      {127, 129, {0x30, 0x7F}},
      {128, 131, {0x30, 0x80, 0x01}},
      {16'383, 16'386, {0x30, 0xFF, 0x7F}},
      {16'384, 16'388, {0x30, 0x80, 0x80, 0x01}},
      {2'097'152, 2'097'157, {0x30, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rl);
    Publish p;
    p.Message.Topic = "t";
    // The topic "t" costs 2 + 1 = 3 bytes and a QoS 0 PUBLISH carries no identifier, so a payload
    // of rl - 3 bytes makes the remaining length exactly rl; for 128 that gives 1 + 2 + 128 = 131.
    p.Message.Payload = Bytes(std::string(c.rl - 3, 'p'));
    EXPECT_EQ(p.Len(), c.len);
    auto wire = EncodeExact(p);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    EXPECT_EQ(Wire(wire->begin(), wire->begin() + c.head.size()), c.head);
    // Detection, a full decode and the payload size all have to agree with Len() on the same
    // bytes.
    const Detection d = DetectPacket(*wire);
    EXPECT_EQ(d.length, c.len);
    Publish back;
    EXPECT_EQ(DecodeExact(back, *wire), c.len);
    EXPECT_EQ(back.Message.Payload.size(), c.rl - 3);
  }
}

}  // namespace
}  // namespace brontel::packet
