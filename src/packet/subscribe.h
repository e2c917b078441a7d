#pragma once

// Subscription packets: SUBSCRIBE, SUBACK and UNSUBSCRIBE (UNSUBACK carries
// only an identifier and lives in publish.h). The codec passes topic filters
// through as they are; the broker judges them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "packet/message.h"
#include "packet/packet.h"

namespace brontel::packet {

// Subscribe asks for one or more topic filters. Decoding overwrites the list
// in place, reusing its storage and that of the entries it overwrites, so a
// pooled record rarely allocates.
class Subscribe final : public Generic {
 public:
  std::vector<Subscription> Subscriptions;  // in packet order
  packet::ID ID = 0;

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override;
  std::string String() const override;
  packet::Type Type() const override { return kSubscribe; }
  void Reset() override;

 private:
  std::size_t remainingLength() const;
};

// Suback answers a Subscribe with one return code per filter: the QoS
// granted (0, 1, 2) or QOSFailure (0x80).
class Suback final : public Generic {
 public:
  std::vector<QOS> ReturnCodes;  // in the order of the subscriptions
  packet::ID ID = 0;

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override;
  std::string String() const override;
  packet::Type Type() const override { return kSuback; }
  void Reset() override;
};

// Unsubscribe drops one or more topic filters. Decoding reuses storage like
// Subscribe.
class Unsubscribe final : public Generic {
 public:
  std::vector<std::string> Topics;  // in packet order
  packet::ID ID = 0;

  [[nodiscard]] Result<std::size_t> Decode(std::span<const std::uint8_t> src) override;
  [[nodiscard]] Result<std::size_t> Encode(std::span<std::uint8_t> dst) const override;
  std::size_t Len() const override;
  // The identifier is not shown.
  std::string String() const override;
  packet::Type Type() const override { return kUnsubscribe; }
  void Reset() override;

 private:
  std::size_t remainingLength() const;
};

}  // namespace brontel::packet
