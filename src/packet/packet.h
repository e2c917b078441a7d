#pragma once

// The MQTT 3.1 / 3.1.1 codec. Every control packet is a record implementing
// Generic; the codec does no I/O. Decode reads one whole packet from the start
// of a caller-filled buffer and never keeps a reference into it (texts and
// payloads are copied), so the caller may recycle the buffer at once. Encode
// writes exactly Len() bytes into a caller-sized buffer. Records are used by
// one task at a time; the codec itself keeps no state.
//
// The records live in connect.h (CONNECT, CONNACK, PINGREQ, PINGRESP,
// DISCONNECT), publish.h (PUBLISH and the identifier-only packets) and
// subscribe.h (SUBSCRIBE, SUBACK, UNSUBSCRIBE).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packet/message.h"

namespace brontel::packet {

class Generic;

// Type is the 4-bit MQTT control packet type (1 to 14) held in 8 bits. It
// converts to and from std::uint8_t, so it can be switched on.
class Type {
 public:
  constexpr Type() = default;
  constexpr Type(std::uint8_t v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uint8_t() const { return v_; }

  // "Connect", "Connack", ... or "Unknown".
  std::string_view String() const;
  // True for 1 to 14.
  constexpr bool Valid() const { return v_ >= 1 && v_ <= 14; }
  // A fresh record of this kind with every field zero, except that a Connect
  // has CleanSession true and Version 4. Fails with ErrInvalidPacketType for
  // any type that is not Valid().
  [[nodiscard]] Result<std::unique_ptr<Generic>> New() const;

 private:
  std::uint8_t v_ = 0;
};

inline constexpr Type kConnect{1};
inline constexpr Type kConnack{2};
inline constexpr Type kPublish{3};
inline constexpr Type kPuback{4};
inline constexpr Type kPubrec{5};
inline constexpr Type kPubrel{6};
inline constexpr Type kPubcomp{7};
inline constexpr Type kSubscribe{8};
inline constexpr Type kSuback{9};
inline constexpr Type kUnsubscribe{10};
inline constexpr Type kUnsuback{11};
inline constexpr Type kPingreq{12};
inline constexpr Type kPingresp{13};
inline constexpr Type kDisconnect{14};

// Returned by Type::New for an unknown type.
inline const Error ErrInvalidPacketType{"invalid packet type"};
// For readers that detect or limit packet lengths; no codec operation
// returns them.
inline const Error ErrDetectionOverflow{"detection overflow"};
inline const Error ErrReadLimitExceeded{"read limit exceeded"};

// Generic is the interface of every packet record. Every failure of Decode and
// Encode is a codec error: an Error whose packet_type() is the record's type.
class Generic {
 public:
  virtual ~Generic() = default;

  // Reads one whole packet from the start of `src` into the record,
  // overwriting all of its fields, and returns the packet's length (fixed
  // header + remaining length). Never reads past `src` nor past the packet's
  // remaining length; bytes after the packet are ignored. On failure the
  // record may be partly filled and must not be used until it is decoded
  // again or Reset().
  [[nodiscard]] virtual Result<std::size_t> Decode(std::span<const std::uint8_t> src) = 0;
  // Writes the packet at the start of `dst` and returns Len(). Fails with
  // "insufficient buffer size" when `dst` is shorter than Len().
  [[nodiscard]] virtual Result<std::size_t> Encode(std::span<std::uint8_t> dst) const = 0;
  // The exact encoded size, computed without encoding.
  virtual std::size_t Len() const = 0;
  // One line for logs.
  virtual std::string String() const = 0;
  virtual packet::Type Type() const = 0;
  // Puts the record back in the state Type::New gives, keeping the storage
  // of its texts and lists for reuse (pooled records).
  virtual void Reset() = 0;

 protected:
  Generic() = default;
  Generic(const Generic&) = default;
  Generic& operator=(const Generic&) = default;
};

// What DetectPacket found at the start of a buffer.
struct Detection {
  std::size_t length = 0;  // the whole packet, fixed header included; 0 if unknown
  packet::Type type;       // the high nibble of the first byte; 0 if length is 0
};

// Detects the length and type of the packet that starts `src` from its fixed
// header. Needs at least 2 bytes; gives length 0 and type 0 when fewer are
// given or when the remaining-length integer does not end within the bytes
// given (or within its 4 bytes at most). Reads nothing past `src`.
Detection DetectPacket(std::span<const std::uint8_t> src);

// The packet identifier of PUBLISH (whatever its QoS), PUBACK, PUBREC,
// PUBREL, PUBCOMP, SUBSCRIBE, SUBACK, UNSUBSCRIBE and UNSUBACK; nullopt for
// the other kinds. Requires: `pkt` is one of this codec's records.
std::optional<ID> GetID(const Generic& pkt);

}  // namespace brontel::packet
