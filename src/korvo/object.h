#pragma once

// Object and JSON value codecs of korvo.
//
// A record type is made encodable by listing its public fields once:
//
//   template <>
//   struct korvo::ObjectFields<MyRecord> {
//     static constexpr auto kFields = std::make_tuple(korvo::Field("Name", &MyRecord::Name),
//                                                     korvo::Field("Count", &MyRecord::Count));
//   };
//
// MessagePack form: a record is a map with one entry per listed field, in list
// order, keyed by the field's name (a record without fields is the empty map
// 0x80). Strings are str (fixstr/str8/str16/str32 by length), Bytes are bin
// (bin8/16/32) or nil when empty, integers take their shortest form, booleans
// 0xC2/0xC3, std::optional / pointers their target or nil, time points a
// two-element array [Unix seconds, nanoseconds], std::map<std::string, V> a
// map, std::vector<V> an array. The decoder takes a record as a map (entries
// matched by name, unknown names skipped) or as an array (by position); nil
// resets the target to its zero value.
//
// JSON form: records are objects keyed by field name in list order, Bytes are
// standard Base64 (null when empty), time points RFC 3339 text.
//
// A type may instead specialise ObjectCodec<T> with
//   static void Encode(MsgWriter&, const T&);
//   static Status Decode(const msgpack::object&, T&);
// for a layout of its own.
//
// The shared packet records (packet::Message, packet::Subscription) are
// registered at the end of this header.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/error.h"
#include "packet/message.h"

namespace brontel::korvo {

using Time = std::chrono::system_clock::time_point;

// One field of a record: its name and its member.
template <typename C, typename M>
struct Field {
  std::string_view name;
  M C::*member;
};
template <typename C, typename M>
Field(const char*, M C::*) -> Field<C, M>;

// Specialise with `static constexpr auto kFields = std::make_tuple(Field(...), ...)`.
template <typename T>
struct ObjectFields;

// Specialise for a custom MessagePack layout (see the top of this file).
template <typename T>
struct ObjectCodec;

template <typename T>
concept Record = requires {
  ObjectFields<T>::kFields;
};

template <typename T>
concept CustomCodec = requires {
  &ObjectCodec<T>::Encode;
};

inline const Error ErrMsgpackDecode{"msgpack: invalid data"};
inline const Error ErrJsonDecode{"json: invalid data"};

// String sink for msgpack::packer.
struct StringSink {
  std::string* out;
  void write(const char* p, std::size_t n) { out->append(p, n); }
};

// MsgWriter writes MessagePack values into a string, each in its shortest form.
class MsgWriter {
 public:
  explicit MsgWriter(std::string& out) : sink_{&out}, pk_(sink_) {}
  void Nil() { pk_.pack_nil(); }
  void Bool(bool b) { b ? pk_.pack_true() : pk_.pack_false(); }
  void Int(std::int64_t v) { pk_.pack_int64(v); }
  void Uint(std::uint64_t v) { pk_.pack_uint64(v); }
  void Double(double v) { pk_.pack_double(v); }
  void Float(float v) { pk_.pack_float(v); }
  void Str(std::string_view s) {
    pk_.pack_str(static_cast<std::uint32_t>(s.size()));
    pk_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void Bin(std::string_view s) {
    pk_.pack_bin(static_cast<std::uint32_t>(s.size()));
    pk_.pack_bin_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void Map(std::uint32_t n) { pk_.pack_map(n); }
  void Array(std::uint32_t n) { pk_.pack_array(n); }
  // [Unix seconds, nanoseconds within the second]
  void Instant(Time t);

 private:
  StringSink sink_;
  msgpack::packer<StringSink> pk_;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

// Time point from Unix seconds and nanoseconds.
Time FromUnix(std::int64_t sec, std::int64_t nsec);
// Unix seconds and nanoseconds (0..999999999) of a time point.
std::pair<std::int64_t, std::int64_t> ToUnix(Time t);

[[nodiscard]] Status DecodeInstant(const msgpack::object& o, Time& out);
[[nodiscard]] Status DecodeText(const msgpack::object& o, std::string& out);  // str or bin
[[nodiscard]] Status DecodeInt(const msgpack::object& o, std::int64_t min, std::uint64_t max,
                               bool is_signed, std::int64_t& s, std::uint64_t& u);
[[nodiscard]] Status DecodeFloat(const msgpack::object& o, double& out);
// Field name of a map key (str or bin); nullopt for other kinds.
std::optional<std::string_view> KeyText(const msgpack::object& o);

// Parses one MessagePack value. Declared sizes are bounded by the input's
// length, so a corrupt header cannot ask for a huge allocation.
[[nodiscard]] Status Unpack(std::string_view data, msgpack::object_handle& out);

std::string FormatRFC3339(Time t);
std::optional<Time> ParseRFC3339(std::string_view s);

using Json = nlohmann::ordered_json;

}  // namespace internal

template <typename T>
void EncodeValue(MsgWriter& w, const T& v);
template <typename T>
[[nodiscard]] Status DecodeValue(const msgpack::object& o, T& v);
template <typename T>
internal::Json ToJson(const T& v);
template <typename T>
[[nodiscard]] Status FromJson(const internal::Json& j, T& v);

template <typename T>
void EncodeValue(MsgWriter& w, const T& v) {
  if constexpr (CustomCodec<T>) {
    ObjectCodec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.Str(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) {
      w.Nil();
    } else {
      w.Bin(v.view());
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Instant(v);
  } else if constexpr (internal::IsOptional<T>::value || internal::IsSmartPtr<T>::value ||
                       std::is_pointer_v<T>) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Nil();
    }
  } else if constexpr (internal::IsStringMap<T>::value) {
    w.Map(static_cast<std::uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      w.Str(k);
      EncodeValue(w, e);
    }
  } else if constexpr (internal::IsVector<T>::value) {
    w.Array(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) EncodeValue(w, e);
  } else if constexpr (Record<T>) {
    constexpr auto& fields = ObjectFields<T>::kFields;
    w.Map(static_cast<std::uint32_t>(std::tuple_size_v<std::decay_t<decltype(fields)>>));
    std::apply([&](const auto&... f) { ((w.Str(f.name), EncodeValue(w, v.*(f.member))), ...); },
               fields);
  } else {
    static_assert(sizeof(T) == 0, "type has no korvo object encoding");
  }
}

template <typename T>
[[nodiscard]] Status DecodeValue(const msgpack::object& o, T& v) {
  if constexpr (CustomCodec<T>) {
    return ObjectCodec<T>::Decode(o, v);
  } else {
    if (o.type == msgpack::type::NIL) {
      v = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (o.type != msgpack::type::BOOLEAN) return Fail(ErrMsgpackDecode);
      v = o.via.boolean;
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      std::int64_t s = 0;
      std::uint64_t u = 0;
      auto st = internal::DecodeInt(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    std::is_signed_v<T>, s, u);
      if (!st) return st;
      v = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      auto st = internal::DecodeFloat(o, d);
      if (!st) return st;
      v = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return internal::DecodeText(o, v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      std::string s;
      auto st = internal::DecodeText(o, s);
      if (!st) return st;
      v = Bytes(std::move(s));
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      return internal::DecodeInstant(o, v);
    } else if constexpr (internal::IsOptional<T>::value) {
      typename T::value_type inner{};
      auto st = DecodeValue(o, inner);
      if (!st) return st;
      v = std::move(inner);
      return {};
    } else if constexpr (internal::IsSmartPtr<T>::value) {
      auto inner = std::make_unique<typename T::element_type>();
      auto st = DecodeValue(o, *inner);
      if (!st) return st;
      v = std::move(inner);
      return {};
    } else if constexpr (internal::IsStringMap<T>::value) {
      if (o.type != msgpack::type::MAP) return Fail(ErrMsgpackDecode);
      T out;
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        auto key = internal::KeyText(kv.key);
        if (!key) return Fail(ErrMsgpackDecode);
        typename T::mapped_type e{};
        auto st = DecodeValue(kv.val, e);
        if (!st) return st;
        out.insert_or_assign(std::string(*key), std::move(e));
      }
      v = std::move(out);
      return {};
    } else if constexpr (internal::IsVector<T>::value) {
      if (o.type != msgpack::type::ARRAY) return Fail(ErrMsgpackDecode);
      T out;
      out.resize(o.via.array.size);
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        auto st = DecodeValue(o.via.array.ptr[i], out[i]);
        if (!st) return st;
      }
      v = std::move(out);
      return {};
    } else if constexpr (Record<T>) {
      constexpr auto& fields = ObjectFields<T>::kFields;
      Status result;
      if (o.type == msgpack::type::MAP) {
        for (std::uint32_t i = 0; i < o.via.map.size && result; ++i) {
          const auto& kv = o.via.map.ptr[i];
          auto key = internal::KeyText(kv.key);
          if (!key) return Fail(ErrMsgpackDecode);
          std::apply(
              [&](const auto&... f) {
                ((result && f.name == *key ? (result = DecodeValue(kv.val, v.*(f.member)), 0) : 0),
                 ...);
              },
              fields);
        }
        return result;
      }
      if (o.type == msgpack::type::ARRAY) {
        std::uint32_t i = 0;
        std::apply(
            [&](const auto&... f) {
              ((result && i < o.via.array.size
                    ? (result = DecodeValue(o.via.array.ptr[i], v.*(f.member)), ++i, 0)
                    : 0),
               ...);
            },
            fields);
        return result;
      }
      return Fail(ErrMsgpackDecode);
    } else {
      static_assert(sizeof(T) == 0, "type has no korvo object encoding");
    }
  }
}

// The object (MessagePack) encoding of v; a pointer is followed to its target.
template <typename T>
[[nodiscard]] Result<std::string> EncodeObject(const T& v) {
  std::string out;
  MsgWriter w(out);
  EncodeValue(w, v);
  return out;
}

// Decodes one MessagePack value from data into out.
template <typename T>
[[nodiscard]] Status DecodeObject(std::string_view data, T& out) {
  msgpack::object_handle oh;
  if (auto st = internal::Unpack(data, oh); !st) return st;
  return DecodeValue(oh.get(), out);
}

template <typename T>
internal::Json ToJson(const T& v) {
  using internal::Json;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Json(std::string(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) return Json(nullptr);
    return Json(brontel::Base64Encode(v.view()));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(internal::FormatRFC3339(v));
  } else if constexpr (internal::IsOptional<T>::value || internal::IsSmartPtr<T>::value ||
                       std::is_pointer_v<T>) {
    if (!v) return Json(nullptr);
    return ToJson(*v);
  } else if constexpr (internal::IsStringMap<T>::value) {
    Json j = Json::object();
    for (const auto& [k, e] : v) j[k] = ToJson(e);
    return j;
  } else if constexpr (internal::IsVector<T>::value) {
    Json j = Json::array();
    for (const auto& e : v) j.push_back(ToJson(e));
    return j;
  } else if constexpr (Record<T>) {
    Json j = Json::object();
    std::apply([&](const auto&... f) { ((j[std::string(f.name)] = ToJson(v.*(f.member))), ...); },
               ObjectFields<T>::kFields);
    return j;
  } else {
    static_assert(sizeof(T) == 0, "type has no korvo JSON encoding");
  }
}

template <typename T>
[[nodiscard]] Status FromJson(const internal::Json& j, T& v) {
  if (j.is_null()) {
    v = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(ErrJsonDecode);
    v = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(ErrJsonDecode);
      }
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return Fail(ErrJsonDecode);
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return Fail(ErrJsonDecode);
        }
      }
      v = static_cast<T>(s);
      return {};
    }
    return Fail(ErrJsonDecode);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(ErrJsonDecode);
    v = j.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(ErrJsonDecode);
    v = j.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return Fail(ErrJsonDecode);
    auto d = brontel::Base64Decode(j.get_ref<const std::string&>());
    if (!d) return Fail(ErrJsonDecode);
    v = Bytes(std::move(*d));
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return Fail(ErrJsonDecode);
    auto t = internal::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return Fail(ErrJsonDecode);
    v = *t;
    return {};
  } else if constexpr (internal::IsOptional<T>::value) {
    typename T::value_type inner{};
    auto st = FromJson(j, inner);
    if (!st) return st;
    v = std::move(inner);
    return {};
  } else if constexpr (internal::IsSmartPtr<T>::value) {
    auto inner = std::make_unique<typename T::element_type>();
    auto st = FromJson(j, *inner);
    if (!st) return st;
    v = std::move(inner);
    return {};
  } else if constexpr (internal::IsStringMap<T>::value) {
    if (!j.is_object()) return Fail(ErrJsonDecode);
    T out;
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type x{};
      auto st = FromJson(e, x);
      if (!st) return st;
      out.insert_or_assign(k, std::move(x));
    }
    v = std::move(out);
    return {};
  } else if constexpr (internal::IsVector<T>::value) {
    if (!j.is_array()) return Fail(ErrJsonDecode);
    T out;
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto st = FromJson(j[i], out[i]);
      if (!st) return st;
    }
    v = std::move(out);
    return {};
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return Fail(ErrJsonDecode);
    Status result;
    std::apply(
        [&](const auto&... f) {
          ((result ? [&] {
             auto it = j.find(std::string(f.name));
             if (it != j.end()) result = FromJson(*it, v.*(f.member));
           }()
                   : void()),
           ...);
        },
        ObjectFields<T>::kFields);
    return result;
  } else {
    static_assert(sizeof(T) == 0, "type has no korvo JSON encoding");
  }
}

// The JSON encoding of v (records as objects in field order).
template <typename T>
[[nodiscard]] Result<std::string> EncodeJson(const T& v) {
  return ToJson(v).dump();
}

// Decodes JSON text into out.
template <typename T>
[[nodiscard]] Status DecodeJson(std::string_view data, T& out) {
  auto j = internal::Json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return Fail(ErrJsonDecode);
  return FromJson(j, out);
}

}  // namespace brontel::korvo

// The stored forms of the shared packet records: a Message is the map
// {"Topic", "Payload", "QOS", "Retain"}, a Subscription {"Topic", "QOS"}.
template <>
struct brontel::korvo::ObjectFields<brontel::packet::Message> {
  using M = brontel::packet::Message;
  static constexpr auto kFields =
      std::make_tuple(Field("Topic", &M::Topic), Field("Payload", &M::Payload),
                      Field("QOS", &M::QOS), Field("Retain", &M::Retain));
};

template <>
struct brontel::korvo::ObjectFields<brontel::packet::Subscription> {
  using S = brontel::packet::Subscription;
  static constexpr auto kFields = std::make_tuple(Field("Topic", &S::Topic), Field("QOS", &S::QOS));
};
