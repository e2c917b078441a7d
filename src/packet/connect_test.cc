/*
 * Tests the connection records against hand-written wire bytes. Each record must encode to exactly
 * the expected bytes, report that size from Len, and decode back to equal fields. Refusal tables
 * pair malformed wires or invalid records with the exact error text and packet type they must
 * produce. Records start from BasicConnect or FullConnect, are optionally changed through
 * BasicConnectWith, and are compared field by field. connectWith builds minimal CONNECTs for the
 * decode refusals.
 */
#include "packet/connect.h"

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
using internal::Piece;
using internal::Refusal;
using internal::Wire;

// The smallest valid CONNECT: client id c1, keep-alive 60, clean session and level 4, with no
// will, user name or password.
Connect BasicConnect() {
  Connect c;
  c.ClientID = "c1";
  c.KeepAlive = 60;
  c.CleanSession = true;
  c.Version = 4;
  return c;
}

// BasicConnect() as `change` leaves it.
template <typename Change>
Connect BasicConnectWith(Change change) {
  Connect c = BasicConnect();
  change(c);
  return c;
}

// A CONNECT with every optional part: will, user name and password.
Connect FullConnect() {
  Connect c = BasicConnect();
  c.KeepAlive = 10;
  c.Username = "u";
  c.Password = "pw";
  c.Will = Message{"w", Bytes(std::string("bye")), 1, true};
  return c;
}

// Type byte 0x10 and remaining length 14, then the MQTT name with its length, level 4, flags 0x02
// (clean session only), keep-alive 0x003C = 60 and the client id with its length.
const Wire kBasicConnectWire =
    MakeWire({0x10, 0x0E, 0x00, 0x04, "MQTT", 0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, "c1"});

// Remaining length 0x1D = 29: the basic part's 14, plus 3 for will topic w, 5 for payload bye, 3
// for user u and 4 for password pw.
const Wire kFullConnectWire = MakeWire({0x10, 0x1D,  0x00, 0x04, "MQTT", 0x04,
                                        0xEE,  // user, password, will retain, QoS 1, will, clean
                                        0x00, 0x0A,  0x00, 0x02, "c1",   0x00, 0x01, "w", 0x00,
                                        0x03, "bye", 0x00, 0x01, "u",    0x00, 0x02, "pw"});

// Checks every public field; Will is compared as a whole optional message.
void ExpectSameConnect(const Connect& got, const Connect& want) {
  EXPECT_EQ(got.ClientID, want.ClientID);
  EXPECT_EQ(got.KeepAlive, want.KeepAlive);
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.CleanSession, want.CleanSession);
  EXPECT_EQ(got.Will, want.Will);
  EXPECT_EQ(got.Version, want.Version);
}

// Each case checks Len, the exact encoded bytes, and that decoding those bytes consumes all of
// them and rebuilds the same record.
TEST(Connect, EncodesAndDecodesKnownBytes) {
  const struct {
    std::string name;
    Connect record;
    Wire wire;
  } cases[] = {
      {"basic", BasicConnect(), kBasicConnectWire},
      {"mqtt 3.1", BasicConnectWith([](Connect& c) { c.Version = 3; }),
       MakeWire({0x10, 0x10, 0x00, 0x06, "MQIsdp", 0x03, 0x02, 0x00, 0x3C, 0x00, 0x02, "c1"})},
      {"full", FullConnect(), kFullConnectWire},
      {"will QoS 2 without retain, persistent session", BasicConnectWith([](Connect& c) {
         // Flags 0x14 are will QoS 2 (0x10) plus the will flag (0x04) with clean session clear.
         // The empty payload still takes two length bytes, giving remaining length 14 + 5 + 2 = 21
         // = 0x15.
         c.CleanSession = false;
         c.Will = Message{"a/b", Bytes(), 2, false};
       }),
       MakeWire({0x10, 0x15, 0x00, 0x04, "MQTT", 0x04, 0x14, 0x00, 0x3C, 0x00, 0x02, "c1", 0x00,
                 0x03, "a/b", 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.Len(), c.wire.size());
    EXPECT_EQ(EncodeExact(c.record), c.wire);
    Connect back;
    EXPECT_EQ(DecodeExact(back, c.wire), c.wire.size());
    ExpectSameConnect(back, c.record);
  }
}

// Version 0 must size and encode exactly like level 4: 16 bytes, identical to the basic wire.
TEST(Connect, VersionZeroEncodesAsMQTT311) {
  Connect c = BasicConnect();
  c.Version = 0;
  EXPECT_EQ(c.Len(), 16u);
  EXPECT_EQ(EncodeExact(c), kBasicConnectWire);
}

TEST(Connect, EmptyUsernameIsNeverSent) {
  Connect c = BasicConnect();
  c.Username = "";
  auto wire = EncodeExact(c);
  ASSERT_TRUE(wire.has_value());
  // Index 9 is the flags byte: the 2 header bytes, the 6 name bytes and the level byte come before
  // it.
  EXPECT_EQ((*wire)[9], 0x02);  // only the clean-session flag
}

// Flags 0xC2 set user name, password and clean session; the two zero-length fields must replace
// the old texts.
TEST(Connect, DecodesFlaggedEmptyFieldsAsEmptyTexts) {
  // User name and password flags set with zero-length fields.
  const Wire in = MakeWire({0x10, 0x12, 0x00, 0x04, "MQTT", 0x04, 0xC2, 0x00, 0x00, 0x00, 0x02,
                            "c1", 0x00, 0x00, 0x00, 0x00});
  // The old values make a decode that skipped these fields visible.
  Connect c;
  c.Username = "old";
  c.Password = "old";
  EXPECT_EQ(DecodeExact(c, in), in.size());
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.Password, "");
}

// Decoding overwrites every field, so a reused record keeps nothing of the
// packet it held before.
TEST(Connect, DecodeOverwritesEveryField) {
  // Starting from the fullest record with another version gives every field an earlier value that
  // decode must replace.
  Connect c = FullConnect();
  c.Version = 3;
  EXPECT_EQ(DecodeExact(c, kBasicConnectWire), kBasicConnectWire.size());
  ExpectSameConnect(c, BasicConnect());
}

// Builds a CONNECT from the given name, level, flags and client id, with keep-alive 60. The
// remaining length is the body size in a single byte, so bodies must stay under 128 bytes.
Wire connectWith(Piece name, int level, int flags, Piece client_id) {
  Wire body = MakeWire({std::move(name), level, flags, 0x00, 0x3C, std::move(client_id)});
  Wire out{0x10, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Connect, DecodeRefusals) {
  // Each piece holds a field's 2-byte length and its text; building the std::string with an
  // explicit size keeps the leading zero byte.
  const Piece mqtt(std::string("\0\4MQTT", 6));
  const Piece mqisdp(std::string("\0\6MQIsdp", 8));
  const Piece c1(std::string("\0\2c1", 4));
  // A zero length with no text, which is the empty client id.
  const Piece empty_id(std::string("\0\0", 2));
  // Flag bytes here: 0x02 is clean session alone, 0x03 adds the reserved bit, 0x1A and 0x1E carry
  // will QoS 3 without and with the will flag, 0x22 adds will retain, 0x0A adds will QoS 1, 0x42
  // adds password, 0x06 the will flag, 0x82 the user name, and 0x00 clears clean session.
  const Refusal cases[] = {
      {"MQTT at level 3", connectWith(mqtt, 3, 0x02, c1), "invalid protocol version string (MQTT)"},
      {"MQIsdp at level 4", connectWith(mqisdp, 4, 0x02, c1),
       "invalid protocol version string (MQIsdp)"},
      {"level 5", connectWith(mqtt, 5, 0x02, c1), "invalid protocol version (5)"},
      {"level 0", connectWith(mqtt, 0, 0x02, c1), "invalid protocol version (0)"},
      {"reserved bit", connectWith(mqtt, 4, 0x03, c1), "reserved bit 0 is not 0"},
      {"will QoS 3 without will flag", connectWith(mqtt, 4, 0x1A, c1),
       "invalid QOS level (3) for will message"},
      {"will QoS 3 with will flag", connectWith(mqtt, 4, 0x1E, c1),
       "invalid QOS level (3) for will message"},
      {"will retain without will flag", connectWith(mqtt, 4, 0x22, c1),
       "if the will flag is set to 0 the will qos and will retain fields must be set to zero"},
      {"will QoS without will flag", connectWith(mqtt, 4, 0x0A, c1),
       "if the will flag is set to 0 the will qos and will retain fields must be set to zero"},
      {"password without user name", connectWith(mqtt, 4, 0x42, c1),
       "password flag is set but username flag is not set"},
      {"empty client id, persistent session", connectWith(mqtt, 4, 0x00, empty_id),
       "clean session must be 1 if client id is zero length"},
      {"will flag but no will fields", connectWith(mqtt, 4, 0x06, c1), "insufficient buffer size"},
      {"user name flag but no field", connectWith(mqtt, 4, 0x82, c1), "insufficient buffer size"},
      {"client id longer than the packet",
       connectWith(mqtt, 4, 0x02, Piece(std::string("\0\5c1", 4))), "insufficient buffer size"},
      {"no keep-alive", MakeWire({0x10, 0x08, 0x00, 0x04, "MQTT", 0x04, 0x02}),
       "insufficient buffer size"},
      {"bad flag nibble", MakeWire({0x11, 0x00}), "invalid flags, expected 0, got 1"},
      {"truncated", Wire(kBasicConnectWire.begin(), kBasicConnectWire.end() - 1),
       "remaining length (14) is greater than remaining buffer (13)"},
  };
  ExpectDecodeRefusals<Connect>(kConnect, cases);
}

// Remaining length 12 is the basic 14 minus the two client id bytes; an empty id decodes when
// clean session is set.
TEST(Connect, EmptyClientIDWithCleanSessionDecodes) {
  const Wire in = MakeWire({0x10, 0x0C, 0x00, 0x04, "MQTT", 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00});
  Connect c;
  EXPECT_EQ(DecodeExact(c, in), in.size());
  EXPECT_EQ(c.ClientID, "");
  EXPECT_TRUE(c.CleanSession);
}

TEST(Connect, FieldsAreReadOnlyWithinThePacket) {
  // The client id's length reaches past the remaining length into bytes that
  // follow in the buffer: refused, not read.
  const Wire in =
      MakeWire({0x10, 0x0E, 0x00, 0x04, "MQTT", 0x04, 0x02, 0x00, 0x3C, 0x00, 0x04, "c1", "xx"});
  Connect c;
  // The client id length 4 asks for c1 plus the xx that lies beyond the 14-byte remaining length,
  // so the read fails.
  EXPECT_EQ(ErrorOf(DecodeExact(c, in)), Error("insufficient buffer size", kConnect));
  // Bytes after a whole packet are ignored.
  Wire longer = kBasicConnectWire;
  // 0xE0 0x00 is a whole DISCONNECT after the CONNECT; decoding stops at the CONNECT's end and
  // reports only its size.
  longer.push_back(0xE0);
  longer.push_back(0x00);
  EXPECT_EQ(DecodeExact(c, longer), kBasicConnectWire.size());
}

// Each record must fail to encode with exactly the given text, tagged with kConnect.
TEST(Connect, EncodeRefusals) {
  const struct {
    std::string name;
    Connect record;
    std::string text;
  } cases[] = {
      {"version 5", BasicConnectWith([](Connect& c) { c.Version = 5; }),
       "unsupported protocol version 5"},
      {"empty will topic", BasicConnectWith([](Connect& c) {
         c.Will = Message{"", Bytes(std::string("x")), 0, false};
       }),
       "will topic is empty"},
      {"will QoS 3", BasicConnectWith([](Connect& c) {
         // QoS 3 fits in the field, but Encode accepts only 0 to 2.
         c.Will = Message{"w", Bytes(), 3, false};
       }),
       "invalid will qos level 3"},
      {"empty client id, persistent session", BasicConnectWith([](Connect& c) {
         // Encode must refuse this pair just as Decode does.
         c.ClientID = "";
         c.CleanSession = false;
       }),
       "clean session must be 1 if client id is zero length"},
      {"password without user name", BasicConnectWith([](Connect& c) { c.Password = "secret"; }),
       "password set without username"},
      {"client id of 65536 bytes",
       BasicConnectWith([](Connect& c) { c.ClientID = std::string(65'536, 'c'); }),
       "length 65536 greater than allowed 65535 bytes"},
      {"user name of 65536 bytes",
       BasicConnectWith([](Connect& c) { c.Username = std::string(65'536, 'u'); }),
       "length 65536 greater than allowed 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(EncodeExact(c.record)), Error(c.text, kConnect));
  }
}

// The will payload is shown in lowercase hex and a set password as the mask; an absent will prints
// nil and an empty password prints as empty quotes.
TEST(Connect, StringMasksThePassword) {
  EXPECT_EQ(FullConnect().String(),
            "<Connect ClientID=\"c1\" KeepAlive=10 Username=\"u\" Password=\"********\" "
            "CleanSession=true Will=<Message Topic=\"w\" QOS=1 Retain=true Payload=627965> "
            "Version=4>");
  EXPECT_EQ(BasicConnect().String(),
            "<Connect ClientID=\"c1\" KeepAlive=60 Username=\"\" Password=\"\" "
            "CleanSession=true Will=nil Version=4>");
}

// Each case encodes and prints the record, then decodes into a record preset to different values,
// so a field that decode left alone would show up.
TEST(Connack, EncodesAndDecodesKnownBytes) {
  const struct {
    bool session_present;
    std::uint8_t code;
    Wire wire;
    std::string text;
  } cases[] = {
      {false, 0, {0x20, 0x02, 0x00, 0x00}, "<Connack SessionPresent=false ReturnCode=0>"},
      {true, 0, {0x20, 0x02, 0x01, 0x00}, "<Connack SessionPresent=true ReturnCode=0>"},
      {false, 5, {0x20, 0x02, 0x00, 0x05}, "<Connack SessionPresent=false ReturnCode=5>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Connack rec;
    rec.SessionPresent = c.session_present;
    rec.ReturnCode = c.code;
    EXPECT_EQ(rec.Len(), 4u);
    EXPECT_EQ(EncodeExact(rec), c.wire);
    EXPECT_EQ(rec.String(), c.text);
    Connack back;
    back.SessionPresent = !c.session_present;
    back.ReturnCode = 3;
    EXPECT_EQ(DecodeExact(back, c.wire), 4u);
    EXPECT_EQ(back.SessionPresent, c.session_present);
    EXPECT_EQ(back.ReturnCode, c.code);
  }
}

// Acknowledge flags may only use bit 0 and return codes stop at 5. A remaining length of 1 leaves
// the return code unread, and 0x22 carries flag nibble 2 where CONNACK needs 0.
TEST(Connack, Refusals) {
  const Refusal decode_cases[] = {
      {"flag bit 1", {0x20, 0x02, 0x02, 0x00}, "bits 7-1 in acknowledge flags are not 0"},
      {"flag bit 7", {0x20, 0x02, 0x80, 0x00}, "bits 7-1 in acknowledge flags are not 0"},
      {"return code 6", {0x20, 0x02, 0x00, 0x06}, "invalid return code (6)"},
      {"one byte of two", {0x20, 0x01, 0x00}, "insufficient buffer size"},
      {"flag nibble 2", {0x22, 0x02, 0x00, 0x00}, "invalid flags, expected 0, got 2"},
  };
  ExpectDecodeRefusals<Connack>(kConnack, decode_cases);
  // Encode refuses an invalid code as well, with the same text that decode uses.
  Connack bad;
  bad.ReturnCode = 6;
  EXPECT_EQ(ErrorOf(EncodeExact(bad)), Error("invalid return code (6)", kConnack));
}

// Covers every valid code, the first invalid one and the largest byte value.
TEST(ConnackCode, TextsAndValidity) {
  const struct {
    std::uint8_t code;
    std::string_view text;
  } cases[] = {
      {0, "connection accepted"},
      {1, "connection refused: unacceptable protocol version"},
      {2, "connection refused: identifier rejected"},
      {3, "connection refused: server unavailable"},
      {4, "connection refused: bad user name or password"},
      {5, "connection refused: not authorized"},
      {6, "invalid connack code"},
      {255, "invalid connack code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.code});
    const ConnackCode code = c.code;
    EXPECT_EQ(code.String(), c.text);
    EXPECT_EQ(code.Valid(), c.code < 6);
  }
}

// Runs each header-only packet through a Generic pointer, checking its two bytes, its text and two
// refusals.
TEST(NakedPackets, BytesTextsAndRefusals) {
  Pingreq pingreq;
  Pingresp pingresp;
  Disconnect disconnect;
  const struct {
    Generic* rec;
    std::uint8_t first;
    std::string text;
  } cases[] = {
      {&pingreq, 0xC0, "<Pingreq>"},
      {&pingresp, 0xD0, "<Pingresp>"},
      {&disconnect, 0xE0, "<Disconnect>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Wire wire{c.first, 0x00};
    EXPECT_EQ(c.rec->Len(), 2u);
    EXPECT_EQ(EncodeExact(*c.rec), wire);
    EXPECT_EQ(c.rec->String(), c.text);
    EXPECT_EQ(DecodeExact(*c.rec, wire), 2u);
    const Type t = c.rec->Type();
    // Remaining length 1 with one body byte is a complete packet that is not empty, so only the
    // zero-length rule can refuse it.
    EXPECT_EQ(ErrorOf(DecodeExact(*c.rec, Wire{c.first, 0x01, 0x00})),
              Error("expected zero remaining length", t));
    // OR-ing 1 into the first byte sets the flag nibble to 1 while keeping the type nibble.
    EXPECT_EQ(ErrorOf(DecodeExact(*c.rec, Wire{static_cast<std::uint8_t>(c.first | 1), 0x00})),
              Error("invalid flags, expected 0, got 1", t));
  }
}

}  // namespace
}  // namespace brontel::packet
