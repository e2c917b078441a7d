/*
 * Checks the log lines of Message and Subscription against exact strings: one table covers field
 * layout and hex payloads, another feeds malformed and invisible topics through Message::String
 * and expects each to come out escaped.
 */
#include "packet/message.h"

#include <gtest/gtest.h>

#include <string>

namespace brontel::packet {
namespace {

// Payload bytes print as two lowercase hex digits each, as "hi" giving 6869; an empty payload
// leaves nothing after Payload=, and Retain prints as true or false.
TEST(Message, String) {
  const struct {
    Message msg;
    std::string text;
  } cases[] = {
      {{"a/b", Bytes(std::string("hi")), 1, false},
       "<Message Topic=\"a/b\" QOS=1 Retain=false Payload=6869>"},
      {{"", Bytes(), 0, true}, "<Message Topic=\"\" QOS=0 Retain=true Payload=>"},
      {{"t", Bytes(std::string("\x00\xab\x10\xff", 4)), 2, false},
       "<Message Topic=\"t\" QOS=2 Retain=false Payload=00ab10ff>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.msg.String(), c.text);
  }
}

// Topics come from clients: the log line shows them quoted and escaped, so
// a topic cannot break or fake a line.
TEST(Message, TopicIsQuotedAndEscaped) {
  const struct {
    std::string topic;
    std::string quoted;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string("nul\x00\x01\x1f\x7f", 7), R"("nul\x00\x01\x1f\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
       "\"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},      // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xae", R"("\u202e")"},          // right-to-left override
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const Message msg{c.topic, Bytes(), 0, false};
    EXPECT_EQ(msg.String(), "<Message Topic=" + c.quoted + " QOS=0 Retain=false Payload=>");
  }
}

TEST(Subscription, String) {
  EXPECT_EQ((Subscription{"a/#", 2}.String()), R"("a/#"=>2)");
  EXPECT_EQ((Subscription{"", 0}.String()), R"(""=>0)");
  EXPECT_EQ((Subscription{"q\"", 1}.String()), R"("q\""=>1)");
}

}  // namespace
}  // namespace brontel::packet
