/*
 * Verifies HMAC-signed JSON Web Tokens in three stages. First, a hand-written decode of the header
 * segment reads "alg" and refuses anything but HS256, HS384 or HS512 before the token reaches
 * libjwt. Next, jwt_decode checks the signature with the key. Last, the claims libjwt returns are
 * parsed as JSON, and exp, nbf and iat are compared with the given moment in whole seconds.
 */
#include "broker/jwt.h"

#include <jwt.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace brontel::broker {
namespace {

// Deleter that lets a unique_ptr free the libjwt token on every return path.
struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
// Frees with std::free the strings libjwt hands back, such as the grants JSON.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

// The algorithm named in the token's header, read before any verification so
// that only HMAC tokens ever reach the library's verifier with our key.
[[nodiscard]] Result<std::string> headerAlgorithm(std::string_view token) {
  const std::size_t dot = token.find('.');
  // A token with no dot, or an empty first segment, has no header to read.
  if (dot == std::string_view::npos || dot == 0) {
    return Fail(ErrTokenMalformed);
  }
  const std::string_view b64 = token.substr(0, dot);
  std::string header;
  // Collects 6 bits per character and emits a byte once 8 or more are held. Four characters give
  // 24 bits and three bytes. Two give 12 bits: one byte, with 4 bits dropped. Both the URL-safe
  // and the standard alphabet are accepted.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else if (c == '=') {
      // Padding ends the segment, and anything after the first '=' is ignored.
      break;
    } else {
      return Fail(ErrTokenMalformed);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      header.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
  // so counts as malformed.
  nlohmann::json doc = nlohmann::json::parse(header, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return Fail(ErrTokenMalformed);
  }
  auto alg = doc.find("alg");
  if (alg == doc.end() || !alg->is_string()) {
    // A header without a string "alg" counts as a wrong algorithm, not as a malformed token.
    return Fail(ErrTokenAlgorithm);
  }
  return alg->get<std::string>();
}

// Checks one time claim where present. `after` true: now must not be after
// the claim ("exp"); false: now must not be before it ("nbf", "iat").
[[nodiscard]] Status checkTime(const nlohmann::json& claims, const char* name, double now,
                               bool after, const Error& err) {
  auto it = claims.find(name);
  if (it == claims.end()) {
    return {};
  }
  if (!it->is_number()) {
    return Fail(ErrTokenClaims);
  }
  // An exp equal to now passes, since only a strictly later now fails. An exp half a second ahead
  // also passes, because now is a whole-second count.
  const double at = it->get<double>();
  if (after ? now > at : now < at) {
    return Fail(err);
  }
  return {};
}

}  // namespace

Status VerifyHMACToken(std::string_view token, std::string_view key,
                       std::chrono::system_clock::time_point now) {
  // A NUL would cut short the c_str() copy handed to jwt_decode, so the library would check a
  // different string from the one given.
  if (token.empty() || token.find('\0') != std::string_view::npos) {
    return Fail(ErrTokenMalformed);
  }
  auto alg = headerAlgorithm(token);
  if (!alg) {
    return Fail(alg.error());
  }
  // Checked before jwt_decode, so "none" and asymmetric algorithms never reach the library with
  // this key.
  if (*alg != "HS256" && *alg != "HS384" && *alg != "HS512") {
    return Fail(ErrTokenAlgorithm);
  }
  if (key.empty()) {
    // An empty key would make the library skip the signature check.
    return Fail(ErrTokenSignature);
  }

  const std::string text(token);
  jwt_t* raw = nullptr;
  // The key goes in as raw bytes with its length, so it need not be NUL-terminated.
  const int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
  std::unique_ptr<jwt_t, JwtFree> decoded(raw);
  if (rc != 0 || !decoded) {
    // EINVAL from jwt_decode is taken as a bad signature. Any other failure, or a null token,
    // counts as malformed.
    return Fail(rc == EINVAL ? ErrTokenSignature : ErrTokenMalformed);
  }
  // The algorithm libjwt decoded is checked again, separately from the header read above.
  const jwt_alg_t used = jwt_get_alg(decoded.get());
  if (used != JWT_ALG_HS256 && used != JWT_ALG_HS384 && used != JWT_ALG_HS512) {
    return Fail(ErrTokenAlgorithm);
  }

  std::unique_ptr<char, CharFree> grants(jwt_get_grants_json(decoded.get(), nullptr));
  if (!grants) {
    return Fail(ErrTokenMalformed);
  }
  nlohmann::json claims = nlohmann::json::parse(grants.get(), nullptr, false);
  if (!claims.is_object()) {
    return Fail(ErrTokenMalformed);
  }
  // Flooring means a moment 0.9 s into exp's own second still counts as that second, and passes.
  const double secs =
      static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // Checked in the order exp, nbf, iat, and the first failure is returned.
  if (auto s = checkTime(claims, "exp", secs, true, ErrTokenExpired); !s) {
    return s;
  }
  if (auto s = checkTime(claims, "nbf", secs, false, ErrTokenNotValidYet); !s) {
    return s;
  }
  if (auto s = checkTime(claims, "iat", secs, false, ErrTokenUsedBeforeIssued); !s) {
    return s;
  }
  return {};
}

}  // namespace brontel::broker
