/*
 * Encodes and decodes CoAP messages: a four-byte header, the token, the options, and a payload
 * behind a 0xFF marker. Options are kept in opts_ in the order added; the accessors search it,
 * SetOption replaces every entry of one number, and MarshalBinary sorts pointers by number to
 * write delta-encoded headers. UnmarshalBinary reverses this, using kOptionDefs to keep only known
 * option numbers with lengths in range. The same table decides whether each value is kept as text,
 * an unsigned number or a MediaType.
 */
#include "coap/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.h"

namespace brontel::coap {
namespace {

// As an option header its delta nibble would be 15, which is refused as a delta, so this byte can
// only mean the payload starts.
constexpr std::uint8_t kPayloadMarker = 0xFF;
// Largest option delta or length the two-byte extension can express.
constexpr std::size_t kMaxExtended = 65535 + 269;

// Empty, Opaque and Text values are all kept as strings; only Uint values are decoded as numbers.
enum class Format { Empty, Opaque, Uint, Text };

struct OptionDef {
  Format format = Format::Opaque;
  bool media = false;  // an unsigned value kept as a MediaType
  // min_len and max_len bound the value length in bytes; values outside them are dropped when
  // decoding.
  std::size_t min_len = 0;
  std::size_t max_len = 0;
  // Stays false for every number not set in makeOptionDefs, so those options are skipped when
  // decoding.
  bool known = false;
};

// Built at compile time and indexed by option number, so only numbers up to 255 can be described.
constexpr std::array<OptionDef, 256> makeOptionDefs() {
  std::array<OptionDef, 256> d{};
  auto set = [&](OptionID id, Format f, std::size_t lo, std::size_t hi, bool media = false) {
    d[id] = OptionDef{f, media, lo, hi, true};
  };
  set(IfMatch, Format::Opaque, 0, 8);
  set(URIHost, Format::Text, 1, 255);
  set(ETag, Format::Opaque, 1, 8);
  set(IfNoneMatch, Format::Empty, 0, 0);
  set(Observe, Format::Uint, 0, 3);
  set(URIPort, Format::Uint, 0, 2);
  set(LocationPath, Format::Text, 0, 255);
  set(URIPath, Format::Text, 0, 255);
  set(ContentFormat, Format::Uint, 0, 2, true);
  set(MaxAge, Format::Uint, 0, 4);
  set(URIQuery, Format::Text, 0, 255);
  set(Accept, Format::Uint, 0, 2, true);
  set(LocationQuery, Format::Text, 0, 255);
  set(ProxyURI, Format::Text, 1, 1034);
  set(ProxyScheme, Format::Text, 1, 255);
  set(Size1, Format::Uint, 0, 4);
  return d;
}

constexpr std::array<OptionDef, 256> kOptionDefs = makeOptionDefs();

// The fewest big-endian bytes of `v` (none for 0).
void appendUint(std::string& out, std::uint32_t v) {
  // Leading zero bytes are dropped: 0 encodes as no bytes, 300 as 0x01 0x2C.
  int n = v == 0 ? 0 : v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// The nibble for a delta or length and its extension bytes (0, 1 or 2).
std::uint8_t nibble(std::size_t v, std::uint8_t ext[2], int& ext_len) {
  // Values 0 to 12 fit the nibble. 13 to 268 use nibble 13 plus v-13 in one byte, so 20 gives 13
  // and 7. 269 to 65804 use nibble 14 plus v-269 in two big-endian bytes, so 300 gives 14 and 0x00
  // 0x1F.
  if (v < 13) {
    ext_len = 0;
    return static_cast<std::uint8_t>(v);
  }
  if (v < 269) {
    ext[0] = static_cast<std::uint8_t>(v - 13);
    ext_len = 1;
    return 13;
  }
  const std::size_t x = v - 269;
  ext[0] = static_cast<std::uint8_t>(x >> 8);
  ext[1] = static_cast<std::uint8_t>(x & 0xFF);
  ext_len = 2;
  return 14;
}

// Reads the extension of a delta or length nibble at `data[pos]`.
[[nodiscard]] Result<std::uint32_t> readExtended(std::uint8_t nib,
                                                 std::span<const std::uint8_t> data,
                                                 std::size_t& pos) {
  // Reverses nibble(), advancing pos past any extension bytes read; nibble 15 is refused for both
  // delta and length.
  if (nib < 13) {
    return nib;
  }
  if (nib == 13) {
    if (pos + 1 > data.size()) {
      return Fail(ErrTruncated);
    }
    return std::uint32_t{data[pos++]} + 13;
  }
  if (nib == 14) {
    if (pos + 2 > data.size()) {
      return Fail(ErrTruncated);
    }
    const std::uint32_t v = (std::uint32_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    return v + 269;
  }
  return Fail(ErrExtendedOptionMarker);
}

}  // namespace

std::string String(COAPType t) {
  switch (t) {
    case COAPType::Confirmable:
      return "Confirmable";
    case COAPType::NonConfirmable:
      return "NonConfirmable";
    case COAPType::Acknowledgement:
      return "Acknowledgement";
    case COAPType::Reset:
      return "Reset";
  }
  // A value with no case prints its number in hex after "Unknown".
  return fmt::format("Unknown (0x{:x})", static_cast<unsigned>(t));
}

std::string String(COAPCode c) {
  switch (c) {
    case COAPCode::GET:
      return "GET";
    case COAPCode::POST:
      return "POST";
    case COAPCode::PUT:
      return "PUT";
    case COAPCode::DELETE:
      return "DELETE";
    case COAPCode::Created:
      return "Created";
    case COAPCode::Deleted:
      return "Deleted";
    case COAPCode::Valid:
      return "Valid";
    case COAPCode::Changed:
      return "Changed";
    case COAPCode::Content:
      return "Content";
    case COAPCode::BadRequest:
      return "BadRequest";
    case COAPCode::Unauthorized:
      return "Unauthorized";
    case COAPCode::BadOption:
      return "BadOption";
    case COAPCode::Forbidden:
      return "Forbidden";
    case COAPCode::NotFound:
      return "NotFound";
    case COAPCode::MethodNotAllowed:
      return "MethodNotAllowed";
    case COAPCode::NotAcceptable:
      return "NotAcceptable";
    case COAPCode::PreconditionFailed:
      return "PreconditionFailed";
    case COAPCode::RequestEntityTooLarge:
      return "RequestEntityTooLarge";
    case COAPCode::UnsupportedMediaType:
      return "UnsupportedMediaType";
    case COAPCode::InternalServerError:
      return "InternalServerError";
    case COAPCode::NotImplemented:
      return "NotImplemented";
    case COAPCode::BadGateway:
      return "BadGateway";
    case COAPCode::ServiceUnavailable:
      return "ServiceUnavailable";
    case COAPCode::GatewayTimeout:
      return "GatewayTimeout";
    case COAPCode::ProxyingNotSupported:
      return "ProxyingNotSupported";
  }
  return fmt::format("Unknown (0x{:x})", static_cast<unsigned>(c));
}

// Copies every value with that number, in the order added.
std::vector<OptionValue> Message::Options(OptionID id) const {
  std::vector<OptionValue> out;
  for (const coap::Option& o : opts_) {
    if (o.ID == id) {
      out.push_back(o.Value);
    }
  }
  return out;
}

// Returns only the first entry with that number; the pointer is valid until opts_ changes.
const OptionValue* Message::Option(OptionID id) const {
  for (const coap::Option& o : opts_) {
    if (o.ID == id) {
      return &o.Value;
    }
  }
  return nullptr;
}

// Also nullopt when the first entry with that number holds a number rather than text.
std::optional<std::string_view> Message::OptionText(OptionID id) const {
  const OptionValue* v = Option(id);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    return std::string_view(*s);
  }
  return std::nullopt;
}

// URIPath values that are not text are skipped.
std::vector<std::string> Message::Path() const {
  std::vector<std::string> out;
  for (const coap::Option& o : opts_) {
    if (o.ID == URIPath) {
      if (const auto* s = std::get_if<std::string>(&o.Value)) {
        out.push_back(*s);
      }
    }
  }
  return out;
}

// Joins segments with '/' and no leading slash; the result is empty when there are none.
std::string Message::PathString() const {
  std::string out;
  bool first = true;
  for (const coap::Option& o : opts_) {
    if (o.ID != URIPath) {
      continue;
    }
    if (const auto* s = std::get_if<std::string>(&o.Value)) {
      if (!first) {
        out.push_back('/');
      }
      first = false;
      out += *s;
    }
  }
  return out;
}

// Leading slashes are dropped and an empty remainder is fatal. Other empty segments are kept:
// "/a//b/" gives "a", "", "b", "".
void Message::SetPathString(std::string_view s) {
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    Fatal(Error("coap: empty path"));
  }
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t slash = s.find('/');
    parts.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    s.remove_prefix(slash + 1);
  }
  SetPath(parts);
}

void Message::SetPath(const std::vector<std::string>& parts) { SetOption(URIPath, parts); }

void Message::AddOption(OptionID id, OptionValue value) {
  opts_.push_back(coap::Option{id, std::move(value)});
}

void Message::AddOption(OptionID id, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    opts_.push_back(coap::Option{id, t});
  }
}

// Every existing entry with the number is removed first, so the new value is the only one.
void Message::SetOption(OptionID id, OptionValue value) {
  RemoveOption(id);
  AddOption(id, std::move(value));
}

void Message::SetOption(OptionID id, const std::vector<std::string>& texts) {
  RemoveOption(id);
  AddOption(id, texts);
}

void Message::RemoveOption(OptionID id) {
  std::erase_if(opts_, [id](const coap::Option& o) { return o.ID == id; });
}

// Returns the message to a confirmable GET with ID 0 and no token, payload or options, so it can
// be reused.
void Message::Reset() {
  Type = COAPType::Confirmable;
  Code = COAPCode::GET;
  MessageID = 0;
  Token.clear();
  Payload.clear();
  opts_.clear();
}

Result<std::string> Message::MarshalBinary() const {
  // The token length has to fit the four-bit header field.
  if (Token.size() > kMaxTokenLen) {
    return Fail(ErrInvalidTokenLen);
  }
  std::string out;
  // The reservation is an estimate of about 8 bytes per option; the string grows if it is short.
  out.reserve(4 + Token.size() + opts_.size() * 8 + 1 + Payload.size());
  // 0x40 puts version 1 in the top two bits, the type goes in bits 4-5, and the token length goes
  // in the low four bits.
  out.push_back(static_cast<char>(0x40 | (static_cast<std::uint8_t>(Type) & 3) << 4 |
                                  static_cast<std::uint8_t>(Token.size())));
  out.push_back(static_cast<char>(Code));
  out.push_back(static_cast<char>(MessageID >> 8));
  out.push_back(static_cast<char>(MessageID & 0xFF));
  out += Token;

  // Options go out by number; equal numbers keep their order.
  std::vector<const coap::Option*> sorted;
  sorted.reserve(opts_.size());
  for (const coap::Option& o : opts_) {
    sorted.push_back(&o);
  }
  // stable_sort keeps repeated options, such as several URIPath segments, in the order added, and
  // that order carries their meaning.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const coap::Option* a, const coap::Option* b) { return a->ID < b->ID; });

  std::string value;
  unsigned prev = 0;
  for (const coap::Option* o : sorted) {
    value.clear();
    if (const auto* s = std::get_if<std::string>(&o->Value)) {
      value = *s;
    } else if (const auto* u = std::get_if<std::uint32_t>(&o->Value)) {
      appendUint(value, *u);
    } else {
      // A MediaType goes out as an unsigned number of at most two bytes.
      appendUint(value, static_cast<std::uint16_t>(std::get<MediaType>(o->Value)));
    }
    // A longer value cannot be expressed by the two-byte length extension.
    if (value.size() > kMaxExtended) {
      return Fail(ErrOptionTooLong);
    }
    std::uint8_t dext[2];
    std::uint8_t lext[2];
    int dn = 0;
    int ln = 0;
    // Each delta is taken from the previous number written, and sorting keeps it non-negative;
    // numbers 3, 11, 11 give deltas 3, 8, 0.
    const std::uint8_t dnib = nibble(o->ID - prev, dext, dn);
    const std::uint8_t lnib = nibble(value.size(), lext, ln);
    out.push_back(static_cast<char>(dnib << 4 | lnib));
    out.append(reinterpret_cast<const char*>(dext), dn);
    out.append(reinterpret_cast<const char*>(lext), ln);
    out += value;
    prev = o->ID;
  }
  // With an empty payload no marker is written, so the message ends after the options.
  if (!Payload.empty()) {
    out.push_back(static_cast<char>(kPayloadMarker));
    out += Payload;
  }
  return out;
}

Status Message::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < 4) {
    return Fail(ErrShortPacket);
  }
  // Versions 2 and 3 are read like version 1; only version 0 is refused.
  if (data[0] < 0x40) {
    return Fail(ErrInvalidVersion);
  }
  const std::size_t token_len = data[0] & 0x0F;
  if (token_len > kMaxTokenLen) {
    return Fail(ErrInvalidTokenLen);
  }
  if (data.size() < 4 + token_len) {
    return Fail(ErrTruncated);
  }
  // Two bits yield exactly the four listed types.
  Type = static_cast<COAPType>((data[0] >> 4) & 3);
  Code = static_cast<COAPCode>(data[1]);
  MessageID = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  Token.assign(reinterpret_cast<const char*>(data.data() + 4), token_len);
  Payload.clear();
  opts_.clear();

  // Reading starts right after the token; the header and token lengths were checked above.
  std::size_t pos = 4 + token_len;
  // Option numbers add up without wrapping: a number past 255 is unknown and
  // skipped, never folded onto a known one.
  std::uint64_t number = 0;
  while (pos < data.size()) {
    const std::uint8_t head = data[pos];
    if (head == kPayloadMarker) {
      ++pos;
      break;
    }
    ++pos;
    auto delta = readExtended(head >> 4, data, pos);
    if (!delta) {
      return Fail(delta.error());
    }
    auto len = readExtended(head & 0x0F, data, pos);
    if (!len) {
      return Fail(len.error());
    }
    // Written as a subtraction, which cannot wrap because pos never passes data.size() here.
    if (*len > data.size() - pos) {
      return Fail(ErrTruncated);
    }
    // A single delta is at most 65804, so the 64-bit sum cannot wrap over any message.
    number += *delta;
    const std::span<const std::uint8_t> v = data.subspan(pos, *len);
    pos += *len;
    // The value bytes are consumed before the skip, so decoding continues at the next option.
    if (number > 255) {
      continue;
    }
    const OptionDef& def = kOptionDefs[number];
    // Unknown numbers and values with lengths outside the table's limits are dropped silently, and
    // the message still decodes.
    if (!def.known || v.size() < def.min_len || v.size() > def.max_len) {
      continue;
    }
    const auto id = static_cast<OptionID>(number);
    switch (def.format) {
      case Format::Empty:
      case Format::Opaque:
      case Format::Text:
        opts_.push_back(
            coap::Option{id, std::string(reinterpret_cast<const char*>(v.data()), v.size())});
        break;
      case Format::Uint: {
        // Assembled big-endian; every Uint entry has max_len of at most 4, so the value fits 32
        // bits.
        std::uint32_t u = 0;
        for (std::uint8_t b : v) {
          u = u << 8 | b;
        }
        if (def.media) {
          // A media type keeps only the low 16 bits.
          opts_.push_back(coap::Option{id, static_cast<MediaType>(u & 0xFFFF)});
        } else {
          opts_.push_back(coap::Option{id, u});
        }
        break;
      }
    }
  }
  // If no marker was met, pos equals data.size() and the payload is empty; a marker with nothing
  // after it also gives an empty payload.
  Payload.assign(reinterpret_cast<const char*>(data.data() + pos), data.size() - pos);
  return {};
}

}  // namespace brontel::coap
