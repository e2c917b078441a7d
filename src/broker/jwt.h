#pragma once

// Checks of the JSON Web Tokens that clients carry as their MQTT password in
// authentication mode 1 (and that the HTTP and CoAP publish doors accept).

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace brontel::broker {

inline const Error ErrTokenMalformed{"token is malformed"};
inline const Error ErrTokenAlgorithm{"signing method is not HMAC"};
inline const Error ErrTokenSignature{"signature is invalid"};
inline const Error ErrTokenExpired{"token is expired"};
inline const Error ErrTokenNotValidYet{"token is not valid yet"};
inline const Error ErrTokenUsedBeforeIssued{"token used before issued"};
inline const Error ErrTokenClaims{"token has an invalid time claim"};

// Verifies a compact JWT signed with HS256, HS384 or HS512 under `key`, and
// its time claims at `now`: "exp" (now must not be after it), "nbf" and
// "iat" (now must not be before them), each only where present; a present
// time claim that is not a number fails. No other claim is looked at.
// Tokens signed with any other algorithm, or with none, fail.
[[nodiscard]] Status VerifyHMACToken(std::string_view token, std::string_view key,
                                     std::chrono::system_clock::time_point now);

}  // namespace brontel::broker
