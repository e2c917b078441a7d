/*
 * Converts stored MessagePack and text forms of time, numbers and strings. A Time is written as a
 * two-element array [seconds, nanoseconds] and read back by DecodeInstant through DecodeInt and
 * FromUnix, with ToUnix doing the split in the other direction. The DecodeX helpers take a parsed
 * msgpack::object from Unpack, return ErrMsgpackDecode on a type or range mismatch, and write the
 * output only on success. FormatRFC3339 and ParseRFC3339 give the UTC text form, with trailing
 * fraction zeros dropped when writing and any offset applied when reading.
 */
#include "korvo/object.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace brontel::korvo {

// The array layout here must match what DecodeInstant accepts: exactly two integers, seconds
// first.
void MsgWriter::Instant(Time t) {
  auto [sec, nsec] = internal::ToUnix(t);
  Array(2);
  Int(sec);
  Int(nsec);
}

namespace internal {

Time FromUnix(std::int64_t sec, std::int64_t nsec) {
  using std::chrono::duration_cast;
  // Seconds and nanoseconds are summed before duration_cast to the clock's duration, which
  // truncates if that duration is coarser than nanoseconds.
  return Time(
      duration_cast<Time::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

std::pair<std::int64_t, std::int64_t> ToUnix(Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // C++ division truncates toward zero, so for ns = -1 this gives sec 0 and nsec -1 before the
  // correction below makes it sec -1, nsec 999999999.
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  if (nsec < 0) {  // floor, so the nanoseconds stay within 0..999999999
    nsec += 1000000000;
    sec -= 1;
  }
  return {sec, nsec};
}

// Positive values are checked against max and set both u and s; negative values are refused for
// unsigned targets or below min, and set only s.
[[nodiscard]] Status DecodeInt(const msgpack::object& o, std::int64_t min, std::uint64_t max,
                               bool is_signed, std::int64_t& s, std::uint64_t& u) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > max) return Fail(ErrMsgpackDecode);
    u = o.via.u64;
    s = static_cast<std::int64_t>(o.via.u64);
    return {};
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    if (!is_signed || o.via.i64 < min) return Fail(ErrMsgpackDecode);
    s = o.via.i64;
    return {};
  }
  return Fail(ErrMsgpackDecode);
}

// Integers are also accepted and widened to double.
[[nodiscard]] Status DecodeFloat(const msgpack::object& o, double& out) {
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      out = o.via.f64;
      return {};
    case msgpack::type::POSITIVE_INTEGER:
      out = static_cast<double>(o.via.u64);
      return {};
    case msgpack::type::NEGATIVE_INTEGER:
      out = static_cast<double>(o.via.i64);
      return {};
    default:
      return Fail(ErrMsgpackDecode);
  }
}

// Both STR and BIN are accepted and copied into out.
[[nodiscard]] Status DecodeText(const msgpack::object& o, std::string& out) {
  if (o.type == msgpack::type::STR) {
    out.assign(o.via.str.ptr, o.via.str.size);
    return {};
  }
  if (o.type == msgpack::type::BIN) {
    out.assign(o.via.bin.ptr, o.via.bin.size);
    return {};
  }
  return Fail(ErrMsgpackDecode);
}

[[nodiscard]] Status DecodeInstant(const msgpack::object& o, Time& out) {
  // Anything other than a two-element array is refused before its elements are read.
  if (o.type != msgpack::type::ARRAY || o.via.array.size != 2) return Fail(ErrMsgpackDecode);
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t u = 0;
  if (!DecodeInt(o.via.array.ptr[0], INT64_MIN, INT64_MAX, true, sec, u)) {
    return Fail(ErrMsgpackDecode);
  }
  if (!DecodeInt(o.via.array.ptr[1], INT64_MIN, INT64_MAX, true, nsec, u)) {
    return Fail(ErrMsgpackDecode);
  }
  // Keep the arithmetic inside the range of the clock's 64-bit nanoseconds.
  constexpr std::int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  if (sec > kMaxSec || sec < -kMaxSec || nsec < 0 || nsec > 999999999) {
    return Fail(ErrMsgpackDecode);
  }
  out = FromUnix(sec, nsec);
  return {};
}

// The returned view points into the object's own memory and is valid only while its handle lives.
std::optional<std::string_view> KeyText(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return std::string_view(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string_view(o.via.bin.ptr, o.via.bin.size);
  return std::nullopt;
}

[[nodiscard]] Status Unpack(std::string_view data, msgpack::object_handle& out) {
  // Every element takes at least one byte, every map entry two.
  const std::size_t n = data.size();
  // The limits are arrays n, maps n/2, strings, bins and extensions n each, and nesting depth 256,
  // so a header claiming more elements than the bytes can hold is refused.
  const msgpack::unpack_limit limit(n, n / 2, n, n, n, 256);
  std::size_t offset = 0;
  bool referenced = false;
  try {
    out = msgpack::unpack(data.data(), n, offset, referenced, nullptr, nullptr, limit);
  } catch (const std::exception&) {
    return Fail(ErrMsgpackDecode);
  }
  return {};
}

std::string FormatRFC3339(Time t) {
  auto [sec, nsec] = ToUnix(t);
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // gmtime_r breaks the floored seconds down as UTC, which is why the output always ends in 'Z'.
  gmtime_r(&tt, &tm);
  std::array<char, 64> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf.data(), static_cast<std::size_t>(n));
  // The fraction is printed as 9 digits and its trailing zeros cut, so 500000000 ns becomes ".5";
  // a whole second gets no fraction.
  if (nsec != 0) {
    std::array<char, 16> frac{};
    std::snprintf(frac.data(), frac.size(), ".%09lld", static_cast<long long>(nsec));
    std::string f(frac.data());
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // 20 is the length of the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    // Digits past the ninth are consumed but ignored, so the fraction keeps nanosecond precision
    // only.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds, for example ".5" reads as 5 and becomes 500000000.
    for (; count < 9; ++count) nsec *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    auto oh = digits(pos + 1, 2);
    auto om = digits(pos + 4, 2);
    // The offset must be exactly ±HH:MM; digits bounds-checks both pairs before the colon is read.
    if (!oh || !om || s.size() < pos + 6 || s[pos + 3] != ':') return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // timegm reads the fields as UTC; the offset is then subtracted, so 12:00:00+02:00 yields
  // 10:00:00 UTC.
  const std::time_t t = timegm(&tm);
  return FromUnix(static_cast<std::int64_t>(t) - offset, nsec);
}

}  // namespace internal
}  // namespace brontel::korvo
