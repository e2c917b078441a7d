#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brontel {

// Error is a failure value with a fixed text. Codec errors also carry the MQTT
// packet type they concern (0 when none). Errors compare by value: two errors
// are equal when their texts and packet types are.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::uint8_t packet_type = 0)
      : text_(std::move(text)), packet_type_(packet_type) {}

  const std::string& text() const { return text_; }
  std::uint8_t packet_type() const { return packet_type_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.packet_type_ == b.packet_type_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  std::uint8_t packet_type_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }

// Errorf builds an error from an fmt-style format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// ErrnoError wraps errno as "context: strerror" (or just the strerror text
// when context is empty).
Error ErrnoError(std::string_view context, int err);

}  // namespace brontel

// Errors print as their text.
template <>
struct fmt::formatter<brontel::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const brontel::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
