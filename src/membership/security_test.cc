/*
 * Tests the AES-GCM payload format, PKCS #7 padding, stream frames and the keyring using gtest.
 * The cases cover published GCM vectors rewrapped as version 1 payloads, length arithmetic for
 * both versions, decryptPayload's error texts, key rotation in Keyring, and a mutation loop over
 * decryptPayload. Hex text becomes bytes through the local Unhex and goes back to text through
 * testutil::Hex. Tests share no mutable state; the three fixed keys have lengths 16, 24 and 32.
 */
#include "membership/security.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "membership/test_util.h"
#include "testutil/hex.h"

namespace brontel::membership {
namespace {

using testutil::Hex;

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped. A pair that
// from_chars cannot parse leaves v at 0, so it yields a zero byte instead of failing.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// One key for each key length that Keyring::ValidateKey accepts (16, 24 and 32 bytes).
const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

// Test cases of the GCM specification (McGrew and Viega), rewrapped as
// version 1 payloads: version byte, IV, ciphertext, tag.
TEST(Gcm, DecryptsStandardVectors) {
  // The 64-byte plaintext shared by the vectors that use it; the additional-data vector takes its
  // first 120 hex digits, i.e. 60 bytes.
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const struct {
    std::string name, key, iv, plain, aad, cipher, tag;
  } cases[] = {
      {"case 1", std::string(32, '0'), std::string(24, '0'), "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"case 2", std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"case 4 (additional data)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       p64.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"case 13 (AES-256)", std::string(64, '0'), std::string(24, '0'), "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14 (AES-256)", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keys = {Unhex(c.key)};
    // Version 1 is used so that decryption returns the plaintext unchanged; version 0 would expect
    // and strip PKCS #7 padding.
    const std::string payload = "\x01" + Unhex(c.iv) + Unhex(c.cipher) + Unhex(c.tag);
    const auto plain = decryptPayload(keys, payload, Unhex(c.aad));
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(Hex(*plain), c.plain);
    // One flipped bit anywhere, or other additional data, fails authentication.
    std::string bad = payload;
    // XOR on the last byte flips one bit of the 16-byte tag.
    bad[bad.size() - 1] ^= 1;
    EXPECT_EQ(decryptPayload(keys, bad, Unhex(c.aad)).error(), ErrNoKeyDecrypts);
    // Prepending one byte to the additional data must fail just like a changed ciphertext, because
    // the additional data is authenticated too.
    EXPECT_EQ(decryptPayload(keys, payload, "x" + Unhex(c.aad)).error(), ErrNoKeyDecrypts);
  }
}

TEST(Gcm, VersionZeroPaddingMustFit) {
  // Case 3 read as version 0: its plaintext ends in 0x55, a pad of 85 bytes
  // in a 64-byte plaintext, which no honest sender produces.
  const std::vector<std::string> keys = {Unhex("feffe9928665731c6d6a8f9467308308")};
  const std::string payload = std::string(1, '\0') + Unhex("cafebabefacedbaddecaf888") +
                              Unhex(
                                  "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                                  "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
                                  "4d5c2af327cd64a62cf35abd2ba6fab4");
  EXPECT_EQ(decryptPayload(keys, payload, "").error(), ErrNoKeyDecrypts);
}

TEST(Pkcs7, PadsToBlockSize) {
  const struct {
    std::size_t len;
    std::size_t pad;
  } cases[] = {{0, 16}, {1, 15}, {5, 11}, {15, 1}, {16, 16}, {32, 16}, {33, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // The two-byte "hd" prefix stands for a header that the `ignore` argument keeps out of the
    // padding. A length of 0 or 16 gets a whole extra block of 16 pad bytes, because PKCS #7
    // always adds at least one byte.
    std::string buf = "hd" + std::string(c.len, 'x');
    pkcs7encode(buf, 2, 16);
    EXPECT_EQ(buf, "hd" + std::string(c.len, 'x') + std::string(c.pad, static_cast<char>(c.pad)));
  }
}

TEST(Encrypt, LengthsAndRoundTrip) {
  const std::string msg(32, 'm');
  for (const std::uint8_t vsn : {0, 1}) {
    for (const std::string& key : {kKey16, kKey24, kKey32}) {
      SCOPED_TRACE(testing::Message() << int{vsn} << "/" << key.size());
      std::string out = "prefix";
      ASSERT_TRUE(encryptPayload(vsn, key, msg, "", out).has_value());
      EXPECT_EQ(out.substr(0, 6), "prefix");
      // For 32 bytes: version 1 gives 1 + 12 + 32 + 16 = 61. Version 0 first pads 32 to 48 (a full
      // extra block), giving 1 + 12 + 48 + 16 = 77.
      EXPECT_EQ(out.size() - 6, vsn == 0 ? 77u : 61u);
      EXPECT_EQ(out.size() - 6, encryptedLength(vsn, msg.size()));
      const std::vector<std::string> keys = {key};
      // decryptPayload gets the payload without the "prefix" that encryptPayload appended to.
      EXPECT_EQ(decryptPayload(keys, out.substr(6), ""), msg);
    }
  }
  const struct {
    std::uint8_t vsn;
    std::size_t n, want;
  } lengths[] = {{0, 0, 45}, {0, 15, 45}, {0, 16, 61}, {0, 31, 61}, {1, 0, 29}, {1, 100, 129}};
  for (const auto& l : lengths) {
    EXPECT_EQ(encryptedLength(l.vsn, l.n), l.want);
    std::string out;
    ASSERT_TRUE(encryptPayload(l.vsn, kKey16, std::string(l.n, 'a'), "", out).has_value());
    EXPECT_EQ(out.size(), l.want);
  }
  EXPECT_EQ(encryptOverhead(1), 29u);
  EXPECT_EQ(encryptOverhead(0), 45u);
}

TEST(Encrypt, NoncesAreFresh) {
  std::string a, b;
  ASSERT_TRUE(encryptPayload(1, kKey16, "same", "", a).has_value());
  ASSERT_TRUE(encryptPayload(1, kKey16, "same", "", b).has_value());
  // Bytes 1 to 12 are the nonce, after the version byte. Two seals of the same message with the
  // same key must not reuse it.
  EXPECT_NE(a.substr(1, 12), b.substr(1, 12));
}

TEST(Decrypt, ErrorTexts) {
  const std::vector<std::string> keys = {kKey16};
  const struct {
    std::string name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"empty", "", "Cannot decrypt empty payload"},
      {"version 2", std::string(1, '\x02') + std::string(60, 'x'),
       "Unsupported encryption version 2"},
      {"short v1", std::string(1, '\x01') + std::string(27, 'x'),
       "Payload is too small to decrypt: 28"},
      {"short v0", std::string(1, '\x00') + std::string(43, 'x'),
       "Payload is too small to decrypt: 44"},
      {"garbage", std::string(1, '\x01') + std::string(40, 'x'),
       "No installed keys could decrypt the message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decryptPayload(keys, c.payload, "").error().text(), c.want);
  }
}

TEST(Decrypt, EveryKeyIsTried) {
  std::string out;
  ASSERT_TRUE(encryptPayload(1, kKey32, "hello", "", out).has_value());
  // The matching key is placed last, so decryption must go past two keys that fail to
  // authenticate.
  const std::vector<std::string> keys = {kKey16, kKey24, kKey32};
  EXPECT_EQ(decryptPayload(keys, out, ""), "hello");
}

TEST(Encrypt, StreamFrameCarriesLengthAndAuthenticatesHeader) {
  const auto frame = EncryptStreamFrame(1, kKey16, "\x06payload");
  ASSERT_TRUE(frame.has_value());
  // The fifth byte gives the payload length 0x25 = 37. The frame's first five bytes are the
  // additional data, so decrypting without them must fail, as the last check shows.
  EXPECT_EQ(Hex(frame->substr(0, 5)), "0a00000025");  // 8 + 29 = 37
  EXPECT_EQ(frame->size(), 5u + 37u);
  const std::vector<std::string> keys = {kKey16};
  EXPECT_EQ(decryptPayload(keys, frame->substr(5), frame->substr(0, 5)), "\x06payload");
  EXPECT_FALSE(decryptPayload(keys, frame->substr(5), "").has_value());
}

TEST(Keyring, Operations) {
  EXPECT_EQ(Keyring::ValidateKey("short").error().text(), "key size must be 16, 24 or 32 bytes");
  EXPECT_TRUE(Keyring::ValidateKey(kKey24).has_value());

  auto empty = NewKeyring({}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->GetKeys().empty());
  EXPECT_EQ((*empty)->GetPrimaryKey(), "");
  // Removing a key that is not present succeeds on an empty ring; ErrKeyNotInRing is not returned
  // here.
  EXPECT_TRUE((*empty)->RemoveKey(kKey16).has_value());
  EXPECT_EQ(NewKeyring({kKey16}, "").error().text(), "Empty primary key not allowed");
  EXPECT_EQ(NewKeyring({"bad"}, kKey16).error().text(), "key size must be 16, 24 or 32 bytes");

  // The primary key moves to the front while the other keys keep their given order. UseKey later
  // moves kKey32 forward the same way, leaving kKey16 and kKey24 behind it in their previous
  // order.
  auto ring = NewKeyring({kKey24, kKey32, kKey16}, kKey16);
  ASSERT_TRUE(ring.has_value());
  Keyring& k = **ring;
  EXPECT_EQ(k.GetKeys(), (std::vector<std::string>{kKey16, kKey24, kKey32}));
  EXPECT_TRUE(k.UseKey(kKey32).has_value());
  EXPECT_EQ(k.GetKeys(), (std::vector<std::string>{kKey32, kKey16, kKey24}));
  EXPECT_EQ(k.GetPrimaryKey(), kKey32);
  EXPECT_EQ(k.UseKey("0000000000000000").error().text(), "Requested key is not in the keyring");
  EXPECT_EQ(k.RemoveKey(kKey32).error().text(), "Removing the primary key is not allowed");
  EXPECT_TRUE(k.RemoveKey(kKey16).has_value());
  EXPECT_EQ(k.GetKeys(), (std::vector<std::string>{kKey32, kKey24}));
  EXPECT_TRUE(k.AddKey(kKey24).has_value());  // already there: no change
  EXPECT_TRUE(k.AddKey(kKey16).has_value());  // appended, primary unchanged
  EXPECT_EQ(k.GetKeys(), (std::vector<std::string>{kKey32, kKey24, kKey16}));

  Keyring fresh;
  EXPECT_TRUE(fresh.AddKey(kKey24).has_value());  // first key becomes primary
  EXPECT_EQ(fresh.GetPrimaryKey(), kKey24);
}

TEST(Keyring, SecondKeyDecryptsAndUseKeySwitchesSender) {
  // The primary key need not appear in `keys`: the ring ends up holding both, so messages sealed
  // with kKey32 still open.
  auto ring = NewKeyring({kKey32}, kKey16);
  ASSERT_TRUE(ring.has_value());
  std::string out;
  ASSERT_TRUE(encryptPayload(1, kKey32, "for the second key", "", out).has_value());
  EXPECT_EQ(decryptPayload((*ring)->GetKeys(), out, ""), "for the second key");
  ASSERT_TRUE((*ring)->UseKey(kKey32).has_value());
  std::string sent;
  ASSERT_TRUE(encryptPayload(1, (*ring)->GetPrimaryKey(), "new", "", sent).has_value());
  const std::vector<std::string> only32 = {kKey32};
  EXPECT_EQ(decryptPayload(only32, sent, ""), "new");
}

TEST(Fuzz, DecryptSurvivesMutations) {
  std::string seed;
  ASSERT_TRUE(encryptPayload(0, kKey16, "some plaintext", "", seed).has_value());
  const std::vector<std::string> keys = {kKey16, kKey32};
  // The loop passes if decryptPayload never crashes; its results are discarded. One input in eight
  // comes from m.Random(80), and the rest are mutations of a valid version 0 payload.
  Mutator m(3);
  for (int i = 0; i < 3000; ++i) {
    (void)decryptPayload(keys, i % 8 == 0 ? m.Random(80) : m.Mutate(seed), "");
  }
}

}  // namespace
}  // namespace brontel::membership
