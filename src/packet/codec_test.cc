// Properties every packet kind shares: round trips, exact Len(), refusal of
// short buffers, and robustness against truncated, mutated and random input
// (these run under the address and undefined-behaviour sanitizers).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packet/connect.h"
#include "packet/internal/coding.h"
#include "packet/internal/testing.h"
#include "packet/packet.h"
#include "packet/publish.h"
#include "packet/subscribe.h"

namespace brontel::packet {
namespace {

using internal::DecodeExact;
using internal::EncodeExact;
using internal::ErrorOf;
using internal::NewRecord;
using internal::Wire;

// Holds the record through its Generic base so every test can loop over all kinds alike. The name
// feeds SCOPED_TRACE.
struct Sample {
  std::string name;
  std::unique_ptr<Generic> pkt;
};

// Default-constructs T and lets fill set the kind-specific fields on the concrete type before
// storing it behind Generic.
template <typename T, typename Fill>
Sample MakeSample(std::string name, Fill fill) {
  auto pkt = std::make_unique<T>();
  fill(*pkt);
  return {std::move(name), std::move(pkt)};
}

// At least one record of every kind, with the optional parts both present
// and absent.
std::vector<Sample> Samples() {
  std::vector<Sample> s;
  // Only ClientID is set; every other field keeps the record's default.
  s.push_back(MakeSample<Connect>("connect minimal", [](Connect& c) { c.ClientID = "c"; }));
  s.push_back(MakeSample<Connect>("connect full 3.1", [](Connect& c) {
    c.ClientID = "client-1";
    c.KeepAlive = 0xFFFF;
    c.Username = "user";
    c.Password = "pass";
    c.CleanSession = false;
    // The length argument keeps the leading zero byte in the payload; without it the string
    // constructor would stop at that byte.
    c.Will = Message{"will/topic", Bytes(std::string("\x00\x01\x02", 3)), 2, true};
    c.Version = 3;
  }));
  s.push_back(MakeSample<Connect>("connect user only", [](Connect& c) {
    c.ClientID = "";
    c.Username = "u";
  }));
  s.push_back(MakeSample<Connack>("connack", [](Connack& c) {
    c.SessionPresent = true;
    c.ReturnCode = 4;
  }));
  s.push_back(MakeSample<Publish>("publish qos0", [](Publish& p) {
    p.Message = Message{"a/b/c", Bytes(std::string("payload")), 0, false};
  }));
  s.push_back(MakeSample<Publish>("publish qos1 retain dup", [](Publish& p) {
    // ID 65535 is the largest value of 16 bits.
    p.Message = Message{"a", Bytes(std::string(200, 'x')), 1, true};
    p.Dup = true;
    p.ID = 65535;
  }));
  s.push_back(MakeSample<Publish>("publish qos2 empty payload", [](Publish& p) {
    // An empty payload checks that a zero-length body still round-trips.
    p.Message = Message{"$SYS/x", Bytes(), 2, false};
    p.ID = 1;
  }));
  s.push_back(MakeSample<Puback>("puback", [](Puback& p) { p.ID = 1; }));
  s.push_back(MakeSample<Pubrec>("pubrec", [](Pubrec& p) { p.ID = 2; }));
  s.push_back(MakeSample<Pubrel>("pubrel", [](Pubrel& p) { p.ID = 3; }));
  s.push_back(MakeSample<Pubcomp>("pubcomp", [](Pubcomp& p) { p.ID = 4; }));
  s.push_back(MakeSample<Subscribe>("subscribe", [](Subscribe& p) {
    p.ID = 5;
    p.Subscriptions = {{"a/+", 0}, {"#", 1}, {"x/y/z", 2}};
  }));
  s.push_back(MakeSample<Suback>("suback", [](Suback& p) {
    p.ID = 6;
    p.ReturnCodes = {0, 1, 2, 128};
  }));
  s.push_back(MakeSample<Unsubscribe>("unsubscribe", [](Unsubscribe& p) {
    p.ID = 7;
    p.Topics = {"a/+", "b"};
  }));
  s.push_back(MakeSample<Unsuback>("unsuback", [](Unsuback& p) { p.ID = 8; }));
  s.push_back(MakeSample<Pingreq>("pingreq", [](Pingreq&) {}));
  s.push_back(MakeSample<Pingresp>("pingresp", [](Pingresp&) {}));
  s.push_back(MakeSample<Disconnect>("disconnect", [](Disconnect&) {}));
  return s;
}

// Encoding, then decoding, must reproduce the same record and the same bytes. DetectPacket must
// read the full length and type from the header alone.
TEST(Codec, EveryKindRoundTrips) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    const Generic& pkt = *s.pkt;
    auto wire = EncodeExact(pkt);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();

    const Detection d = DetectPacket(*wire);
    EXPECT_EQ(d.length, wire->size());
    EXPECT_EQ(d.type, pkt.Type());

    auto back = NewRecord(pkt.Type());
    EXPECT_EQ(DecodeExact(*back, *wire), wire->size());
    EXPECT_EQ(back->String(), pkt.String());
    EXPECT_EQ(EncodeExact(*back), *wire);
  }
}

TEST(Codec, EncodeWritesExactlyLenAndRefusesShortBuffers) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    const Generic& pkt = *s.pkt;
    const std::size_t len = pkt.Len();
    // Sixteen 0xAA guard bytes follow Len() bytes. Finding them untouched shows Encode writes
    // exactly Len() bytes and no more.
    Wire roomy(len + 16, 0xAA);
    EXPECT_EQ(pkt.Encode(roomy), len);
    EXPECT_EQ(Wire(roomy.begin() + len, roomy.end()), Wire(16, 0xAA));

    // A buffer one byte short and an empty one must both fail with the error tagged with this
    // packet's type.
    Wire short_buf(len - 1, 0xAA);
    EXPECT_EQ(ErrorOf(pkt.Encode(short_buf)), Error("insufficient buffer size", pkt.Type()));
    EXPECT_EQ(ErrorOf(pkt.Encode({})), Error("insufficient buffer size", pkt.Type()));
  }
}

TEST(Codec, ResetGivesTheFreshRecord) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    // Samples() builds new records on each call, so Reset here does not affect other tests.
    s.pkt->Reset();
    EXPECT_EQ(s.pkt->String(), NewRecord(s.pkt->Type())->String());
  }
}

TEST(Codec, EveryTruncationIsRefused) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    auto wire = EncodeExact(*s.pkt);
    ASSERT_TRUE(wire.has_value());
    // Every strict prefix, from zero bytes up to one byte short, must fail, and the error must
    // carry the decoder's type.
    for (std::size_t n = 0; n < wire->size(); ++n) {
      auto rec = NewRecord(s.pkt->Type());
      auto r = DecodeExact(*rec, std::span<const std::uint8_t>(wire->data(), n));
      EXPECT_FALSE(r.has_value()) << "prefix of " << n << " bytes";
      if (!r) {
        EXPECT_EQ(r.error().packet_type(), s.pkt->Type());
      }
    }
  }
}

// Whatever a decoder accepts, the codec can write back in a form that
// decodes to the same record, or refuses with its own error.
void ExpectStable(const Generic& decoded, std::size_t consumed, std::size_t input_size) {
  // consumed may be below input_size, since a decoder reads only one packet.
  EXPECT_LE(consumed, input_size);
  auto wire = EncodeExact(decoded);
  // A decoded record may still be refused on encode. Then only the error's type is checked.
  if (!wire) {
    EXPECT_EQ(wire.error().packet_type(), decoded.Type()) << wire.error().text();
    return;
  }
  auto again = NewRecord(decoded.Type());
  auto r = DecodeExact(*again, *wire);
  ASSERT_TRUE(r.has_value()) << r.error().text() << " for " << decoded.String();
  EXPECT_EQ(*r, wire->size());
  EXPECT_EQ(again->String(), decoded.String());
}

// Decodes as type t and checks either stability or the error's type. Whenever DetectPacket reports
// a length, its type must be the high nibble of the first byte.
void DecodeAnyway(const Wire& in, Type t) {
  auto rec = NewRecord(t);
  auto r = DecodeExact(*rec, in);
  if (r) {
    ExpectStable(*rec, *r, in.size());
  } else {
    EXPECT_EQ(r.error().packet_type(), t);
  }
  const Detection d = DetectPacket(in);
  if (d.length > 0) {
    EXPECT_EQ(d.type, in[0] >> 4);
  }
}

TEST(Codec, MutatedPacketsNeverCrash) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    auto wire = EncodeExact(*s.pkt);
    ASSERT_TRUE(wire.has_value());
    for (std::size_t i = 0; i < wire->size(); ++i) {
      const std::uint8_t b = (*wire)[i];
      // For each byte position: all zeros, all ones, lowest bit flipped, highest bit flipped, and
      // plus one (0xFF wraps to 0x00).
      for (const std::uint8_t v :
           {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(b ^ 0x01),
            static_cast<std::uint8_t>(b ^ 0x80), static_cast<std::uint8_t>(b + 1)}) {
        Wire mutated = *wire;
        mutated[i] = v;
        DecodeAnyway(mutated, s.pkt->Type());
        // If the mutation moved the type nibble to another valid type, that type's decoder also
        // gets the bytes.
        const Type found = mutated[0] >> 4;
        if (found.Valid() && found != s.pkt->Type()) {
          DecodeAnyway(mutated, found);
        }
      }
    }
  }
}

TEST(Codec, RandomBytesNeverCrash) {
  // A fixed seed makes every run use the same inputs.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 48);
  for (int iter = 0; iter < 30'000; ++iter) {
    Wire in(length(rng));
    for (auto& b : in) {
      b = static_cast<std::uint8_t>(byte(rng));
    }
    // Keep the remaining length plausible half of the time, so that the
    // field decoders, not only the header checks, see random bytes.
    if (in.size() >= 2 && iter % 2 == 0) {
      // in[1] becomes the number of bytes after the two header bytes, e.g. 10 bytes gives 8. The
      // 127 cap is the largest value below 0x80; with at most 48 bytes it is never reached.
      in[1] = static_cast<std::uint8_t>(in.size() - 2 < 127 ? in.size() - 2 : 127);
    }
    // Uses the first byte's type nibble when valid, otherwise cycles through types 1 to 14 by
    // iteration.
    const Type t = in.empty() || !Type(in[0] >> 4).Valid()
                       ? Type(static_cast<std::uint8_t>(1 + iter % 14))
                       : Type(in[0] >> 4);
    // PUBLISH keeps random low flag bits because its flags carry DUP, QoS and RETAIN. Other kinds
    // get their default flags so the decoder gets past the header check.
    if (!in.empty() && iter % 3 != 0) {
      // Mostly give the decoder a packet of its own type and flags.
      in[0] = static_cast<std::uint8_t>(t << 4 |
                                        (t == kPublish ? in[0] & 0x0F : internal::defaultFlags(t)));
    }
    // Printing the input bytes makes a failing case reproducible from the test log.
    SCOPED_TRACE(::testing::PrintToString(in));
    DecodeAnyway(in, t);
    // Stops at the first failure so one fault does not repeat across thousands of iterations.
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace brontel::packet
