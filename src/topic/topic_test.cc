#include "topic/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brontel::topic {
namespace {

using namespace std::string_view_literals;

TEST(Parse, NormalisesOrRejects) {
  const struct {
    std::string_view topic;
    bool wildcards;
    Result<std::string> want;
  } cases[] = {
      {"a//b/", true, "a/b"},
      {"a//b/", false, "a/b"},
      {"a/b", false, "a/b"},
      {"/a", false, "/a"},
      {"//a", false, "/a"},
      {"a/", false, "a"},
      {"a///", false, "a"},
      {"a b/c", false, "a b/c"},
      {"$SYS/broker", false, "$SYS/broker"},
      {"", true, Fail(ErrZeroLength)},
      {"/", true, Fail(ErrZeroLength)},
      {"///", true, Fail(ErrZeroLength)},
      {"a/+/b", true, "a/+/b"},
      {"a/+/b", false, Fail(ErrWildcards)},
      {"a/#", true, "a/#"},
      {"a/#", false, Fail(ErrWildcards)},
      {"#", true, "#"},
      {"+", true, "+"},
      {"#", false, Fail(ErrWildcards)},
      {"+", false, Fail(ErrWildcards)},
      {"/#", true, "/#"},
      {"+/+/#", true, "+/+/#"},
      {"#/a", true, Fail(ErrWildcards)},
      {"a/#/b", true, Fail(ErrWildcards)},
      {"a/#/#", true, Fail(ErrWildcards)},
      {"a/b#", true, Fail(ErrWildcards)},
      {"a/b#", false, Fail(ErrWildcards)},
      {"a+", true, Fail(ErrWildcards)},
      {"++", true, Fail(ErrWildcards)},
      {"##", true, Fail(ErrWildcards)},
      {"+#", true, Fail(ErrWildcards)},
      {"a/+b/c", true, Fail(ErrWildcards)},
      // Judged after collapsing: "#" followed only by separators is last.
      {"a/#//", true, "a/#"},
      {"a//#", true, "a/#"},
      {"#//a", true, Fail(ErrWildcards)},
      // NUL is refused wherever it stands.
      {"\0"sv, true, Fail(ErrNulCharacter)},
      {"a/\0"sv, true, Fail(ErrNulCharacter)},
      {"a\0b"sv, false, Fail(ErrNulCharacter)},
      {"a//\0"sv, true, Fail(ErrNulCharacter)},
      // Without a run of separators the text is returned byte for byte.
      {"a/\xff", false, "a/\xff"},
      {"\xE0\x80\x80/x/", false, "\xE0\x80\x80/x"},
      // With one, it is rebuilt by characters: valid UTF-8 is kept...
      {"\xC3\xA9//x", false, "\xC3\xA9/x"},
      {"\xF0\x9F\x98\x80//a", false, "\xF0\x9F\x98\x80/a"},
      {"\xEF\xBF\xBD//a", false, "\xEF\xBF\xBD/a"},
      // ...and every byte that does not start a valid character becomes U+FFFD.
      {"a//\xff", false, "a/\xEF\xBF\xBD"},
      {"\x80//a", false, "\xEF\xBF\xBD/a"},
      {"\xC0\xAF//a", false, "\xEF\xBF\xBD\xEF\xBF\xBD/a"},                  // overlong "/"
      {"\xE0\x80\x80//a", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/a"},  // overlong
      {"\xED\xA0\x80//a", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/a"},  // surrogate
      {"\xF4\x90\x80\x80//a", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/a"},  // above U+10FFFF
      // A truncated sequence does not swallow the separator after it.
      {"\xE2\x82//a", false, "\xEF\xBF\xBD\xEF\xBF\xBD/a"},
      {"a//\xE2\x82", false, "a/\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.topic << "\" wildcards=" << c.wildcards);
    const Result<std::string> got = Parse(c.topic, c.wildcards);
    EXPECT_EQ(got, c.want);
    // Check gives the same verdict without the text.
    const Status verdict = Check(c.topic, c.wildcards);
    EXPECT_EQ(verdict.has_value(), c.want.has_value());
    if (!verdict && !c.want) {
      EXPECT_EQ(verdict.error(), c.want.error());
    }
  }
}

TEST(Parse, ErrorTextsAreExact) {
  EXPECT_EQ(Parse("", true).error().text(), "zero length topic");
  EXPECT_EQ(Parse("a+", true).error().text(), "invalid use of wildcards");
  EXPECT_EQ(ErrZeroLength.packet_type(), 0);
  EXPECT_EQ(ErrWildcards.packet_type(), 0);
}

}  // namespace
}  // namespace brontel::topic
