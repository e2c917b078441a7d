/*
 * Checks the membership wire format byte for byte. The encoder must choose one MessagePack form
 * per value. The decoder must accept the other forms, skip unknown keys, and refuse out-of-range,
 * malformed and truncated input. Both directions must agree with Python's msgpack. Expected bytes
 * are compared as lowercase hex through Hex, and each table-driven loop uses SCOPED_TRACE so a
 * failure names its case.
 */
#include "membership/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "membership/test_util.h"
#include "testutil/hex.h"

namespace brontel::membership {
namespace {

using testutil::Hex;
using namespace std::string_literals;

TEST(Encode, PingBytesAreExact) {
  const std::string msg = encode(MessageType::pingMsg, Ping{1, "a"});
  // 0x00 is the pingMsg type byte and 0x82 a fixmap of two entries. 0xa5, 0xa4 and 0xa1 are fixstr
  // headers of 5, 4 and 1 bytes, and the lone 0x01 is SeqNo as a positive fixint.
  EXPECT_EQ(Hex(msg), "0082a55365714e6f01a44e6f6465a161");
}

// Port 7946 is 0x1f0a, above 255, so it takes the uint16 form cd 1f0a. Incarnation 7 stays a
// one-byte fixint, and the 4-byte address is written as a fixstr, not as bin.
TEST(Encode, AliveWithMetaAndNilVsn) {
  const Alive a{.Incarnation = 7,
                .Node = "n1",
                .Addr = "\x7f\x00\x00\x01"s,
                .Port = 7946,
                .Meta = "hello",
                .Vsn = std::nullopt};
  std::string out;
  AppendRecord(out, a);
  // fixmap 6; keys in field order; Port as uint16; Meta fixstr; Vsn nil.
  EXPECT_EQ(Hex(out),
            "86"
            "ab496e6361726e6174696f6e07"
            "a44e6f6465a26e31"
            "a441646472a47f000001"
            "a4506f7274cd1f0a"
            "a44d657461a568656c6c6f"
            "a356736ec0");
}

TEST(Encode, StringFormsBySize) {
  // 31 bytes is the largest fixstr (a0 plus 31 gives bf). From 32 the encoder goes straight to
  // str16 because str8 is never written, and 65536 no longer fits 16 bits, so str32 takes over.
  const struct {
    std::size_t n;
    std::string header;
  } cases[] = {
      {0, "a0"},       {31, "bf"},        {32, "da0020"},        {40, "da0028"},
      {255, "da00ff"}, {65535, "daffff"}, {65536, "db00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string out;
    AppendRecord(out, ErrResp{std::string(c.n, 'x')});
    // fixmap 1, "Error", then the string header.
    const std::string prefix = "81a54572726f72";
    // header.size() / 2 turns hex digits into bytes. For n = 40 the str16 header is 3 bytes, so
    // the whole record is 7 + 3 + 40 = 50 bytes.
    EXPECT_EQ(Hex(out.substr(0, 7 + c.header.size() / 2)), prefix + c.header);
    EXPECT_EQ(out.size(), 7 + c.header.size() / 2 + c.n);
  }
}

// Each boundary moves to the next larger form. 127 is the last positive fixint; 128 needs uint8
// (cc), 256 uint16, 65536 uint32 and 2^32 uint64. -32 is the last negative fixint; -33 needs int8
// (0xdf is -33 in two's complement), -129 int16 and -40000 int32. UserMsgLen is signed, so
// negatives are written as given.
TEST(Encode, IntegerFormsAreSmallest) {
  const struct {
    std::int64_t v;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65536, "ce00010000"},
      {4294967296, "cf0000000100000000"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-129, "d1ff7f"},
      {-40000, "d2ffff63c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::string out;
    AppendRecord(out, UserMsgHeader{c.v});
    // fixmap 1, "UserMsgLen" (fixstr 10), value.
    EXPECT_EQ(Hex(out), "81aa557365724d73674c656e" + c.hex);
  }
}

// Each encoded message is cut after its type byte with substr(1), because decode takes only the
// body. The two AckResp values check that nil (absent) and an empty string stay distinct, and
// 0xffffffff checks the top of the 32-bit range.
TEST(Decode, RoundTripsEveryRecord) {
  const IndirectPingReq ind{9, std::string(16, '\x01'), 7946, "b", true};
  EXPECT_EQ(decode<IndirectPingReq>(encode(MessageType::indirectPingMsg, ind).substr(1)), ind);
  const AckResp ack{0xffffffffU, std::nullopt};
  EXPECT_EQ(decode<AckResp>(encode(MessageType::ackRespMsg, ack).substr(1)), ack);
  const AckResp ack2{3, ""};
  EXPECT_EQ(decode<AckResp>(encode(MessageType::ackRespMsg, ack2).substr(1)), ack2);
  const Suspect s{5, "x", "y"};
  EXPECT_EQ(decode<Suspect>(encode(MessageType::suspectMsg, s).substr(1)), s);
  const Dead d{5, "x", ""};
  EXPECT_EQ(decode<Dead>(encode(MessageType::deadMsg, d).substr(1)), d);
  // Port 0, an absent Meta and a Vsn from BuildVsnArray must all come back unchanged.
  const PushNodeState p{"n",
                        "\x0a\x00\x00\x01"s,
                        0,
                        std::nullopt,
                        3,
                        NodeStateType::stateDead,
                        BuildVsnArray(2, 0, 0, 0)};
  std::string out;
  AppendRecord(out, p);
  EXPECT_EQ(decode<PushNodeState>(out), p);
  const PushPullHeader h{2, 0, true};
  out.clear();
  AppendRecord(out, h);
  EXPECT_EQ(decode<PushPullHeader>(out), h);
  const Compress c{CompressionType::lzwAlgo, "abc"};
  out.clear();
  AppendRecord(out, c);
  EXPECT_EQ(decode<Compress>(out), c);
  EXPECT_EQ(decode<NackResp>(encode(MessageType::nackRespMsg, NackResp{77}).substr(1)),
            NackResp{77});
}

// Each case must decode to Ping{1, "a"} even though it uses a form or layout the encoder never
// produces.
TEST(Decode, AcceptsOtherFormsAndSkipsUnknownKeys) {
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      // str 8 for the key and value.
      {"str8",
       "\x82\xd9\x05SeqNo\x01\xd9\x04Node\xd9\x01"
       "a"s},
      // bin 8 / bin 16 / bin 32 values.
      {"bin8",
       "\x82\xa5SeqNo\x01\xa4Node\xc4\x01"
       "a"s},
      {"bin16",
       "\x82\xa5SeqNo\x01\xa4Node\xc5\x00\x01"
       "a"s},
      {"bin32",
       "\x82\xa5SeqNo\x01\xa4Node\xc6\x00\x00\x00\x01"
       "a"s},
      {"str32",
       "\x82\xa5SeqNo\x01\xa4Node\xdb\x00\x00\x00\x01"
       "a"s},
      // keys in another order, an unknown key with a nested value in between.
      {"unknown",
       "\x83\xa4Node\xa1"
       "a\xa3Zzz\x92\x01\x81\xa1q\xc0\xa5SeqNo\x01"s},
      // the array form.
      {"array",
       "\x92\x01\xa1"
       "a"s},
      // uint 32 for a small value.
      {"uint32",
       "\x82\xa5SeqNo\xce\x00\x00\x00\x01\xa4Node\xa1"
       "a"s},
      // trailing bytes after the record are ignored.
      {"trailing",
       "\x82\xa5SeqNo\x01\xa4Node\xa1"
       "a\xff\xff"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode<Ping>(c.bytes), (Ping{1, "a"}));
  }
}

TEST(Decode, NilForByteAndTextFields) {
  // Nil reads as an empty string for the text field Node but as an absent value for the OptBytes
  // Payload.
  EXPECT_EQ(decode<Ping>("\x82\xa5SeqNo\x01\xa4Node\xc0"s), (Ping{1, ""}));
  const auto a = decode<AckResp>("\x82\xa5SeqNo\x01\xa7Payload\xc0"s);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->Payload.has_value());
}

TEST(Decode, RefusesOutOfRangeValues) {
  // Each case builds its input in an immediately invoked lambda while the array is constructed and
  // turns the Result into a Status. The loop below then only checks that every case failed.
  const struct {
    std::string name;
    Status st;
  } cases[] = {
      {"seq above 32 bits",
       [] {
         // cf followed by eight bytes announces uint64 2^32, one above the largest SeqNo.
         auto r = decode<Ping>("\x81\xa5SeqNo\xcf\x00\x00\x00\x01\x00\x00\x00\x00"s);
         return r ? Status() : Fail(r.error());
       }()},
      {"negative seq",
       [] {
         // 0xff is the negative fixint -1.
         auto r = decode<Ping>("\x81\xa5SeqNo\xff"s);
         return r ? Status() : Fail(r.error());
       }()},
      {"incarnation above 32 bits",
       [] {
         auto r = decode<Suspect>("\x81\xabIncarnation\xcf\x00\x00\x00\x01\x00\x00\x00\x00"s);
         return r ? Status() : Fail(r.error());
       }()},
      {"port above 65535",
       [] {
         Alive a{1, "n", "\x01\x02\x03\x04"s, 0, std::nullopt, std::nullopt};
         std::string out;
         AppendRecord(out, a);
         // Port 0 is written as the one-byte fixint 00. Offset 5 steps over the a4 header and the
         // four key bytes onto that value, which is replaced by uint32 65536.
         out.replace(out.find("\xa4Port\x00"s) + 5, 1, "\xce\x00\x01\x00\x00"s);
         auto r = decode<Alive>(out);
         return r ? Status() : Fail(r.error());
       }()},
      {"address of 5 bytes",
       [] {
         // The encoder writes a 5-byte address without complaint; only the decoder refuses it.
         Alive a{1, "n", "\x01\x02\x03\x04\x05"s, 0, std::nullopt, std::nullopt};
         std::string out;
         AppendRecord(out, a);
         auto r = decode<Alive>(out);
         return r ? Status() : Fail(r.error());
       }()},
      {"missing target",
       [] {
         auto r = decode<IndirectPingReq>("\x81\xa5SeqNo\x01"s);
         return r ? Status() : Fail(r.error());
       }()},
      {"negative node count",
       [] {
         std::string out;
         // The encoder accepts a count of -1 and writes it as ff; decoding must turn it down.
         AppendRecord(out, PushPullHeader{-1, 0, false});
         auto r = decode<PushPullHeader>(out);
         return r ? Status() : Fail(r.error());
       }()},
      {"unknown state",
       [] {
         PushNodeState p{"n", "\x01\x02\x03\x04"s,       1,           std::nullopt,
                         1,   NodeStateType::stateAlive, std::nullopt};
         std::string out;
         AppendRecord(out, p);
         // Offset 6 skips the a5 header and the five key bytes to reach the State value 00, which
         // is replaced by 3, one past stateDead.
         out.replace(out.find("\xa5State\x00"s) + 6, 1, "\x03"s);
         auto r = decode<PushNodeState>(out);
         return r ? Status() : Fail(r.error());
       }()},
      {"not a map",
       [] {
         // 0x01 is a positive fixint, neither a map nor an array.
         auto r = decode<Ping>("\x01"s);
         return r ? Status() : Fail(r.error());
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.st.has_value());
  }
}

TEST(Decode, PrefixReportsUsedBytesAndShortRecords) {
  // SeqNo 300 takes the uint16 form, so the cuts below also fall inside multi-byte values. used
  // must equal the record's length despite the appended "rest", and every shorter prefix, from
  // empty upward, must fail with exactly ErrShortRecord.
  const std::string rec = encode(MessageType::pingMsg, Ping{300, "node"}).substr(1);
  const auto d = DecodePrefix<Ping>(rec + "rest");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->used, rec.size());
  for (std::size_t n = 0; n < rec.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DecodePrefix<Ping>(rec.substr(0, n)).error(), ErrShortRecord);
  }
}

TEST(Decode, HugeAnnouncedSizesFailWithoutAllocating) {
  // A map of 2^32-1 entries and a string of 2^32-1 bytes, with no data.
  EXPECT_FALSE(decode<Ping>("\xdf\xff\xff\xff\xff"s).has_value());
  EXPECT_FALSE(decode<Ping>("\x81\xa4Node\xdb\xff\xff\xff\xff"s).has_value());
  EXPECT_FALSE(decode<Ping>("\xdd\xff\xff\xff\xff"s).has_value());
  // Deep nesting under an unknown key.
  std::string deep = "\x81\xa1x"s + std::string(1000, '\x91') + "\xc0"s;
  // 1000 single-element arrays (0x91) nest under the unknown key x, and decoding is expected to
  // refuse the record rather than skip the value.
  EXPECT_FALSE(decode<Ping>(deep).has_value());
}

// Cross-check with an independent MessagePack implementation.
TEST(Decode, AgreesWithPythonMsgpack) {
  // The Alive record reaches the script on standard input. Its 40-byte Meta forces str16, and
  // raw=True makes Python read every string as bytes. The asserted Vsn shows that BuildVsnArray(2,
  // 0, 0, 0) yields 1, 5, 2, 0, 0, 0.
  std::string alive;
  AppendRecord(alive, Alive{1, "node-1", "\x0a\x00\x00\x02"s, 7946, std::string(40, 'm'),
                            BuildVsnArray(2, 0, 0, 0)});
  const std::string script = R"(
import msgpack, sys
data = sys.stdin.buffer.read()
obj = msgpack.unpackb(data, raw=True)
assert obj == {b'Incarnation': 1, b'Node': b'node-1', b'Addr': b'\x0a\x00\x00\x02',
               b'Port': 7946, b'Meta': b'm' * 40, b'Vsn': bytes([1, 5, 2, 0, 0, 0])}, obj
# And the other direction: str 8 keys and bin values from Python's packer.
sys.stdout.buffer.write(msgpack.packb({'Incarnation': 70000, 'Node': 'x' * 40,
    'Addr': b'\x00' * 16, 'Port': 65535, 'Meta': None, 'Vsn': b'\x01\x05\x02\x00\x00\x00',
    'Extra': [1, 2, {'a': 1.5}]}, use_bin_type=True))
)";
  // The Python side packs with use_bin_type=True, so byte values return as bin and the
  // 40-character Node as str8. Its output also carries a None Meta and an unknown Extra key
  // holding a float, all of which decode<Alive> must accept.
  const auto out = RunPython(script, alive);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  const auto back = decode<Alive>(*out);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Incarnation, 70000u);
  EXPECT_EQ(back->Node, std::string(40, 'x'));
  EXPECT_EQ(back->Addr, std::string(16, '\0'));
  EXPECT_EQ(back->Port, 65535);
  EXPECT_FALSE(back->Meta.has_value());
  EXPECT_EQ(back->Vsn, BuildVsnArray(2, 0, 0, 0));
}

TEST(Decode, SurvivesMutatedInput) {
  std::string seed;
  AppendRecord(seed, PushNodeState{"node", std::string(16, '\x01'), 7946, "meta", 9,
                                   NodeStateType::stateSuspect, BuildVsnArray(2, 0, 0, 0)});
  // The mutator gets a fixed seed. Results are discarded, because the test only requires that each
  // of the 5000 mutants passes through all three decoders without crashing.
  Mutator m(1234);
  for (int i = 0; i < 5000; ++i) {
    const std::string in = m.Mutate(seed);
    (void)decode<PushNodeState>(in);
    (void)decode<Alive>(in);
    (void)DecodePrefix<PushPullHeader>(in);
  }
}

}  // namespace
}  // namespace brontel::membership
