/*
 * Checks the CoAP datagram codec against hand-built byte strings: exact encodings of each option
 * header form, decode errors and leniencies, skipping of unknown or out-of-limit options, and the
 * names of types and codes. Most cases build a Message, encode it, compare the hex, then decode
 * the result and compare again. The decode helper flags a failed decode but still returns the
 * message, so later expectations in a test can run. A last test feeds truncated and random
 * datagrams to check that the decoder stays inside its input.
 */
#include "coap/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "testutil/hex.h"

namespace brontel::coap {
namespace {

using testutil::Hex;

// Each value is cut to its low 8 bits, so header bytes above 0x7F can be written as plain numbers.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// Goes through the string_view overload; on failure EXPECT_TRUE records the error and the partly
// filled message is still returned.
Message decode(std::string_view datagram) {
  Message m;
  EXPECT_TRUE(m.UnmarshalBinary(datagram));
  return m;
}

TEST(Message, EncodesKnownDatagram) {
  Message m;
  m.Type = COAPType::Confirmable;
  m.Code = COAPCode::POST;
  m.MessageID = 0x1234;
  m.Token = bytes({0xAB});
  m.SetPathString("pub");
  m.Payload = "hi";
  auto out = m.MarshalBinary();
  ASSERT_TRUE(out);
  // 0x41 is version 1, Confirmable, token length 1; 02 is POST; 1234 is the ID; ab is the token;
  // b3 is Uri-Path (delta 11) with length 3, then "pub"; ff is the payload marker before "hi".
  EXPECT_EQ(Hex(*out), "41021234abb3707562ff6869");
}

TEST(Message, OptionHeaderForms) {
  const struct {
    const char* name;
    std::vector<Option> opts;
    std::string want;  // hex of the bytes after the 4-byte header
  } cases[] = {
      // 60 after 11: delta 49 = 13 + 36.
      {"delta with one extension byte",
       {{URIPath, std::string("a")}, {Size1, std::uint32_t{7}}},
       "b161"
       "d12407"},
      // Delta 15 = 13 + 2, length 13 = 13 + 0.
      {"length with one extension byte",
       {{URIQuery, std::string(13, 'q')}},
       "dd0200" + Hex(std::string(13, 'q'))},
      // Delta 35 = 13 + 22, length 300 = 269 + 0x001f.
      {"length with two extension bytes",
       {{ProxyURI, std::string(300, 'x')}},
       "de16001f" + Hex(std::string(300, 'x'))},
      {"integers in the fewest bytes",
       {{MaxAge, std::uint32_t{0}},
        {MaxAge, std::uint32_t{255}},
        {MaxAge, std::uint32_t{256}},
        {MaxAge, std::uint32_t{0x10000}},
        {MaxAge, std::uint32_t{0x1000000}}},
       "d001"
       "01ff"
       "020100"
       "03010000"
       "0401000000"},
      {"media type", {{ContentFormat, MediaType::AppJSON}}, "c132"},
      {"equal numbers keep their order",
       {{URIQuery, std::string("b")}, {URIPath, std::string("p")}, {URIQuery, std::string("a")}},
       "b170"
       "4162"
       "0161"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.Type = COAPType::NonConfirmable;
    m.MessageID = 1;
    for (const Option& o : c.opts) {
      m.AddOption(o.ID, o.Value);
    }
    auto out = m.MarshalBinary();
    ASSERT_TRUE(out);
    // 0x50 is version 1, NonConfirmable and no token; 01 is the default GET code and 0001 the
    // message ID, so every case shares these four bytes.
    EXPECT_EQ(Hex(out->substr(0, 4)), "50010001");
    EXPECT_EQ(Hex(out->substr(4)), c.want);
    // And back: the decoded options are the ones set, in number order.
    Message back = decode(*out);
    // The encoder writes options in number order, and the last case shows that equal numbers keep
    // their insertion order, so a stable sort of the inputs gives the expected decoded order.
    std::vector<Option> sorted = c.opts;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Option& a, const Option& b) { return a.ID < b.ID; });
    EXPECT_EQ(back.options(), sorted);
  }
}

TEST(Message, RoundTrip) {
  Message m;
  m.Type = COAPType::Acknowledgement;
  m.Code = COAPCode::Content;
  m.MessageID = 0xFFFF;
  m.Token = "12345678";
  // Leading slashes are dropped, so the path decodes as the three segments a, b and c.
  m.SetPathString("//a/b/c");
  m.AddOption(ETag, std::string("raugsl"));
  m.AddOption(MaxAge, std::uint32_t{3});
  m.AddOption(LocationQuery, std::string("Basic x"));
  // The payload holds a zero byte and 0xFF, the marker's own value, so it must be taken as raw
  // bytes after the marker.
  m.Payload = std::string("\x00\xff\x01", 3);
  auto out = m.MarshalBinary();
  ASSERT_TRUE(out);
  Message back = decode(*out);
  EXPECT_EQ(back.Type, m.Type);
  EXPECT_EQ(back.Code, m.Code);
  EXPECT_EQ(back.MessageID, m.MessageID);
  EXPECT_EQ(back.Token, m.Token);
  EXPECT_EQ(back.Payload, m.Payload);
  EXPECT_EQ(back.Path(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(back.PathString(), "a/b/c");
  EXPECT_EQ(back.OptionText(LocationQuery), "Basic x");
  ASSERT_NE(back.Option(MaxAge), nullptr);
  EXPECT_EQ(std::get<std::uint32_t>(*back.Option(MaxAge)), 3u);
  // Option returns nullptr for a number the message never carried.
  EXPECT_EQ(back.Option(URIQuery), nullptr);
}

TEST(Message, EncodeRefusesLongToken) {
  Message m;
  m.Token = "123456789";
  // Nine bytes is one over kMaxTokenLen, so encoding refuses the token.
  EXPECT_EQ(m.MarshalBinary(), Result<std::string>(Fail(ErrInvalidTokenLen)));
  EXPECT_EQ(ErrInvalidTokenLen.text(), "invalid token length");
}

TEST(Message, OptionEditing) {
  Message m;
  m.AddOption(URIPath, std::vector<std::string>{"a", "b"});
  m.AddOption(URIQuery, std::string("q"));
  EXPECT_EQ(m.Options(URIPath).size(), 2u);
  // SetOption replaces both earlier segments with the single segment "c".
  m.SetOption(URIPath, std::string("c"));
  EXPECT_EQ(m.PathString(), "c");
  m.SetPath({"x", "y"});
  EXPECT_EQ(m.PathString(), "x/y");
  m.RemoveOption(URIPath);
  // With no Uri-Path left the joined path is empty, while the Uri-Query added earlier is
  // untouched.
  EXPECT_EQ(m.PathString(), "");
  EXPECT_EQ(m.OptionText(URIQuery), "q");
}

TEST(Message, DecodeErrors) {
  const struct {
    const char* name;
    std::string datagram;
    Error want;
    const char* text;
  } cases[] = {
      {"empty", "", ErrShortPacket, "short packet"},
      {"three bytes", bytes({0x40, 1, 0}), ErrShortPacket, "short packet"},
      {"version 0", bytes({0x00, 1, 0, 1}), ErrInvalidVersion, "invalid version"},
      {"token length 9", bytes({0x49, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}), ErrInvalidTokenLen,
       "invalid token length"},
      {"token cut short", bytes({0x42, 1, 0, 1, 0xAA}), ErrTruncated, "truncated"},
      {"delta nibble 15", bytes({0x40, 1, 0, 1, 0xF1, 'a'}), ErrExtendedOptionMarker,
       "unexpected extended option marker"},
      {"length nibble 15", bytes({0x40, 1, 0, 1, 0xBF}), ErrExtendedOptionMarker,
       "unexpected extended option marker"},
      {"missing one-byte delta extension", bytes({0x40, 1, 0, 1, 0xD0}), ErrTruncated, "truncated"},
      {"missing two-byte length extension", bytes({0x40, 1, 0, 1, 0x3E, 0x00}), ErrTruncated,
       "truncated"},
      {"value longer than the rest", bytes({0x40, 1, 0, 1, 0xB3, 'p', 'u'}), ErrTruncated,
       "truncated"},
  };
  // Examples: 0xD0 has delta nibble 13, which needs one extension byte that is missing; 0x3E has
  // length nibble 14, which needs two and gets one; 0xB3 promises a 3-byte Uri-Path value but only
  // 'p' and 'u' follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    Status st = m.UnmarshalBinary(c.datagram);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(st.error().text(), c.text);
  }
}

TEST(Message, DecodeLeniencies) {
  // Versions 2 and 3 read like version 1.
  for (int first : {0x80, 0xC0}) {
    // 0x80 or 0xC0 sets version 2 or 3, 0x10 makes the type NonConfirmable and 1 is the token
    // length; 0x45 is class 2, detail 5 (2 * 32 + 5 = 69, Content) and 0x7A is the token "z".
    Message m = decode(bytes({first | 0x10 | 1, 0x45, 0x12, 0x34, 0x7A, 0xB3, 'p', 'u', 'b'}));
    EXPECT_EQ(m.Type, COAPType::NonConfirmable);
    EXPECT_EQ(m.Code, COAPCode::Content);
    EXPECT_EQ(m.MessageID, 0x1234);
    EXPECT_EQ(m.Token, "z");
    EXPECT_EQ(m.PathString(), "pub");
  }
  // A marker with nothing after it is an empty payload.
  EXPECT_EQ(decode(bytes({0x40, 1, 0, 1, 0xFF})).Payload, "");
  // Without a marker the datagram may end after the options.
  EXPECT_EQ(decode(bytes({0x40, 1, 0, 1, 0xB1, 'a'})).PathString(), "a");
}

TEST(Message, DecodeSkipsUnknownAndOverlongOptions) {
  // A Uri-Path segment of 256 bytes (length 13 + 243) is dropped; the next one stays.
  std::string d = bytes({0x40, 1, 0, 1, 0xBD, 243}) + std::string(256, 's') + bytes({0x01, 'k'});
  // The second header's delta 0 builds on the skipped option's number 11, so "k" is Uri-Path: a
  // skipped option still moves the running option number forward.
  Message m = decode(d);
  EXPECT_EQ(m.Path(), std::vector<std::string>{"k"});

  // Option 9 (unknown) between known ones is skipped.
  m = decode(bytes({0x40, 1, 0, 1, 0x91, 'x', 0x21, 'p'}));
  // 0x91 is option 9 with one byte; 0x21 adds delta 2, reaching 11, Uri-Path.
  EXPECT_EQ(m.PathString(), "p");
  EXPECT_EQ(m.options().size(), 1u);

  // 267 = 11 + 256 must not fold onto Uri-Path; the payload still decodes.
  m = decode(bytes({0x40, 1, 0, 1, 0xD1, 254, 'x', 0xFF, 'h'}));
  // Delta 13 + 254 gives 267, more than the 255 an OptionID can hold.
  EXPECT_EQ(m.options().size(), 0u);
  EXPECT_EQ(m.Payload, "h");
  // The first number is 13 + 243 = 256 and the delta 11 after it makes 267, which cut to one byte
  // would read as Uri-Path; neither option may be kept.
  m = decode(bytes({0x40, 1, 0, 1, 0xD1, 243, 'x', 0xB1, 'y'}));
  EXPECT_EQ(m.options().size(), 0u) << "257 and 268 are unknown";

  // An ETag of 9 bytes is outside its limits; an integer of 5 bytes too.
  m = decode(bytes({0x40, 1, 0, 1, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA5, 1, 2, 3, 4, 5}));
  // 0x49 is ETag (delta 4) with 9 bytes; 0xA5 adds 10 to reach Max-Age (14) with a 5-byte value,
  // one byte more than a 32-bit integer needs.
  EXPECT_EQ(m.options().size(), 0u);

  // Accept keeps the low 2 bytes as a media type.
  m = decode(bytes({0x40, 1, 0, 1, 0xD2, 17 - 13, 0x00, 0x32}));
  ASSERT_NE(m.Option(Accept), nullptr);
  EXPECT_EQ(std::get<MediaType>(*m.Option(Accept)), MediaType::AppJSON);
}

TEST(Message, Names) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {String(COAPType::Confirmable), "Confirmable"},
      {String(COAPType::Reset), "Reset"},
      {String(static_cast<COAPType>(7)), "Unknown (0x7)"},
      {String(COAPCode::GET), "GET"},
      {String(COAPCode::NotFound), "NotFound"},
      {String(COAPCode::ProxyingNotSupported), "ProxyingNotSupported"},
      {String(static_cast<COAPCode>(0xc8)), "Unknown (0xc8)"},
  };
  // Values outside the enums print their number in hex, as the casts to 7 and 0xc8 show.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// Every prefix of a valid datagram and random bytes decode without reading
// past the input (the sanitizers watch the reads) and without crashing.
TEST(Message, RandomAndTruncatedDatagrams) {
  // The 300-byte query needs the two-byte length extension and 70000 a three-byte integer, so the
  // prefixes end inside several header and value forms.
  Message full;
  full.Token = "tok";
  full.SetPathString("a/b");
  full.AddOption(URIQuery, std::string(300, 'q'));
  full.AddOption(Size1, std::uint32_t{70000});
  full.Payload = "payload";
  auto enc = full.MarshalBinary();
  ASSERT_TRUE(enc);
  // Prefixes run from length 0 to the whole datagram; most fail to decode, so the status is
  // ignored and only the reads matter.
  for (std::size_t n = 0; n <= enc->size(); ++n) {
    // Each prefix is copied into a buffer of exactly its size.
    std::vector<std::uint8_t> cut(enc->begin(), enc->begin() + static_cast<std::ptrdiff_t>(n));
    Message m;
    (void)m.UnmarshalBinary(std::span<const std::uint8_t>(cut));
  }
  // A fixed seed makes the random datagrams the same on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 63 bytes.
    std::vector<std::uint8_t> d(rng() % 64);
    for (auto& b : d) {
      b = static_cast<std::uint8_t>(rng());
    }
    if (!d.empty() && i % 2 == 0) {
      // Masking with 0x37 clears the version bits and bit 3 of the token length, then 0x40 sets
      // version 1, so the token length is at most 7 and the type bits are kept.
      d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x37));  // a valid start, mostly
    }
    Message m;
    if (m.UnmarshalBinary(std::span<const std::uint8_t>(d))) {
      // What decodes re-encodes.
      EXPECT_TRUE(m.MarshalBinary());
    }
  }
}

}  // namespace
}  // namespace brontel::coap
