/*
 * Encodes membership protocol records as MessagePack maps keyed by field name and decodes them
 * back into the same structs. Encoding uses hand-written writers, and decoding uses msgpack-cxx.
 * Each AppendRecord overload appends a map header and then key/value pairs through the put*
 * helpers, always choosing the shortest form. DecodePrefix unpacks one object from the front of a
 * buffer under size limits and turns library exceptions into errors. It then hands the object to
 * the fromObject specialization for the record type, which walks the fields with forEachField and
 * checks ranges, address sizes and lengths. decode wraps DecodePrefix, and both are explicitly
 * instantiated for every record type.
 */
#include "membership/messages.h"

#include <array>
#include <exception>
#include <limits>
#include <msgpack.hpp>
#include <span>
#include <utility>

namespace brontel::membership {
namespace {

// ---- writing ----

void putBe(std::string& out, std::uint64_t v, int bytes) {
  // Writes the low `bytes` bytes of v, most significant first, and drops any higher bytes. For
  // example, v = 0x1234 with bytes = 2 appends 0x12 0x34.
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

void putMapHeader(std::string& out, std::size_t n) {
  // A MessagePack fixmap keeps the entry count in the low four bits of one byte, so up to 15
  // entries fit. For example, n = 2 gives 0x82. Larger counts use map16 or map32 with a big-endian
  // count. Records here have at most seven fields, so AppendRecord only ever writes the fixmap
  // form.
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xde));
    putBe(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdf));
    putBe(out, n, 4);
  }
}

// Text and byte strings share the raw-string forms; the one-byte-length form
// is never written so that older readers that lack it still understand us.
void putStr(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  // fixstr stores lengths up to 31 in the marker byte itself. For example, "SeqNo" is 0xa5
  // followed by its five bytes. Longer strings use str16 or str32 with a big-endian length.
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    putBe(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    putBe(out, n, 4);
  }
  out.append(s);
}

// An absent value is written as nil and an empty one as a zero-length string, so readBytes can
// restore the difference between them.
void putBytes(std::string& out, const OptBytes& b) {
  if (!b) {
    out.push_back(static_cast<char>(0xc0));
    return;
  }
  putStr(out, *b);
}

void putUint(std::string& out, std::uint64_t v) {
  // Uses the shortest form. Values up to 127 are a single byte; 200 becomes 0xcc 0xc8, and 70000
  // becomes 0xce followed by four bytes.
  if (v <= 0x7f) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out.push_back(static_cast<char>(0xcc));
    putBe(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(static_cast<char>(0xcd));
    putBe(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(static_cast<char>(0xce));
    putBe(out, v, 4);
  } else {
    out.push_back(static_cast<char>(0xcf));
    putBe(out, v, 8);
  }
}

void putInt(std::string& out, std::int64_t v) {
  // Non-negative values are encoded exactly as unsigned ones. Values from -32 to -1 are a single
  // two's-complement byte, so -5 becomes 0xfb. Below that, putBe writes the low bytes of the
  // two's-complement value, so -200 becomes 0xd1 0xff 0x38.
  if (v >= 0) {
    putUint(out, static_cast<std::uint64_t>(v));
  } else if (v >= -32) {
    out.push_back(static_cast<char>(v));
  } else if (v >= -128) {
    out.push_back(static_cast<char>(0xd0));
    putBe(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(static_cast<char>(0xd1));
    putBe(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min()) {
    out.push_back(static_cast<char>(0xd2));
    putBe(out, static_cast<std::uint64_t>(v), 4);
  } else {
    out.push_back(static_cast<char>(0xd3));
    putBe(out, static_cast<std::uint64_t>(v), 8);
  }
}

void putBool(std::string& out, bool b) { out.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }

// Keys are plain strings, and forEachField matches them by name when reading.
void putKey(std::string& out, std::string_view k) { putStr(out, k); }

// ---- reading ----

// Limits handed to the unpacker: records are flat maps of a few keys, so
// anything wider or deeper than this is hostile; strings are bounded by the
// largest stream we accept.
msgpack::unpack_limit recordLimits() {
  // Input beyond any of these limits makes msgpack::unpack throw, and DecodePrefix returns that as
  // a decode error.
  return msgpack::unpack_limit(/*array=*/64, /*map=*/64, /*str=*/maxPushStateBytes,
                               /*bin=*/maxPushStateBytes, /*ext=*/maxPushStateBytes,
                               /*depth=*/8);
}

// Returning true makes the unpacker point strings and binaries into the input buffer instead of
// copying them. The object is therefore valid only as long as the body is, and readBytes copies
// the bytes out before DecodePrefix returns.
bool referenceAll(msgpack::type::object_type, std::size_t, void*) { return true; }

// Shared type-mismatch message, for example "failed to decode Port: expected unsigned integer".
Error fieldError(std::string_view field, std::string_view want) {
  return Errorf("failed to decode {}: expected {}", field, want);
}

Result<std::uint64_t> readUint(const msgpack::object& o, std::string_view field,
                               std::uint64_t max) {
  // A negative value fails here with the type error rather than a range error.
  if (o.type != msgpack::type::POSITIVE_INTEGER) {
    return Fail(fieldError(field, "unsigned integer"));
  }
  // max is the width of the target field. Port passes 0xffff, so a value of 70000 fails with
  // "value 70000 out of range".
  if (o.via.u64 > max) {
    return Fail(Errorf("failed to decode {}: value {} out of range", field, o.via.u64));
  }
  return o.via.u64;
}

Result<std::int64_t> readInt(const msgpack::object& o, std::string_view field) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    // Values encoded as positive but above INT64_MAX are rejected instead of wrapping to negative.
    if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Errorf("failed to decode {}: value {} out of range", field, o.via.u64));
    }
    return static_cast<std::int64_t>(o.via.u64);
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    return o.via.i64;
  }
  return Fail(fieldError(field, "integer"));
}

Result<OptBytes> readBytes(const msgpack::object& o, std::string_view field) {
  // Both str and bin are accepted, so data written in either form decodes the same way. Nil
  // becomes an empty optional.
  switch (o.type) {
    case msgpack::type::NIL:
      return OptBytes();
    case msgpack::type::STR:
      return OptBytes(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN:
      return OptBytes(std::string(o.via.bin.ptr, o.via.bin.size));
    default:
      return Fail(fieldError(field, "string"));
  }
}

// A nil text field decodes as an empty string instead of failing.
Result<std::string> readText(const msgpack::object& o, std::string_view field) {
  auto b = readBytes(o, field);
  if (!b) return Fail(b.error());
  return b->value_or(std::string());
}

Result<bool> readBool(const msgpack::object& o, std::string_view field) {
  // Only MessagePack booleans are accepted; integers 0 and 1 are rejected.
  if (o.type != msgpack::type::BOOLEAN) return Fail(fieldError(field, "boolean"));
  return o.via.boolean;
}

Status checkAddr(const std::string& addr, std::string_view field) {
  // Only 4 or 16 bytes pass, the sizes of raw IPv4 and IPv6 addresses. An absent field leaves the
  // string empty and fails here with "address of 0 bytes".
  if (addr.size() != 4 && addr.size() != 16) {
    return Fail(Errorf("failed to decode {}: address of {} bytes", field, addr.size()));
  }
  return {};
}

// Calls `f(index, value)` for every known field of a record given as a map
// (keys matched by name, unknown keys skipped) or as an array (by position).
template <std::size_t N, typename F>
Status forEachField(const msgpack::object& o, const std::array<std::string_view, N>& names, F&& f) {
  // Keys may be str or bin. Other key types and unknown names are skipped. A repeated key calls f
  // again, so the last value wins. Fields that never appear keep whatever value the record already
  // held.
  if (o.type == msgpack::type::MAP) {
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const msgpack::object& key = o.via.map.ptr[i].key;
      std::string_view name;
      if (key.type == msgpack::type::STR) {
        name = std::string_view(key.via.str.ptr, key.via.str.size);
      } else if (key.type == msgpack::type::BIN) {
        name = std::string_view(key.via.bin.ptr, key.via.bin.size);
      } else {
        continue;
      }
      for (std::size_t j = 0; j < N; ++j) {
        if (names[j] == name) {
          if (auto st = f(j, o.via.map.ptr[i].val); !st) return st;
          break;
        }
      }
    }
    return {};
  }
  if (o.type == msgpack::type::ARRAY) {
    // In array form fields are matched by position. Elements beyond N are ignored, and a shorter
    // array leaves the remaining fields untouched.
    for (std::uint32_t i = 0; i < o.via.array.size && i < N; ++i) {
      if (auto st = f(i, o.via.array.ptr[i]); !st) return st;
    }
    return {};
  }
  // Any other top-level value, such as a bare integer, is not a record.
  return Fail(Error("failed to decode record: expected map or array"));
}

// Assigns the decoded value to `dst` or returns the error from the enclosing
// field callback.
#define BRONTEL_FIELD(dst, expr)              \
  do {                                        \
    auto v_ = (expr);                         \
    if (!v_) return Status(Fail(v_.error())); \
    dst = std::move(*v_);                     \
  } while (0)

// Only declared here. Each record type has its own specialization below, and a type without one
// has no definition to link against.
template <typename R>
Status fromObject(const msgpack::object& o, R& r);

template <>
Status fromObject(const msgpack::object& o, Ping& r) {
  static constexpr std::array<std::string_view, 2> kNames{"SeqNo", "Node"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    // Sequence numbers are capped at 32 bits.
    if (i == 0) BRONTEL_FIELD(r.SeqNo, readUint(v, "SeqNo", 0xffffffffU));
    if (i == 1) BRONTEL_FIELD(r.Node, readText(v, "Node"));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, IndirectPingReq& r) {
  static constexpr std::array<std::string_view, 5> kNames{"SeqNo", "Target", "Port", "Node",
                                                          "Nack"};
  auto st = forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.SeqNo, readUint(v, "SeqNo", 0xffffffffU));
    if (i == 1) BRONTEL_FIELD(r.Target, readText(v, "Target"));
    if (i == 2) BRONTEL_FIELD(r.Port, readUint(v, "Port", 0xffff));
    if (i == 3) BRONTEL_FIELD(r.Node, readText(v, "Node"));
    if (i == 4) BRONTEL_FIELD(r.Nack, readBool(v, "Nack"));
    return {};
  });
  // The address check runs after all fields are read, so it does not depend on the order of the
  // keys.
  if (!st) return st;
  return checkAddr(r.Target, "Target");
}

template <>
Status fromObject(const msgpack::object& o, AckResp& r) {
  static constexpr std::array<std::string_view, 2> kNames{"SeqNo", "Payload"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.SeqNo, readUint(v, "SeqNo", 0xffffffffU));
    // Payload keeps the difference between nil and empty.
    if (i == 1) BRONTEL_FIELD(r.Payload, readBytes(v, "Payload"));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, NackResp& r) {
  static constexpr std::array<std::string_view, 1> kNames{"SeqNo"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.SeqNo, readUint(v, "SeqNo", 0xffffffffU));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, ErrResp& r) {
  static constexpr std::array<std::string_view, 1> kNames{"Error"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.Error, readText(v, "Error"));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, Suspect& r) {
  static constexpr std::array<std::string_view, 3> kNames{"Incarnation", "Node", "From"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    // Incarnations are capped at 32 bits, matching the width they are written with.
    if (i == 0) BRONTEL_FIELD(r.Incarnation, readUint(v, "Incarnation", 0xffffffffU));
    if (i == 1) BRONTEL_FIELD(r.Node, readText(v, "Node"));
    if (i == 2) BRONTEL_FIELD(r.From, readText(v, "From"));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, Alive& r) {
  static constexpr std::array<std::string_view, 6> kNames{"Incarnation", "Node", "Addr",
                                                          "Port",        "Meta", "Vsn"};
  auto st = forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.Incarnation, readUint(v, "Incarnation", 0xffffffffU));
    if (i == 1) BRONTEL_FIELD(r.Node, readText(v, "Node"));
    if (i == 2) BRONTEL_FIELD(r.Addr, readText(v, "Addr"));
    // Ports are capped at 16 bits.
    if (i == 3) BRONTEL_FIELD(r.Port, readUint(v, "Port", 0xffff));
    if (i == 4) BRONTEL_FIELD(r.Meta, readBytes(v, "Meta"));
    if (i == 5) BRONTEL_FIELD(r.Vsn, readBytes(v, "Vsn"));
    return {};
  });
  if (!st) return st;
  return checkAddr(r.Addr, "Addr");
}

template <>
Status fromObject(const msgpack::object& o, Dead& r) {
  static constexpr std::array<std::string_view, 3> kNames{"Incarnation", "Node", "From"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.Incarnation, readUint(v, "Incarnation", 0xffffffffU));
    if (i == 1) BRONTEL_FIELD(r.Node, readText(v, "Node"));
    if (i == 2) BRONTEL_FIELD(r.From, readText(v, "From"));
    return {};
  });
}

template <>
Status fromObject(const msgpack::object& o, PushPullHeader& r) {
  static constexpr std::array<std::string_view, 3> kNames{"Nodes", "UserStateLen", "Join"};
  // Counts are read as signed integers, which matches the writer's putInt, and are range-checked
  // afterwards.
  auto st = forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.Nodes, readInt(v, "Nodes"));
    if (i == 1) BRONTEL_FIELD(r.UserStateLen, readInt(v, "UserStateLen"));
    if (i == 2) BRONTEL_FIELD(r.Join, readBool(v, "Join"));
    return {};
  });
  if (!st) return st;
  // A header cannot announce a negative node count or more than kMaxPushPullNodes nodes.
  if (r.Nodes < 0 || r.Nodes > kMaxPushPullNodes) {
    return Fail(Errorf("invalid node count {}", r.Nodes));
  }
  // The user state length is bounded by the same maxPushStateBytes that limits strings in
  // recordLimits.
  if (r.UserStateLen < 0 || r.UserStateLen > static_cast<std::int64_t>(maxPushStateBytes)) {
    return Fail(Errorf("invalid user state length {}", r.UserStateLen));
  }
  return {};
}

template <>
Status fromObject(const msgpack::object& o, PushNodeState& r) {
  static constexpr std::array<std::string_view, 7> kNames{"Name",        "Addr",  "Port", "Meta",
                                                          "Incarnation", "State", "Vsn"};
  auto st = forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.Name, readText(v, "Name"));
    if (i == 1) BRONTEL_FIELD(r.Addr, readText(v, "Addr"));
    if (i == 2) BRONTEL_FIELD(r.Port, readUint(v, "Port", 0xffff));
    if (i == 3) BRONTEL_FIELD(r.Meta, readBytes(v, "Meta"));
    if (i == 4) BRONTEL_FIELD(r.Incarnation, readUint(v, "Incarnation", 0xffffffffU));
    if (i == 5) {
      // State is read as signed because the writer uses putInt. Only 0 to 2 are accepted, so 3
      // fails with "unknown state 3".
      auto s = readInt(v, "State");
      if (!s) return Fail(s.error());
      if (*s < 0 || *s > 2) return Fail(Errorf("failed to decode State: unknown state {}", *s));
      r.State = static_cast<NodeStateType>(*s);
    }
    if (i == 6) BRONTEL_FIELD(r.Vsn, readBytes(v, "Vsn"));
    return {};
  });
  if (!st) return st;
  return checkAddr(r.Addr, "Addr");
}

template <>
Status fromObject(const msgpack::object& o, UserMsgHeader& r) {
  static constexpr std::array<std::string_view, 1> kNames{"UserMsgLen"};
  auto st = forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) BRONTEL_FIELD(r.UserMsgLen, readInt(v, "UserMsgLen"));
    return {};
  });
  if (!st) return st;
  // The same bound as the push/pull user state applies to user messages.
  if (r.UserMsgLen < 0 || r.UserMsgLen > static_cast<std::int64_t>(maxPushStateBytes)) {
    return Fail(Errorf("invalid user message length {}", r.UserMsgLen));
  }
  return {};
}

template <>
Status fromObject(const msgpack::object& o, Compress& r) {
  static constexpr std::array<std::string_view, 2> kNames{"Algo", "Buf"};
  return forEachField(o, kNames, [&](std::size_t i, const msgpack::object& v) -> Status {
    if (i == 0) {
      // Algo must fit in one byte and is then cast straight to CompressionType.
      auto a = readUint(v, "Algo", 0xff);
      if (!a) return Fail(a.error());
      r.Algo = static_cast<CompressionType>(*a);
    }
    if (i == 1) BRONTEL_FIELD(r.Buf, readBytes(v, "Buf"));
    return {};
  });
}

#undef BRONTEL_FIELD

}  // namespace

void AppendRecord(std::string& out, const Ping& r) {
  // The count in the map header must equal the number of key/value pairs that follow, or a reader
  // would consume the wrong number of entries. For example, Ping{SeqNo = 7, Node = "a"} encodes to
  // 15 bytes: 0x82, 0xa5 "SeqNo", 0x07, 0xa4 "Node", 0xa1 'a'.
  putMapHeader(out, 2);
  putKey(out, "SeqNo");
  putUint(out, r.SeqNo);
  putKey(out, "Node");
  putStr(out, r.Node);
}

void AppendRecord(std::string& out, const IndirectPingReq& r) {
  putMapHeader(out, 5);
  putKey(out, "SeqNo");
  putUint(out, r.SeqNo);
  putKey(out, "Target");
  // Target is the raw address bytes, written as a string; the reader checks that it is 4 or 16
  // bytes long.
  putStr(out, r.Target);
  putKey(out, "Port");
  putUint(out, r.Port);
  putKey(out, "Node");
  putStr(out, r.Node);
  putKey(out, "Nack");
  putBool(out, r.Nack);
}

void AppendRecord(std::string& out, const AckResp& r) {
  putMapHeader(out, 2);
  putKey(out, "SeqNo");
  putUint(out, r.SeqNo);
  putKey(out, "Payload");
  // An absent payload is written as nil.
  putBytes(out, r.Payload);
}

void AppendRecord(std::string& out, const NackResp& r) {
  putMapHeader(out, 1);
  putKey(out, "SeqNo");
  putUint(out, r.SeqNo);
}

void AppendRecord(std::string& out, const ErrResp& r) {
  putMapHeader(out, 1);
  putKey(out, "Error");
  putStr(out, r.Error);
}

namespace {
// Suspect and Dead carry the same fields in the same order.
template <typename R>
void appendAccusation(std::string& out, const R& r) {
  // Suspect and Dead both use this, so both decode through the same three keys.
  putMapHeader(out, 3);
  putKey(out, "Incarnation");
  putUint(out, r.Incarnation);
  putKey(out, "Node");
  putStr(out, r.Node);
  putKey(out, "From");
  putStr(out, r.From);
}
}  // namespace

void AppendRecord(std::string& out, const Suspect& r) { appendAccusation(out, r); }

void AppendRecord(std::string& out, const Alive& r) {
  // The key names here must match kNames in the matching fromObject, or the reader skips the
  // field.
  putMapHeader(out, 6);
  putKey(out, "Incarnation");
  putUint(out, r.Incarnation);
  putKey(out, "Node");
  putStr(out, r.Node);
  putKey(out, "Addr");
  putStr(out, r.Addr);
  putKey(out, "Port");
  putUint(out, r.Port);
  putKey(out, "Meta");
  putBytes(out, r.Meta);
  putKey(out, "Vsn");
  putBytes(out, r.Vsn);
}

void AppendRecord(std::string& out, const Dead& r) { appendAccusation(out, r); }

void AppendRecord(std::string& out, const PushPullHeader& r) {
  putMapHeader(out, 3);
  putKey(out, "Nodes");
  // Written as a signed integer to match readInt on the decoding side.
  putInt(out, r.Nodes);
  putKey(out, "UserStateLen");
  putInt(out, r.UserStateLen);
  putKey(out, "Join");
  putBool(out, r.Join);
}

void AppendRecord(std::string& out, const PushNodeState& r) {
  putMapHeader(out, 7);
  putKey(out, "Name");
  putStr(out, r.Name);
  putKey(out, "Addr");
  putStr(out, r.Addr);
  putKey(out, "Port");
  putUint(out, r.Port);
  putKey(out, "Meta");
  putBytes(out, r.Meta);
  putKey(out, "Incarnation");
  putUint(out, r.Incarnation);
  putKey(out, "State");
  // State is written as a signed integer. Values 0 to 2 come out in the positive fixint form,
  // which readInt accepts.
  putInt(out, static_cast<std::int64_t>(r.State));
  putKey(out, "Vsn");
  putBytes(out, r.Vsn);
}

void AppendRecord(std::string& out, const UserMsgHeader& r) {
  putMapHeader(out, 1);
  putKey(out, "UserMsgLen");
  putInt(out, r.UserMsgLen);
}

void AppendRecord(std::string& out, const Compress& r) {
  putMapHeader(out, 2);
  putKey(out, "Algo");
  // Algo is written as one unsigned byte, matching the 0xff cap in the reader.
  putUint(out, static_cast<std::uint8_t>(r.Algo));
  putKey(out, "Buf");
  putBytes(out, r.Buf);
}

template <typename R>
Result<Decoded<R>> DecodePrefix(std::string_view body) {
  // unpack reads one object starting at off = 0 and advances off past it. Any bytes after the
  // record stay unread, and `used` reports where the record ended.
  std::size_t off = 0;
  msgpack::object_handle oh;
  // msgpack-cxx reports malformed input by throwing; nothing of that may
  // leave the decoder.
  try {
    oh = msgpack::unpack(body.data(), body.size(), off, referenceAll, nullptr, recordLimits());
  } catch (const msgpack::insufficient_bytes&) {
    return Fail(ErrShortRecord);
  } catch (const std::exception& e) {
    return Fail(Errorf("msgpack decode error: {}", e.what()));
  }
  Decoded<R> d;
  // A field or validation error is passed up, and `used` is set only after the whole record has
  // decoded.
  if (auto st = fromObject(oh.get(), d.record); !st) return Fail(st.error());
  d.used = off;
  return d;
}

template <typename R>
Result<R> decode(std::string_view body) {
  // Any bytes after the first record are ignored.
  auto d = DecodePrefix<R>(body);
  if (!d) return Fail(d.error());
  return std::move(d->record);
}

// The templates are defined only in this file, so each record type decoded elsewhere needs a line
// here.
#define BRONTEL_INSTANTIATE(R)                         \
  template Result<R> decode<R>(std::string_view body); \
  template Result<Decoded<R>> DecodePrefix<R>(std::string_view body);

BRONTEL_INSTANTIATE(Ping)
BRONTEL_INSTANTIATE(IndirectPingReq)
BRONTEL_INSTANTIATE(AckResp)
BRONTEL_INSTANTIATE(NackResp)
BRONTEL_INSTANTIATE(ErrResp)
BRONTEL_INSTANTIATE(Suspect)
BRONTEL_INSTANTIATE(Alive)
BRONTEL_INSTANTIATE(Dead)
BRONTEL_INSTANTIATE(PushPullHeader)
BRONTEL_INSTANTIATE(PushNodeState)
BRONTEL_INSTANTIATE(UserMsgHeader)
BRONTEL_INSTANTIATE(Compress)
#undef BRONTEL_INSTANTIATE

std::string BuildVsnArray(std::uint8_t protocol_version, std::uint8_t delegate_min,
                          std::uint8_t delegate_max, std::uint8_t delegate_cur) {
  // Six bytes in a fixed order: the minimum and maximum protocol versions from the constants, the
  // current protocol version, then the delegate minimum, maximum and current versions.
  return std::string{static_cast<char>(ProtocolVersionMin), static_cast<char>(ProtocolVersionMax),
                     static_cast<char>(protocol_version),   static_cast<char>(delegate_min),
                     static_cast<char>(delegate_max),       static_cast<char>(delegate_cur)};
}

}  // namespace brontel::membership
