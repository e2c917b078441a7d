#pragma once

// The few MQTT 3.1.1 packets the load generator sends, encoded by hand so the
// tool measures any broker without depending on the broker's own codec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brontel::loadgen {

inline void PutRemainingLength(std::string& out, std::size_t n) {
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

inline void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

inline void PutText(std::string& out, std::string_view s) {
  PutU16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

inline void AppendConnect(std::string& out, std::string_view client_id, std::uint16_t keep_alive) {
  const std::size_t len = 10 + 2 + client_id.size();
  out.push_back(0x10);
  PutRemainingLength(out, len);
  PutText(out, "MQTT");
  out.push_back(4);     // protocol level 3.1.1
  out.push_back(0x02);  // clean session
  PutU16(out, keep_alive);
  PutText(out, client_id);
}

inline void AppendSubscribe(std::string& out, std::uint16_t id, std::string_view filter,
                            std::uint8_t qos) {
  out.push_back(static_cast<char>(0x82));
  PutRemainingLength(out, 2 + 2 + filter.size() + 1);
  PutU16(out, id);
  PutText(out, filter);
  out.push_back(static_cast<char>(qos));
}

// Appends a PUBLISH whose payload is `payload` (id used for QoS > 0).
inline void AppendPublish(std::string& out, std::string_view topic, std::uint8_t qos,
                          std::uint16_t id, std::string_view payload) {
  out.push_back(static_cast<char>(0x30 | (qos << 1)));
  PutRemainingLength(out, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  PutText(out, topic);
  if (qos > 0) PutU16(out, id);
  out.append(payload);
}

inline void AppendAck(std::string& out, std::uint8_t first_byte, std::uint16_t id) {
  out.push_back(static_cast<char>(first_byte));
  out.push_back(2);
  PutU16(out, id);
}

inline void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(0xE0));
  out.push_back(0);
}

// Frame is one complete packet found at the start of a buffer.
struct Frame {
  std::uint8_t first_byte;
  std::string_view body;  // the bytes after the fixed header
  std::size_t total;      // fixed header + body
};

// Finds the packet at the start of `in`; nullopt when more bytes are needed.
// A malformed length yields a frame with total 0.
inline std::optional<Frame> NextFrame(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = 0, mult = 1, i = 1;
  while (true) {
    if (i >= in.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(in[i]);
    len += (b & 0x7F) * mult;
    ++i;
    if ((b & 0x80) == 0) break;
    mult *= 128;
    if (i > 4) return Frame{0, {}, 0};
  }
  if (in.size() < i + len) return std::nullopt;
  return Frame{static_cast<std::uint8_t>(in[0]), in.substr(i, len), i + len};
}

inline std::uint16_t GetU16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

}  // namespace brontel::loadgen
