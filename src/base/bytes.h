#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brontel {

// Bytes is an immutable, reference-counted byte buffer. Copies share the
// buffer, so a message fanned out to many receivers keeps one payload.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : buf_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}
  explicit Bytes(std::string_view data) : Bytes(std::string(data)) {}
  Bytes(const std::uint8_t* data, std::size_t n)
      : Bytes(std::string(reinterpret_cast<const char*>(data), n)) {}

  const char* data() const { return buf_ ? buf_->data() : ""; }
  std::size_t size() const { return buf_ ? buf_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return buf_ ? std::string_view(*buf_) : std::string_view(); }
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(data()), size()};
  }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> buf_;
};

}  // namespace brontel
