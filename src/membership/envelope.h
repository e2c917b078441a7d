#pragma once

// The envelopes a message can travel in: compound (several messages in one
// packet), compressed (LZW), checksummed (CRC-32). Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "membership/messages.h"

namespace brontel::membership {

inline const Error ErrMissingCompoundLength{"missing compound length byte"};
inline const Error ErrTruncatedLenSlice{"truncated len slice"};

// makeCompoundMessage: compoundMsg, count, big-endian lengths, messages.
// Requires: at most 255 messages, each at most 65535 bytes.
[[nodiscard]] std::string makeCompoundMessage(const std::vector<std::string>& msgs);

struct CompoundParts {
  std::size_t trunc = 0;                // messages announced but missing
  std::vector<std::string_view> parts;  // views into the decoded buffer
};
// decodeCompoundMessage reads the bytes after the type byte.
[[nodiscard]] Result<CompoundParts> decodeCompoundMessage(std::string_view buf);

// compressPayload: a whole compressed message, type byte included.
[[nodiscard]] Result<std::string> compressPayload(std::string_view inp);
// decompressPayload: `msg` is the body after the type byte; the result is at
// most `limit` bytes or an error.
[[nodiscard]] Result<std::string> decompressPayload(std::string_view msg, std::size_t limit);
// decompressBuffer: the LZW-decoded Buf of a compress record.
[[nodiscard]] Result<std::string> decompressBuffer(const Compress& c, std::size_t limit);

// CRC-32 (IEEE) as zlib computes it.
std::uint32_t Crc32(std::string_view data);
// hasCrcMsg, big-endian CRC-32 of `msg`, `msg`.
[[nodiscard]] std::string AddChecksum(std::string_view msg);

}  // namespace brontel::membership
