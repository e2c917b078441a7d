/*
 * Builds and reads the wire envelopes. A compound message is the type byte, the count, one
 * two-byte big-endian length per part, and then the parts back to back; decoding reads the same
 * layout after the type byte. Compression puts LZW output in a Compress record encoded under the
 * compressed-message type. A checksummed message is the type byte, then the CRC-32 high byte
 * first, then the body.
 */
#include "membership/envelope.h"

#include <zlib.h>

#include <algorithm>

#include "membership/lzw.h"

namespace brontel::membership {

std::string makeCompoundMessage(const std::vector<std::string>& msgs) {
  // The exact size: the type byte, the count byte, two length bytes per message, and the bodies.
  // Parts of 300 and 3 bytes give the lengths 0x01 0x2c and 0x00 0x03.
  std::size_t total = 2 + 2 * msgs.size();
  for (const auto& m : msgs) total += m.size();
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>(MessageType::compoundMsg));
  out.push_back(static_cast<char>(msgs.size() & 0xff));
  for (const auto& m : msgs) {
    out.push_back(static_cast<char>((m.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(m.size() & 0xff));
  }
  for (const auto& m : msgs) out.append(m);
  return out;
}

Result<CompoundParts> decodeCompoundMessage(std::string_view buf) {
  if (buf.empty()) return Fail(ErrMissingCompoundLength);
  const std::size_t n = static_cast<std::uint8_t>(buf[0]);
  buf.remove_prefix(1);
  // The whole length table must be present, or there is no part to return.
  if (buf.size() < 2 * n) return Fail(ErrTruncatedLenSlice);
  const std::string_view table = buf.substr(0, 2 * n);
  buf.remove_prefix(2 * n);
  CompoundParts res;
  res.parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(table[2 * i])) << 8) |
        static_cast<std::uint8_t>(table[2 * i + 1]);
    // A part that runs past the data stops decoding. `trunc` counts that part and every part after
    // it, so a count of 3 with two parts present gives 2 parts and a trunc of 1.
    if (len > buf.size()) {
      res.trunc = n - i;
      break;
    }
    // The parts are views into `buf`, so the caller's buffer must outlive the result.
    res.parts.push_back(buf.substr(0, len));
    buf.remove_prefix(len);
  }
  return res;
}

Result<std::string> compressPayload(std::string_view inp) {
  Compress c{CompressionType::lzwAlgo, LzwCompress(inp)};
  return encode(MessageType::compressMsg, c);
}

Result<std::string> decompressBuffer(const Compress& c, std::size_t limit) {
  if (c.Algo != CompressionType::lzwAlgo) {
    return Fail(Errorf("Cannot decompress unknown algorithm {}", static_cast<int>(c.Algo)));
  }
  // A record without Buf decodes as an empty stream.
  return LzwDecompress(c.Buf.value_or(std::string()), limit);
}

Result<std::string> decompressPayload(std::string_view msg, std::size_t limit) {
  auto c = decode<Compress>(msg);
  if (!c) return Fail(c.error());
  return decompressBuffer(*c, limit);
}

std::uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large inputs in pieces.
  while (!data.empty()) {
    // zlib takes its length as a uInt, so the input goes in pieces of at most 1 GiB each.
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string AddChecksum(std::string_view msg) {
  const std::uint32_t crc = Crc32(msg);
  std::string out;
  out.reserve(5 + msg.size());
  out.push_back(static_cast<char>(MessageType::hasCrcMsg));
  // Writes the CRC big-endian, from the shift of 24 down to 0.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  out.append(msg);
  return out;
}

}  // namespace brontel::membership
