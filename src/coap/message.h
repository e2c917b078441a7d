#pragma once

// CoAP messages and their datagram form (a small subset of CoAP over UDP:
// no block-wise transfer, no observation). A Message owns all of its bytes,
// so a decoded message stays valid after the datagram's buffer is reused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brontel::coap {

// Message type (2 bits on the wire).
enum class COAPType : std::uint8_t {
  Confirmable = 0,
  NonConfirmable = 1,
  Acknowledgement = 2,
  Reset = 3,
};

// "Confirmable", ..., or "Unknown (0x%x)".
std::string String(COAPType t);

// Method or response code: class * 32 + detail.
enum class COAPCode : std::uint8_t {
  GET = 1,
  POST = 2,
  PUT = 3,
  DELETE = 4,
  Created = 65,
  Deleted = 66,
  Valid = 67,
  Changed = 68,
  Content = 69,
  BadRequest = 128,
  Unauthorized = 129,
  BadOption = 130,
  Forbidden = 131,
  NotFound = 132,
  MethodNotAllowed = 133,
  NotAcceptable = 134,
  PreconditionFailed = 140,
  RequestEntityTooLarge = 141,
  UnsupportedMediaType = 143,
  InternalServerError = 160,
  NotImplemented = 161,
  BadGateway = 162,
  ServiceUnavailable = 163,
  GatewayTimeout = 164,
  ProxyingNotSupported = 165,
};

// "GET", "NotFound", ..., or "Unknown (0x%x)".
std::string String(COAPCode c);

// Content format number.
enum class MediaType : std::uint16_t {
  TextPlain = 0,
  AppLinkFormat = 40,
  AppXML = 41,
  AppOctets = 42,
  AppExi = 47,
  AppJSON = 50,
};

// Option number. Decoding keeps only the numbers below; others are skipped.
using OptionID = std::uint8_t;
inline constexpr OptionID IfMatch = 1;
inline constexpr OptionID URIHost = 3;
inline constexpr OptionID ETag = 4;
inline constexpr OptionID IfNoneMatch = 5;
inline constexpr OptionID Observe = 6;
inline constexpr OptionID URIPort = 7;
inline constexpr OptionID LocationPath = 8;
inline constexpr OptionID URIPath = 11;
inline constexpr OptionID ContentFormat = 12;
inline constexpr OptionID MaxAge = 14;
inline constexpr OptionID URIQuery = 15;
inline constexpr OptionID Accept = 17;
inline constexpr OptionID LocationQuery = 20;
inline constexpr OptionID ProxyURI = 35;
inline constexpr OptionID ProxyScheme = 39;
inline constexpr OptionID Size1 = 60;

// An option value: bytes or text (both as std::string), an unsigned
// integer, or a content format.
using OptionValue = std::variant<std::string, std::uint32_t, MediaType>;

struct Option {
  OptionID ID = 0;
  OptionValue Value;

  friend bool operator==(const Option&, const Option&) = default;
};

inline const Error ErrInvalidTokenLen{"invalid token length"};
inline const Error ErrOptionTooLong{"option is too long"};
inline const Error ErrOptionGapTooLarge{"option gap too large"};
inline const Error ErrShortPacket{"short packet"};
inline const Error ErrInvalidVersion{"invalid version"};
inline const Error ErrTruncated{"truncated"};
inline const Error ErrExtendedOptionMarker{"unexpected extended option marker"};

// Longest token a message can carry.
inline constexpr std::size_t kMaxTokenLen = 8;

// One CoAP message. Not thread-safe; a message belongs to one task at a time.
class Message {
 public:
  COAPType Type = COAPType::Confirmable;
  COAPCode Code = COAPCode::GET;
  std::uint16_t MessageID = 0;
  std::string Token;
  std::string Payload;

  bool IsConfirmable() const { return Type == COAPType::Confirmable; }

  // Every value of option `id`, in order.
  std::vector<OptionValue> Options(OptionID id) const;
  // The first value of option `id`, or nullptr. Valid until the options change.
  const OptionValue* Option(OptionID id) const;
  // The first value of option `id` when it is text (or bytes), else nullopt.
  std::optional<std::string_view> OptionText(OptionID id) const;

  // The Uri-Path segments, and the same joined by "/".
  std::vector<std::string> Path() const;
  std::string PathString() const;
  // Drops leading "/" characters, splits the rest at "/" and sets Uri-Path.
  // Requires: `s` holds something besides "/".
  void SetPathString(std::string_view s);
  void SetPath(const std::vector<std::string>& parts);

  // Appends one option (AddOption) or one per text, in order.
  void AddOption(OptionID id, OptionValue value);
  void AddOption(OptionID id, const std::vector<std::string>& texts);
  // Removes every option `id`, then appends.
  void SetOption(OptionID id, OptionValue value);
  void SetOption(OptionID id, const std::vector<std::string>& texts);
  void RemoveOption(OptionID id);

  // All options in insertion (or datagram) order.
  const std::vector<coap::Option>& options() const { return opts_; }

  // Empties the message for reuse, keeping its buffers' capacity.
  void Reset();

  // The datagram. Fails with ErrInvalidTokenLen for a token longer than 8
  // bytes and with ErrOptionTooLong for a value too long for the option
  // header (more than 65804 bytes).
  [[nodiscard]] Result<std::string> MarshalBinary() const;

  // Fills the message from a datagram (every field is replaced). Errors:
  // ErrShortPacket, ErrInvalidVersion, ErrInvalidTokenLen, ErrTruncated,
  // ErrExtendedOptionMarker. Unknown options and values outside their
  // option's length limits are skipped. Never reads past `data`.
  [[nodiscard]] Status UnmarshalBinary(std::span<const std::uint8_t> data);
  [[nodiscard]] Status UnmarshalBinary(std::string_view data) {
    return UnmarshalBinary(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  friend bool operator==(const Message&, const Message&) = default;

 private:
  std::vector<coap::Option> opts_;
};

}  // namespace brontel::coap
