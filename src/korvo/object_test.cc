/*
 * Checks korvo's MessagePack and JSON codecs against exact bytes and round trips. The Empty, Inner
 * and Outer records are registered through ObjectFields in the korvo namespace, so the header's
 * Record concept picks them up. Enc gives each encoding as hex, which the tests compare with
 * expected strings. The decode tests start from non-zero targets so that they show which fields
 * the decoder overwrites, resets or leaves alone.
 */
#include "korvo/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testutil/hex.h"

namespace brontel::korvo {

// A record with no fields; it must encode as the empty fixmap 0x80.
struct Empty {};
template <>
struct ObjectFields<Empty> {
  static constexpr auto kFields = std::make_tuple();
};

struct Inner {
  std::string Name;
  std::int32_t N = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
template <>
struct ObjectFields<Inner> {
  static constexpr auto kFields =
      std::make_tuple(Field("Name", &Inner::Name), Field("N", &Inner::N));
};

// Holds one field of each supported kind. The order in kFields sets the key order in both the
// MessagePack and the JSON output.
struct Outer {
  Inner In;
  std::optional<Inner> Ptr;
  std::vector<std::int64_t> List;
  std::map<std::string, std::string> Tags;
  Time At{};
  Bytes Data;
  bool Flag = false;
  double Ratio = 0;
  friend bool operator==(const Outer&, const Outer&) = default;
};
template <>
struct ObjectFields<Outer> {
  static constexpr auto kFields = std::make_tuple(
      Field("In", &Outer::In), Field("Ptr", &Outer::Ptr), Field("List", &Outer::List),
      Field("Tags", &Outer::Tags), Field("At", &Outer::At), Field("Data", &Outer::Data),
      Field("Flag", &Outer::Flag), Field("Ratio", &Outer::Ratio));
};

namespace {

using namespace std::string_literals;
using testutil::Hex;

// On an encode failure this records a test failure and returns an empty string, so the comparison
// that follows fails instead of dereferencing an error.
template <typename T>
std::string Enc(const T& v) {
  auto r = EncodeObject(v);
  EXPECT_TRUE(r.has_value());
  return r ? Hex(*r) : "";
}

// 0x84 is a fixmap with four entries. Its keys follow the order in kFields, not alphabetical
// order.
TEST(ObjectCodec, StoredPacketRecordsAreByteExact) {
  packet::Message m{"a", Bytes(std::string("x")), 1, false};
  // 84 "Topic" "a" "Payload" bin8 "x" "QOS" 1 "Retain" false
  EXPECT_EQ(Enc(m), "84a5546f706963a161a75061796c6f6164c40178a3514f5301a652657461696ec2");
  packet::Subscription s{"a/b", 1};
  EXPECT_EQ(Enc(s), "82a5546f706963a3612f62a3514f5301");
  // No payload is stored as nil and read back as an empty payload.
  packet::Message none{"t", Bytes(), 2, true};
  EXPECT_EQ(Enc(none), "84a5546f706963a174a75061796c6f6164c0a3514f5302a652657461696ec3");
  // Starts with a non-empty payload, so the equality check proves that a nil Payload resets it to
  // empty Bytes.
  packet::Message back{"old", Bytes(std::string("old")), 0, false};
  ASSERT_TRUE(DecodeObject(*EncodeObject(none), back));
  EXPECT_EQ(back, none);
}

// The cases sit on each boundary. For example, 127 is still a positive fixint, 128 needs uint8
// (cc80), -32 is the last negative fixint and -33 needs int8 (d0df). Non-negative int64 values
// take the unsigned forms.
TEST(ObjectCodec, IntegersTakeTheirShortestForm) {
  const struct {
    std::int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295LL, "ceffffffff"},
      {4294967296LL, "cf0000000100000000"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648LL, "d280000000"},
      {-2147483649LL, "d3ffffffff7fffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Enc(c.v), c.hex);
    // Starts at 7, so a decode that wrote nothing would fail the check even for the case 0.
    std::int64_t back = 7;
    ASSERT_TRUE(DecodeObject(*EncodeObject(c.v), back));
    EXPECT_EQ(back, c.v);
  }
  EXPECT_EQ(Enc(std::uint64_t{18446744073709551615ULL}), "cfffffffffffffffff");
  EXPECT_EQ(Enc(std::uint8_t{200}), "ccc8");
}

// str has a fix form up to 31 bytes. bin has none, so a 1-byte Bytes value already takes bin8
// (c401).
TEST(ObjectCodec, StringAndBinaryHeadersFollowTheLength) {
  const struct {
    std::size_t len;
    const char* str_head;
    const char* bin_head;
  } cases[] = {
      {1, "a1", "c401"},
      {31, "bf", "c41f"},
      {32, "d920", "c420"},
      {255, "d9ff", "c4ff"},
      {256, "da0100", "c50100"},
      {65535, "daffff", "c5ffff"},
      {65536, "db00010000", "c600010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string body(c.len, 'z');
    EXPECT_EQ(Enc(body).substr(0, std::string(c.str_head).size()), c.str_head);
    EXPECT_EQ(Enc(Bytes(body)).substr(0, std::string(c.bin_head).size()), c.bin_head);
    // Each pair of hex digits is one header byte. For len 32, "d920" adds 2 bytes, giving 34 in
    // all.
    EXPECT_EQ(EncodeObject(body)->size(), c.len + std::string(c.str_head).size() / 2);
  }
}

TEST(ObjectCodec, EmptyRecordIsTheEmptyMap) { EXPECT_EQ(Enc(Empty{}), "80"); }

TEST(ObjectCodec, NestedRecordRoundTrips) {
  Outer o;
  o.In = {"in", -5};
  o.Ptr = Inner{"p", 300};
  o.List = {1, -2, 70000};
  o.Tags = {{"a", "1"}, {"b", "2"}};
  o.At = internal::FromUnix(1700000000, 123456789);
  // The embedded zero byte checks that bin keeps every byte of the value.
  o.Data = Bytes(std::string("\x00\xff", 2));
  o.Flag = true;
  o.Ratio = 0.25;
  Outer back;
  ASSERT_TRUE(DecodeObject(*EncodeObject(o), back));
  EXPECT_EQ(back, o);
  // An unset optional is nil; an instant is [seconds, nanoseconds].
  Outer plain;
  plain.At = internal::FromUnix(1, 2);
  const std::string hex = Enc(plain);
  EXPECT_NE(hex.find(Hex("Ptr") + "c0"), std::string::npos);
  // 92 is a two-element array holding seconds 1 and nanoseconds 2.
  EXPECT_NE(hex.find(Hex("At") + "920102"), std::string::npos);
}

TEST(ObjectCodec, DecoderAcceptsArraysUnknownNamesAndNil) {
  const struct {
    std::string name;
    std::string data;
    Inner want;
  } cases[] = {
      // map in another order with an unknown entry
      {"map", "\x83\xa1N\x05\xa5Other\xc3\xa4Name\xa2hi", {"hi", 5}},
      // positional array
      {"array", "\x92\xa2hi\x05", {"hi", 5}},
      // short array leaves the rest alone
      {"short array", "\x91\xa2hi", {"hi", 9}},
      // nil resets a field to its zero value
      {"nil field", std::string("\x82\xa4Name\xc0\xa1N\x05", 10), {"", 5}},
      // bin is accepted for a string field
      {"bin text", "\x81\xa4Name\xc4\x02hi", {"hi", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields missing from the input keep "old"/9. That is why the short array and bin cases expect
    // N 9.
    Inner got{"old", 9};
    ASSERT_TRUE(DecodeObject(c.data, got));
    EXPECT_EQ(got, c.want);
  }
}

// Each case must fail: c1 is never a valid first byte, a str is not a record, and 2^56 does not
// fit the int32 N. The "s literal keeps its zero bytes. The huge declared lengths exceed the
// input, so Unpack refuses them before allocating.
TEST(ObjectCodec, DecoderRejectsBadData) {
  const struct {
    std::string name;
    std::string data;
  } cases[] = {
      {"not msgpack", "\xc1"},
      {"truncated", "\x82\xa4Na"},
      {"empty", ""},
      {"wrong kind", "\xa3xyz"},
      {"field kind", "\x81\xa1N\xa1x"},
      {"huge declared array", "\xdd\xff\xff\xff\xff\x01"},
      {"huge declared string", "\xdb\xff\xff\xff\xf0x"},
      {"out of range", "\x81\xa1N\xcf\x01\x00\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner got;
    EXPECT_FALSE(DecodeObject(c.data, got));
  }
}

TEST(JsonCodec, RecordsAreObjectsInFieldOrder) {
  Outer o;
  o.In = {"in", 3};
  o.At = internal::FromUnix(1700000000, 500000000);
  o.Data = Bytes(std::string("hello"));
  auto text = EncodeJson(o);
  ASSERT_TRUE(text);
  // Empty containers encode as [] and {}, not null. A zero double dumps as 0.0, and 500000000 ns
  // shows as the ".5" fraction.
  EXPECT_EQ(*text, R"({"In":{"Name":"in","N":3},"Ptr":null,"List":[],"Tags":{},)"
                   R"("At":"2023-11-14T22:13:20.5Z","Data":"aGVsbG8=","Flag":false,"Ratio":0.0})");
  Outer back;
  ASSERT_TRUE(DecodeJson(*text, back));
  EXPECT_EQ(back, o);
  EXPECT_FALSE(DecodeJson("{", back));
  // A string for the integral N fails the whole decode.
  EXPECT_FALSE(DecodeJson(R"({"In":{"N":"x"}})", back));
}

}  // namespace
}  // namespace brontel::korvo
