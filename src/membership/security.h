#pragma once

// Encryption of packets and streams with AES-GCM, and the keyring.
//
// An encrypted payload is: version byte (0 or 1), 12-byte nonce, ciphertext,
// 16-byte tag. Version 0 pads the plaintext to a multiple of 16 bytes
// (PKCS #7) before sealing; version 1 seals it unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brontel::membership {

inline constexpr std::uint8_t minEncryptionVersion = 0;
inline constexpr std::uint8_t maxEncryptionVersion = 1;
inline constexpr std::size_t versionSize = 1;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t maxPadOverhead = 16;
inline constexpr std::size_t blockSize = 16;

inline const Error ErrEmptyPayload{"Cannot decrypt empty payload"};
inline const Error ErrNoKeyDecrypts{"No installed keys could decrypt the message"};
inline const Error ErrKeySize{"key size must be 16, 24 or 32 bytes"};
inline const Error ErrEmptyPrimaryKey{"Empty primary key not allowed"};
inline const Error ErrKeyNotInRing{"Requested key is not in the keyring"};
inline const Error ErrRemovePrimaryKey{"Removing the primary key is not allowed"};

// Bytes added by encryption: 29 for version 1, at most 45 for version 0.
std::size_t encryptOverhead(std::uint8_t vsn);
// Exact encrypted length of n plaintext bytes.
std::size_t encryptedLength(std::uint8_t vsn, std::size_t n);

// Pads what follows the first `ignore` bytes of `buf` to a multiple of
// `block_size` (1 to block_size bytes, each holding the count).
void pkcs7encode(std::string& buf, std::size_t ignore, std::size_t block_size);

// Appends the encrypted form of `msg` to `dst`, with `data` as additional
// authenticated data. `key` must be 16, 24 or 32 bytes.
[[nodiscard]] Status encryptPayload(std::uint8_t vsn, std::string_view key, std::string_view msg,
                                    std::string_view data, std::string& dst);
// Opens `msg` with one key; fails when it does not authenticate.
[[nodiscard]] Result<std::string> decryptMessage(std::string_view key, std::string_view msg,
                                                 std::string_view data);
// Tries `keys` in order. Errors: ErrEmptyPayload, "Unsupported encryption
// version %d", "Payload is too small to decrypt: %d", ErrNoKeyDecrypts.
[[nodiscard]] Result<std::string> decryptPayload(std::span<const std::string> keys,
                                                 std::string_view msg, std::string_view data);

// Keyring: an ordered list of distinct AES keys, the first being primary.
// Thread-safe; GetKeys returns a snapshot.
class Keyring {
 public:
  Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  static Status ValidateKey(std::string_view key);
  [[nodiscard]] Status AddKey(std::string_view key);
  [[nodiscard]] Status UseKey(std::string_view key);
  [[nodiscard]] Status RemoveKey(std::string_view key);
  std::vector<std::string> GetKeys() const;
  // Empty when the ring has no key.
  std::string GetPrimaryKey() const;
  bool empty() const;

 private:
  void installKeysLocked(std::vector<std::string> keys, const std::string& primary);

  mutable std::mutex mu_;
  std::vector<std::string> keys_;  // guarded by mu_
};

// NewKeyring: no keys and no primary key give an empty ring; keys without a
// primary key fail with ErrEmptyPrimaryKey.
[[nodiscard]] Result<std::unique_ptr<Keyring>> NewKeyring(const std::vector<std::string>& keys,
                                                          std::string_view primary_key);

// Builds an encrypted stream frame (encryptMsg, 4-byte length, payload whose
// additional data is the first five bytes) around `plain`.
[[nodiscard]] Result<std::string> EncryptStreamFrame(std::uint8_t vsn, std::string_view key,
                                                     std::string_view plain);

}  // namespace brontel::membership
