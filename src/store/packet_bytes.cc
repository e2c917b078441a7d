#include "store/packet_bytes.h"

#include <cstdint>
#include <span>

namespace brontel::store {

std::optional<std::string> EncodeStoredPacket(const packet::Generic& pkt) {
  if (!packet::GetID(pkt).has_value()) return std::nullopt;
  std::string out(pkt.Len(), '\0');
  auto n = pkt.Encode(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

Result<std::unique_ptr<packet::Generic>> DecodeStoredPacket(std::string_view bytes) {
  const std::span<const std::uint8_t> src(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
  const packet::Detection d = packet::DetectPacket(src);
  if (d.length < 1) return std::unique_ptr<packet::Generic>();
  auto pkt = d.type.New();
  if (!pkt) return Fail(pkt.error());
  if (auto r = (*pkt)->Decode(src); !r) return Fail(r.error());
  return std::move(*pkt);
}

}  // namespace brontel::store
