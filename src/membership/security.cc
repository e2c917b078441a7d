/*
 * Encrypts and decrypts payloads with AES-GCM through OpenSSL, and keeps the keyring that supplies
 * the keys. encryptPayload writes a version byte, a fresh random nonce, then the sealed message
 * and its tag; version 0 first pads the message to whole blocks. decryptPayload reads that layout
 * back and tries each keyring key in order until one authenticates. EncryptStreamFrame wraps a
 * payload in a five-byte header that is also authenticated as additional data. Keyring keeps its
 * primary key at the front of its list, under a mutex.
 */
#include "membership/security.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace brontel::membership {
namespace {

// Lets the unique_ptr free the OpenSSL context on every return path, including each early failure.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key length alone picks the AES variant; any other length yields nullptr, which callers
// report as ErrKeySize.
const EVP_CIPHER* gcmFor(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// Views string bytes as the unsigned bytes the OpenSSL calls take.
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Seals `plain` with `nonce` and `aad`; appends ciphertext and tag to `dst`.
Status seal(std::string_view key, std::string_view nonce, std::string_view plain,
            std::string_view aad, std::string& dst) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (cipher == nullptr) return Fail(ErrKeySize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length has to be set after the cipher is chosen and before key and nonce are given,
  // so initialisation takes two calls.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return Fail(Error("cipher: failed to set up AES-GCM"));
  }
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(Error("cipher: failed to add additional data"));
  }
  // GCM output is as long as its input, so room for ciphertext plus tag is reserved after any
  // bytes already in dst, and dst is cut back to `at` on failure.
  const std::size_t at = dst.size();
  dst.resize(at + plain.size() + tagSize);
  auto* out = reinterpret_cast<unsigned char*>(dst.data() + at);
  int written = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &written, u8(plain), static_cast<int>(plain.size())) != 1) {
    dst.resize(at);
    return Fail(Error("cipher: encryption failed"));
  }
  // The tag goes straight after the ciphertext, at out + plain.size().
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                          out + plain.size()) != 1) {
    dst.resize(at);
    return Fail(Error("cipher: encryption failed"));
  }
  return {};
}

// Opens ciphertext+tag; nullopt-like failure when it does not authenticate.
Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad) {
  // Every failure after setup reports this same error, so a wrong key, a wrong nonce, altered data
  // and a bad tag all look alike to the caller.
  static const Error kAuth{"cipher: message authentication failed"};
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (cipher == nullptr) return Fail(ErrKeySize);
  // Input shorter than one tag cannot hold a tag and fails as unauthenticated.
  if (sealed.size() < tagSize) return Fail(kAuth);
  const std::string_view ct = sealed.substr(0, sealed.size() - tagSize);
  std::string tag(sealed.substr(sealed.size() - tagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return Fail(Error("cipher: failed to set up AES-GCM"));
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(kAuth);
  }
  std::string plain(ct.size(), '\0');
  int written = 0;
  if (!ct.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                       &written, u8(ct), static_cast<int>(ct.size())) != 1) {
    return Fail(kAuth);
  }
  // The expected tag must be set before DecryptFinal, which checks it; if the check fails the
  // decrypted bytes are discarded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &len) != 1) {
    return Fail(kAuth);
  }
  return plain;
}

}  // namespace

std::size_t encryptOverhead(std::uint8_t vsn) {
  return vsn == 0 ? versionSize + nonceSize + tagSize + maxPadOverhead
                  : versionSize + nonceSize + tagSize;
}

std::size_t encryptedLength(std::uint8_t vsn, std::size_t n) {
  // Version 0 rounds n down to a whole block and relies on maxPadOverhead for the padding, so
  // encryptedLength(vsn, 0) is the smallest well-formed payload.
  if (vsn == 0) return n - (n % blockSize) + encryptOverhead(0);
  return n + encryptOverhead(vsn);
}

void pkcs7encode(std::string& buf, std::size_t ignore, std::size_t block_size) {
  const std::size_t n = buf.size() - ignore;
  // Always pads by 1 to block_size bytes, each holding the pad count: with block_size 16, 20 bytes
  // get 12 bytes of value 12, and 32 bytes get a full block of 16s, so the last byte always gives
  // the pad length.
  const std::size_t pad = block_size - (n % block_size);
  buf.append(pad, static_cast<char>(pad));
}

Status encryptPayload(std::uint8_t vsn, std::string_view key, std::string_view msg,
                      std::string_view data, std::string& dst) {
  // Key size and version are checked before dst is touched, so an invalid call appends nothing.
  if (gcmFor(key.size()) == nullptr) return Fail(ErrKeySize);
  if (vsn > maxEncryptionVersion) {
    return Fail(Errorf("Unsupported encryption version {}", static_cast<int>(vsn)));
  }
  // Any later failure resizes dst back to `start`, dropping the version byte and nonce already
  // written.
  const std::size_t start = dst.size();
  dst.push_back(static_cast<char>(vsn));
  std::string nonce(nonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonceSize)) !=
      1) {
    dst.resize(start);
    return Fail(Error("failed to read random bytes for the nonce"));
  }
  dst.append(nonce);
  Status st;
  if (vsn == 0) {
    std::string padded(msg);
    pkcs7encode(padded, 0, blockSize);
    st = seal(key, nonce, padded, data, dst);
  } else {
    st = seal(key, nonce, msg, data, dst);
  }
  if (!st) dst.resize(start);
  return st;
}

Result<std::string> decryptMessage(std::string_view key, std::string_view msg,
                                   std::string_view data) {
  return open(key, msg.substr(versionSize, nonceSize), msg.substr(versionSize + nonceSize), data);
}

Result<std::string> decryptPayload(std::span<const std::string> keys, std::string_view msg,
                                   std::string_view data) {
  if (msg.empty()) return Fail(ErrEmptyPayload);
  const std::uint8_t vsn = static_cast<std::uint8_t>(msg[0]);
  if (vsn > maxEncryptionVersion) {
    return Fail(Errorf("Unsupported encryption version {}", static_cast<int>(vsn)));
  }
  // Rejects payloads shorter than the fixed overhead before decryptMessage slices the version and
  // nonce off.
  if (msg.size() < encryptedLength(vsn, 0)) {
    return Fail(Errorf("Payload is too small to decrypt: {}", msg.size()));
  }
  // Keys are tried in keyring order, primary first; a key that does not authenticate just moves on
  // to the next.
  for (const std::string& key : keys) {
    auto plain = decryptMessage(key, msg, data);
    if (!plain) continue;
    if (vsn == 0) {
      // A padding count that is zero or larger than the plaintext cannot
      // come from an honest sender; treat the payload as undecryptable.
      const std::size_t pad = plain->empty() ? 0 : static_cast<std::uint8_t>(plain->back());
      // A bad pad count ends the search at once with ErrNoKeyDecrypts instead of trying the
      // remaining keys.
      if (pad == 0 || pad > plain->size()) return Fail(ErrNoKeyDecrypts);
      plain->resize(plain->size() - pad);
    }
    return plain;
  }
  return Fail(ErrNoKeyDecrypts);
}

Result<std::string> EncryptStreamFrame(std::uint8_t vsn, std::string_view key,
                                       std::string_view plain) {
  const std::size_t len = encryptedLength(vsn, plain.size());
  // The length must fit the four-byte header field.
  if (len > 0xffffffffULL) return Fail(Error("stream message too large to encrypt"));
  std::string out;
  out.reserve(5 + len);
  out.push_back(static_cast<char>(10));  // encryptMsg
  // Writes the length big-endian: 300 becomes the bytes 00 00 01 2C.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  // The header becomes the additional data, so a changed type byte or length makes decryption
  // fail.
  const std::string aad = out;
  if (auto st = encryptPayload(vsn, key, plain, aad, out); !st) return Fail(st.error());
  return out;
}

Status Keyring::ValidateKey(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(ErrKeySize);
  return {};
}

// Rebuilds the list with `primary` first and every other key after it in its old order; only
// copies of the primary are dropped.
void Keyring::installKeysLocked(std::vector<std::string> keys, const std::string& primary) {
  std::vector<std::string> next;
  next.reserve(keys.size());
  next.push_back(primary);
  for (auto& k : keys) {
    if (k != primary) next.push_back(std::move(k));
  }
  keys_ = std::move(next);
}

Status Keyring::AddKey(std::string_view key) {
  if (auto st = ValidateKey(key); !st) return st;
  std::scoped_lock lock(mu_);
  // Adding a key already in the ring succeeds and changes nothing.
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return {};
  std::vector<std::string> keys = keys_;
  keys.emplace_back(key);
  // The current primary stays primary; only into an empty ring does the new key become primary.
  const std::string primary = keys_.empty() ? std::string(key) : keys_.front();
  installKeysLocked(std::move(keys), primary);
  return {};
}

Status Keyring::UseKey(std::string_view key) {
  std::scoped_lock lock(mu_);
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return Fail(ErrKeyNotInRing);
  installKeysLocked(keys_, std::string(key));
  return {};
}

Status Keyring::RemoveKey(std::string_view key) {
  std::scoped_lock lock(mu_);
  // The primary cannot be removed; switch to another key with UseKey first.
  if (!keys_.empty() && keys_.front() == key) return Fail(ErrRemovePrimaryKey);
  auto it = std::find(keys_.begin(), keys_.end(), key);
  // Removing a key that is not in the ring succeeds silently.
  if (it == keys_.end()) return {};
  std::vector<std::string> keys = keys_;
  keys.erase(keys.begin() + (it - keys_.begin()));
  keys_ = std::move(keys);
  return {};
}

std::vector<std::string> Keyring::GetKeys() const {
  std::scoped_lock lock(mu_);
  return keys_;
}

std::string Keyring::GetPrimaryKey() const {
  std::scoped_lock lock(mu_);
  return keys_.empty() ? std::string() : keys_.front();
}

bool Keyring::empty() const {
  std::scoped_lock lock(mu_);
  return keys_.empty();
}

Result<std::unique_ptr<Keyring>> NewKeyring(const std::vector<std::string>& keys,
                                            std::string_view primary_key) {
  auto ring = std::make_unique<Keyring>();
  // With no keys and no primary, the ring starts empty rather than failing.
  if (keys.empty() && primary_key.empty()) return ring;
  if (primary_key.empty()) return Fail(ErrEmptyPrimaryKey);
  // The primary is added first, so it becomes the front key; later keys that repeat it are ignored
  // by AddKey.
  if (auto st = ring->AddKey(primary_key); !st) return Fail(st.error());
  for (const auto& k : keys) {
    if (auto st = ring->AddKey(k); !st) return Fail(st.error());
  }
  return ring;
}

}  // namespace brontel::membership
