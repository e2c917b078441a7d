#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace brontel::packet {

// QOS is a quality-of-service level (0, 1, 2); as a SUBACK return code 0x80
// means failure.
using QOS = std::uint8_t;
inline constexpr QOS QOSAtMostOnce = 0;
inline constexpr QOS QOSAtLeastOnce = 1;
inline constexpr QOS QOSExactlyOnce = 2;
inline constexpr QOS QOSFailure = 0x80;

// True for the levels 0, 1 and 2.
inline constexpr bool Successful(QOS q) { return q <= 2; }

// ID is a packet identifier, valid when not 0.
using ID = std::uint16_t;
inline constexpr bool Valid(ID id) { return id != 0; }

// Message is the application message passed through the whole broker.
// Copies share the payload bytes.
struct Message {
  std::string Topic;
  Bytes Payload;
  packet::QOS QOS = 0;
  bool Retain = false;

  Message Copy() const { return *this; }
  // "<Message Topic=%q QOS=%d Retain=%t Payload=%x>"
  std::string String() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Subscription is one topic filter with the highest QoS it asks for.
struct Subscription {
  std::string Topic;
  packet::QOS QOS = 0;

  // "%q=>%d"
  std::string String() const;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

}  // namespace brontel::packet
