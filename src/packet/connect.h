#pragma once

// Connection packets: CONNECT, CONNACK, PINGREQ, PINGRESP, DISCONNECT.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packet/message.h"
#include "packet/packet.h"

namespace brontel::packet {

// Connect asks the broker for a session. Protocol level 3 is MQTT 3.1
// ("MQIsdp"), 4 is MQTT 3.1.1 ("MQTT").
class Connect final : public Generic {
 public:
  std::string ClientID;
  std::uint16_t KeepAlive = 0;
  std::string Username;  // empty when absent
  std::string Password;  // empty when absent
  bool CleanSession = true;
  std::optional<packet::Message> Will;  // absent when the will flag is 0
  std::uint8_t Version = 4;             // 3 or 4; 0 encodes as 4

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override;
  // The password is shown as a fixed mask, never in the clear.
  std::string String() const override;
  packet::Type Type() const override { return kConnect; }
  void Reset() override;

 private:
  std::size_t remainingLength() const;
};

// ConnackCode is a CONNACK return code.
class ConnackCode {
 public:
  constexpr ConnackCode() = default;
  constexpr ConnackCode(std::uint8_t v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uint8_t() const { return v_; }

  // True below 6.
  constexpr bool Valid() const { return v_ < 6; }
  // "connection accepted", "connection refused: ..." or "invalid connack code".
  std::string_view String() const;

 private:
  std::uint8_t v_ = 0;
};

inline constexpr ConnackCode kConnackAccepted{0};
inline constexpr ConnackCode kConnackUnacceptableProtocolVersion{1};
inline constexpr ConnackCode kConnackIdentifierRejected{2};
inline constexpr ConnackCode kConnackServerUnavailable{3};
inline constexpr ConnackCode kConnackBadUsernameOrPassword{4};
inline constexpr ConnackCode kConnackNotAuthorized{5};

// Connack answers a Connect.
class Connack final : public Generic {
 public:
  bool SessionPresent = false;
  ConnackCode ReturnCode;

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override { return 4; }
  std::string String() const override;
  packet::Type Type() const override { return kConnack; }
  void Reset() override { *this = Connack(); }
};

// A packet of type T without variable header or payload: two bytes on the
// wire, remaining length 0.
template <std::uint8_t T>
class NakedPacket : public Generic {
 public:
  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override { return 2; }
  // "<Pingreq>", "<Pingresp>", "<Disconnect>".
  std::string String() const override;
  packet::Type Type() const override { return T; }
  void Reset() override {}
};

extern template class NakedPacket<12>;
extern template class NakedPacket<13>;
extern template class NakedPacket<14>;

class Pingreq final : public NakedPacket<12> {};
class Pingresp final : public NakedPacket<13> {};
class Disconnect final : public NakedPacket<14> {};

}  // namespace brontel::packet
