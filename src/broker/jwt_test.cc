/*
 * Checks VerifyHMACToken against a table of prebuilt tokens, all judged at one fixed moment under
 * the same test key. The table covers the three accepted algorithms, each time claim on both sides
 * of its limit, a non-numeric claim, wrong signatures and tokens labelled with other algorithms.
 * Two further tests move the moment across an expiry and pass an empty key.
 */
#include "broker/jwt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace brontel::broker {
namespace {

// Every token below is signed with the key "secret"; the check runs at this
// fixed moment, 2023-11-14T22:13:20Z.
constexpr std::int64_t kNow = 1700000000;

// Turns whole seconds since the epoch into the time_point that VerifyHMACToken takes.
std::chrono::system_clock::time_point At(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Each result is compared with EXPECT_EQ against the expected Status, where {} means success.
TEST(VerifyHMACToken, ClaimsAndAlgorithms) {
  const struct {
    const char* name;
    std::string_view token;
    Status want;
  } cases[] = {
      {"HS256 without time claims",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
       "TKECX_pF_bzlcgrzGibhwL3tklDD4LdEEzXVQCw00qY",
       {}},
      {"HS384 expiring later",
       "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwNjB9."
       "xYBhi8rrkIwe8veO7OJl0YGQopB7vPveC3teyUk9nS8aC3ZhRjlCBnaHhUxYxzTr",
       {}},
      {"HS512 with exp, nbf and iat all equal to now",
       "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9."
       "eyJleHAiOjE3MDAwMDAwMDAsIm5iZiI6MTcwMDAwMDAwMCwiaWF0IjoxNzAwMDAwMDAwfQ."
       "MGiBZYy0vIrZaVQUSZbKW1i3JuNytIxwE-NpSHti7yyroY14hATkGaCFUUmnA61YWSom6X8qlTtFfWoy_nFIMQ",
       {}},
      {"fractional exp half a second ahead",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDAuNX0."
       "5b9IpW1jN4Ux_07oTdCv3FU5btpdM1tt1FEZng0S9ME",
       {}},
      {"expired one second ago",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE2OTk5OTk5OTl9."
       "h835YC3aUtpg9wBLiEkHN4GLsSQrtgNywL-Yj6GOsQI",
       Fail(ErrTokenExpired)},
      {"not valid before the next second",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJuYmYiOjE3MDAwMDAwMDF9."
       "oO-lzBvviiTlzpzfx53pBFigyzluSDAUVwhbeEzFcCE",
       Fail(ErrTokenNotValidYet)},
      {"issued in the next second",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpYXQiOjE3MDAwMDAwMDF9."
       "R7rtSRxyFXXSmg0PP0I3vNahq1lO46wb7jMRU7uplKI",
       Fail(ErrTokenUsedBeforeIssued)},
      {"exp that is not a number",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOiJzb29uIn0."
       "bZIzOaovnGk8dQPzXCkqyIWMYpGyImMTUYbd7z3uig4",
       Fail(ErrTokenClaims)},
      {"signed with another key",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
       "L1qu9a7gKUuf-Zbs6yO-C8_ck5sE9aeFu2tyFhsi7G0",
       Fail(ErrTokenSignature)},
      {"payload changed after signing",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ5In0."
       "TKECX_pF_bzlcgrzGibhwL3tklDD4LdEEzXVQCw00qY",
       Fail(ErrTokenSignature)},
      {"unsigned (alg none)", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJ4In0.",
       Fail(ErrTokenAlgorithm)},
      // An HMAC made with the key but labelled RS256: the label decides.
      {"RS256 label",
       "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
       "9NuM9LI-iKsvhrkk2FpEkts1groEMZ8xoZ-yD-7WMAQ",
       Fail(ErrTokenAlgorithm)},
      {"not a token", "password", Fail(ErrTokenMalformed)},
      {"empty password", "", Fail(ErrTokenMalformed)},
  };
  // Every case is judged at kNow with the same key, so the time cases differ only in their claims.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyHMACToken(c.token, "secret", At(kNow)), c.want);
  }
}

TEST(VerifyHMACToken, ExpiryIsJudgedAtTheGivenMoment) {
  // exp = kNow + 60
  const std::string_view token =
      "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwNjB9."
      "xYBhi8rrkIwe8veO7OJl0YGQopB7vPveC3teyUk9nS8aC3ZhRjlCBnaHhUxYxzTr";
  // Exactly at exp passes, since only a later moment fails; one second later fails.
  EXPECT_TRUE(VerifyHMACToken(token, "secret", At(kNow + 60)));
  EXPECT_EQ(VerifyHMACToken(token, "secret", At(kNow + 61)), Fail(ErrTokenExpired));
}

// An empty key is refused up front, even for a token correctly signed under a real key, so an
// empty configured secret accepts nothing.
TEST(VerifyHMACToken, EmptyKeyAcceptsNothing) {
  EXPECT_EQ(VerifyHMACToken("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
                            "TKECX_pF_bzlcgrzGibhwL3tklDD4LdEEzXVQCw00qY",
                            "", At(kNow)),
            Fail(ErrTokenSignature));
}

}  // namespace
}  // namespace brontel::broker
