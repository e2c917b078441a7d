/*
 * Tests the envelope functions through exact bytes for small inputs, tables of decode cases, LZW
 * round trips, corrupt and mutated inputs, and a bound on decompressed size. Two tests use a
 * Python script run through RunPython with Pillow. One wraps our LZW codes in a GIF and decodes
 * it; the other saves a GIF and pulls out its raw codes. Between them they check that our code
 * streams match the GIF image-data coding in both directions.
 */
#include "membership/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "membership/lzw.h"
#include "membership/test_util.h"
#include "testutil/hex.h"

namespace brontel::membership {
namespace {

using testutil::Hex;
using namespace std::string_literals;

// One fixed message body reused by the checksum, compound and fuzz tests.
const std::string kPing =
    "\x00\x82\xa5SeqNo\x01\xa4Node\xa1"
    "a"s;

TEST(Checksum, Crc32CheckValue) { EXPECT_EQ(Crc32("123456789"), 0xcbf43926u); }

TEST(Checksum, EnvelopeBytes) {
  // The envelope is a five-byte header followed by the body, unchanged.
  EXPECT_EQ(Hex(AddChecksum(kPing)), "0cde358e40" + Hex(kPing));
  // The empty body: CRC-32 of nothing is 0.
  EXPECT_EQ(Hex(AddChecksum("")), "0c00000000");
}

TEST(Compound, HeaderBytes) {
  const std::string msg = makeCompoundMessage({kPing, "abc"});
  // The header of two messages is six bytes: the type byte, the count, and two two-byte lengths.
  EXPECT_EQ(Hex(msg.substr(0, 6)), "070200100003");
  EXPECT_EQ(msg.substr(6), kPing + "abc");
}

TEST(Compound, DecodeCases) {
  const std::string two = makeCompoundMessage({kPing, "abc"});
  // `parts` holds either the expected number of parts or the expected error.
  const struct {
    std::string name;
    std::string body;  // after the type byte
    Result<std::size_t> parts;
    std::size_t trunc;
  } cases[] = {
      {"whole", two.substr(1), 2, 0},
      {"count 3, two present", "\x03\x00\x10\x00\x03\x00\x05"s + kPing + "abc", 2, 1},
      {"last one cut", two.substr(1, two.size() - 2), 1, 1},
      {"empty", "", Fail(ErrMissingCompoundLength), 0},
      {"count 200, short table", "\xc8" + std::string(399, '\0'), Fail(ErrTruncatedLenSlice), 0},
      {"count 200, full table, no data", "\xc8" + std::string(400, '\0'), 200, 0},
      {"count 0", "\x00"s, 0, 0},
  };
  // The "full table, no data" case decodes to 200 empty parts, because every length in its table
  // is zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeCompoundMessage(c.body);
    ASSERT_EQ(got.has_value(), c.parts.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), c.parts.error());
      continue;
    }
    EXPECT_EQ(got->parts.size(), *c.parts);
    EXPECT_EQ(got->trunc, c.trunc);
  }
  const std::string body = two.substr(1);
  const auto got = decodeCompoundMessage(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->parts[0], kPing);
  EXPECT_EQ(got->parts[1], "abc");
}

TEST(Compress, RoundTripAndLimits) {
  const std::string text(3000, 'x');
  const auto packed = compressPayload(text);
  ASSERT_TRUE(packed.has_value());
  // The first byte is the type byte of a compressed message, since compressPayload returns the
  // whole message.
  EXPECT_EQ(static_cast<std::uint8_t>((*packed)[0]), 9);
  EXPECT_LT(packed->size(), text.size());
  EXPECT_EQ(decompressPayload(packed->substr(1), 3000), text);
  // A limit of exactly 3000 passes and 2999 fails, so the limit allows output of exactly its size.
  EXPECT_EQ(decompressPayload(packed->substr(1), 2999).error(), ErrLzwTooLarge);
  // Only algorithm 0 exists.
  std::string other;
  AppendRecord(other, Compress{static_cast<CompressionType>(3), "x"});
  EXPECT_EQ(decompressPayload(other, 100).error().text(), "Cannot decompress unknown algorithm 3");
}

TEST(Compress, ShortMessageGrows) {
  // A 3-byte message gets longer when compressed (so packets keep it plain).
  const auto packed = compressPayload("abc");
  ASSERT_TRUE(packed.has_value());
  EXPECT_GT(packed->size(), 3u);
}

// Packs 9-bit codes least-significant bit first.
std::string pack9(std::initializer_list<std::uint32_t> codes) {
  // Codes are packed LSB first. 97 then 98 emit 0x61, then 98 shifted left by the one leftover
  // bit, which is 0xc4.
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint32_t c : codes) {
    acc |= c << bits;
    // Each code adds 9 bits, and every whole byte is sent at once, so at most 16 bits are ever
    // pending.
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<char>(acc & 0xff));
  }
  // Flushes the last partial byte, with its high bits zero.
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xff));
  return out;
}

TEST(Lzw, KnownCodeStream) {
  // "ab" + "ab": clear(256) a(97) b(98) 258("ab") eof(257), 9 bits each, LSB first.
  EXPECT_EQ(Hex(LzwCompress("abab")), "00c388111810");
  EXPECT_EQ(LzwDecompress("\x00\xc3\x88\x11\x18\x10"s, 100), "abab");
  // Nothing but clear and end.
  EXPECT_EQ(Hex(LzwCompress("")), "000302");
  EXPECT_EQ(LzwDecompress("\x00\x03\x02"s, 100), "");
  // Without the leading clear code, and with bytes after the end code.
  EXPECT_EQ(LzwDecompress(pack9({97, 98, 258, 257}) + "junk", 100), "abab");
}

TEST(Lzw, CorruptStreams) {
  // "undefined code": after one literal, 300 is far beyond any code the table holds. "first code
  // not literal": 258 right after a clear names no entry yet.
  const struct {
    std::string name;
    std::string in;
    Error want;
  } cases[] = {
      {"empty", "", ErrLzwUnexpectedEOF},
      {"no end code", LzwCompress("hello").substr(0, 3), ErrLzwUnexpectedEOF},
      {"undefined code", pack9({256, 97, 300, 257}), ErrLzwInvalidCode},
      {"first code not literal", pack9({256, 258, 257}), ErrLzwInvalidCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LzwDecompress(c.in, 1 << 20).error(), c.want);
  }
}

TEST(Lzw, RoundTripsAcrossTableResets) {
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 200000; ++i) {
    // Every third byte is random and the rest come from four letters, giving a long input with
    // much repetition that never settles into one run.
    data.push_back(static_cast<char>(i % 3 == 0 ? rng() : 'a' + rng() % 4));
  }
  for (std::size_t n :
       {std::size_t{1}, std::size_t{2}, std::size_t{300}, std::size_t{5000}, data.size()}) {
    SCOPED_TRACE(n);
    const std::string in = data.substr(0, n);
    // The limit equals the input size, so each round trip also shows the limit is inclusive.
    // Lengths 1 and 2 cover streams with almost no table growth.
    EXPECT_EQ(LzwDecompress(LzwCompress(in), in.size()), in);
  }
  const std::string same(100000, 'q');
  // One long run of a single byte makes ever longer repeats of itself.
  EXPECT_EQ(LzwDecompress(LzwCompress(same), same.size()), same);
}

// The same scheme is the image-data coding of GIF: an image decoder must read
// our code streams, and we must read the code streams it writes.
constexpr char kGifScript[] = R"(
import io, struct, sys
from PIL import Image
data = sys.stdin.buffer.read()
mode = data[:1]
if mode == b'd':
    w, h = struct.unpack('<II', data[1:9])
    codes = data[9:]
    gif = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0xF7, 0, 0))
    gif += bytes(b for i in range(256) for b in (i, (i * 7) & 255, 255 - i))
    gif += b'\x2c' + struct.pack('<HHHHB', 0, 0, w, h, 0) + b'\x08'
    for i in range(0, len(codes), 255):
        chunk = codes[i:i + 255]
        gif += bytes([len(chunk)]) + chunk
    gif += b'\x00\x3b'
    img = Image.open(io.BytesIO(bytes(gif)))
    img.load()
    assert img.mode == 'P', img.mode
    sys.stdout.buffer.write(img.tobytes())
else:
    w, h = struct.unpack('<II', data[1:9])
    img = Image.frombytes('P', (w, h), data[9:])
    img.putpalette(bytes(b for i in range(256) for b in (i, (i * 7) & 255, 255 - i)))
    out = io.BytesIO()
    img.save(out, format='GIF', optimize=False, interlace=False)
    g = out.getvalue()
    pos = 13 + (3 << ((g[10] & 7) + 1) if g[10] & 0x80 else 0)
    while g[pos] == 0x21:
        pos += 2
        while g[pos]:
            pos += g[pos] + 1
        pos += 1
    assert g[pos] == 0x2c
    flags = g[pos + 9]
    assert not flags & 0x40, 'interlaced'
    pos += 10
    if flags & 0x80:
        pos += 3 << ((flags & 7) + 1)
    assert g[pos] == 8, g[pos]
    pos += 1
    codes = bytearray()
    while g[pos]:
        codes += g[pos + 1:pos + 1 + g[pos]]
        pos += g[pos] + 1
    sys.stdout.buffer.write(bytes(codes))
)";

// Writes the mode byte and then width and height as four bytes each, least significant first, to
// match the script's struct '<II'. For example, a width of 300 becomes 2c 01 00 00.
std::string imageRequest(char mode, std::uint32_t w, std::uint32_t h, const std::string& body) {
  std::string req(1, mode);
  for (std::uint32_t v : {w, h}) {
    for (int i = 0; i < 4; ++i) req.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return req + body;
}

TEST(Lzw, GifDecoderReadsOurCodeStreams) {
  std::mt19937 rng(99);
  const struct {
    std::string name;
    std::uint32_t w, h;
    int spread;  // how many distinct byte values
  } cases[] = {
      {"random bytes", 200, 300, 256},
      {"few values", 100, 100, 3},
      {"one pixel", 1, 1, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pixels(std::size_t{c.w} * c.h, '\0');
    // A spread of 3 gives many repeats and long codes; the single pixel gives the shortest
    // possible image stream.
    for (char& p : pixels) p = static_cast<char>(rng() % c.spread);
    // Mode 'd' wraps our codes in a GIF with an 8-bit minimum code size and 255-byte sub-blocks,
    // then decodes it and returns the palette indices.
    const auto out = RunPython(kGifScript, imageRequest('d', c.w, c.h, LzwCompress(pixels)));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_TRUE(*out == pixels);
  }
}

TEST(Lzw, WeReadGifEncoderCodeStreams) {
  std::mt19937 rng(5);
  std::string pixels(300 * 200, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // All 256 values appear, with runs that compress.
    pixels[i] = static_cast<char>(i < 256 ? i : (rng() % 5 == 0 ? rng() : pixels[i - 1]));
  }
  // Mode 'e' saves an uninterlaced GIF, skips the header, colour tables and extension blocks, and
  // returns the joined image sub-blocks, that is, the encoder's raw codes.
  const auto codes = RunPython(kGifScript, imageRequest('e', 300, 200, pixels));
  ASSERT_TRUE(codes.has_value()) << codes.error().text();
  const auto got = LzwDecompress(*codes, pixels.size());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), pixels.size());
  const auto diff = std::mismatch(got->begin(), got->end(), pixels.begin());
  // The first mismatch lies at the end exactly when every byte matches, and on failure this
  // reports where the data first differs.
  EXPECT_EQ(diff.first - got->begin(), static_cast<std::ptrdiff_t>(pixels.size()));
}

TEST(Fuzz, EnvelopeDecodersSurviveMutations) {
  const std::string big(5000, 'z');
  const std::vector<std::string> seeds = {
      makeCompoundMessage({kPing, "abc", ""}),
      *compressPayload(kPing),
      *compressPayload(big),
      AddChecksum(kPing),
  };
  Mutator m(42);
  for (int i = 0; i < 3000; ++i) {
    const std::string& seed = seeds[i % seeds.size()];
    // Every tenth input is random bytes; the rest are mutations of the seeds, taken in turn.
    const std::string in = i % 10 == 0 ? m.Random(64) : m.Mutate(seed);
    (void)decodeCompoundMessage(in.empty() ? in : in.substr(1));
    const auto d = decompressPayload(in.empty() ? in : in.substr(1), kMaxPacketDecompressed);
    // Decoded output must respect the limit whenever decoding succeeds; other results only need to
    // come back without crashing.
    if (d) {
      EXPECT_LE(d->size(), kMaxPacketDecompressed);
    }
    (void)LzwDecompress(in, 1024);
  }
}

TEST(Lzw, BoundedOutputFromTinyInput) {
  // A small code stream that expands a lot stops at the limit.
  const std::string bomb = LzwCompress(std::string(1 << 20, 'a'));
  // One MiB of a single byte compresses to under 10000 bytes, so a tiny packet could ask for far
  // more than the packet limit.
  EXPECT_LT(bomb.size(), 10000u);
  EXPECT_EQ(LzwDecompress(bomb, kMaxPacketDecompressed).error(), ErrLzwTooLarge);
}

}  // namespace
}  // namespace brontel::membership
