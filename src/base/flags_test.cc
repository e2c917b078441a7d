/*
 * Tests the Go-style quoting of values and every path through FlagSet: defaults set at definition,
 * option scanning, integer parsing and its error reasons, help handling, usage layout, Report's
 * text and status, and the paths that exit or abort. Most tests are tables of cases, each run
 * under SCOPED_TRACE so that a failure names its row. The fixture shares one set of bound
 * variables across cases, so tests that parse many times reset those variables first.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brontel {
namespace {

using Outcome = FlagParse::Outcome;

TEST(GoQuote, EscapesLikeGo) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {":1883", R"(":1883")"},
      {"localhost:5683", R"("localhost:5683")"},
      {"a b~", R"("a b~")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable Unicode is kept as it is.
      {"集群节点（192.168.0.100)", "\"集群节点（192.168.0.100)\""},
      {"é€😀", R"("é€😀")"},
      {"\xef\xbf\xbd", R"("�")"},         // a real U+FFFD is printable
      {"\xf0\x9f\x9b\x9c", R"("🛜")"},  // U+1F6DC, added in Unicode 15.0
      // Valid but not printable: C1 controls, spaces other than U+0020,
      // format characters, private use, unassigned code points.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Bytes that are not UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},                // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe4\xb8\x41", R"("\xe4\xb8A")"},             // bad continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

// One option of each kind, as a program would define them.
class FlagSetTest : public testing::Test {
 protected:
  // The members below are initialized to -1 before this body runs, so the later checks for 7 and 0
  // show that defining an option writes its default.
  FlagSetTest() : flags_("prog") {
    flags_.IntVar(&n_, "n", 7, "a number");
    flags_.Int64Var(&big_, "big", 0, "a big number");
    flags_.StringVar(&s_, "s", "x", "a text");
  }

  // The vector lives for the whole call, and the returned arguments are copies of it, so nothing
  // in the result refers to the temporary.
  FlagParse Parse(std::vector<std::string> args) { return flags_.Parse(args); }

  FlagSet flags_;
  std::int64_t n_ = -1;
  std::int64_t big_ = -1;
  std::string s_;
};

TEST_F(FlagSetTest, DefiningSetsTheDefault) {
  EXPECT_EQ(n_, 7);
  EXPECT_EQ(big_, 0);
  EXPECT_EQ(s_, "x");
}

TEST_F(FlagSetTest, ReadsOptionsUntilTheFirstArgument) {
  const struct {
    std::vector<std::string> args;
    std::int64_t n;
    std::string s;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 7, "x", {}},
      {{"-n", "3", "-s", "v"}, 3, "v", {}},
      {{"--n", "3", "--s", "v"}, 3, "v", {}},
      {{"-n=3", "--s=v"}, 3, "v", {}},
      {{"-s=a=b"}, 7, "a=b", {}},
      {{"-s="}, 7, "", {}},
      {{"-s", ""}, 7, "", {}},
      // The next argument is the value even when it looks like an option.
      {{"-s", "-n", "-n", "-4"}, -4, "-n", {}},
      // The last of repeated options wins.
      {{"-n", "1", "-n", "2"}, 2, "x", {}},
      // Parsing stops at the first argument that is not an option.
      {{"-n", "1", "file", "-s", "v"}, 1, "x", {"file", "-s", "v"}},
      {{"-", "-n", "1"}, 7, "x", {"-", "-n", "1"}},
      {{""}, 7, "x", {""}},
      // "--" ends the options and is dropped.
      {{"-n", "1", "--", "-s", "v"}, 1, "x", {"-s", "v"}},
      {{"--", "--"}, 7, "x", {"--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Reset the variables each round, because a case that leaves an option out expects its default
    // and not the value from the previous case.
    n_ = 7;
    s_ = "x";
    const FlagParse p = Parse(c.args);
    ASSERT_EQ(p.outcome, Outcome::kOk) << p.message;
    EXPECT_EQ(n_, c.n);
    EXPECT_EQ(s_, c.s);
    EXPECT_EQ(p.args, c.rest);
  }
}

TEST_F(FlagSetTest, ReadsIntegersLikeGo) {
  const struct {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both integer kinds go through the same Set path, so each text must give the same value
    // through -n and -big.
    for (const std::string name : {"-n", "-big"}) {
      const FlagParse p = Parse({name, std::string(c.text)});
      ASSERT_EQ(p.outcome, Outcome::kOk) << p.message;
      EXPECT_EQ(name == "-n" ? n_ : big_, c.want);
    }
  }
}

TEST_F(FlagSetTest, RejectsMalformedIntegers) {
  const struct {
    std::string value;
    std::string_view reason;
  } cases[] = {
      {"", "parse error"},
      {"x", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"--1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"08", "parse error"},  // a leading 0 means octal
      {"0x", "parse error"},
      {"0xg", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"-_1", "parse error"},
      {"0x1_", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      // An overflow is reported before a later bad character is seen.
      {"99999999999999999999x", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // After every failure the variable must still hold 7, which shows that a malformed value is
    // never written.
    n_ = 7;
    const FlagParse p = Parse({"-n", c.value});
    EXPECT_EQ(p.outcome, Outcome::kError);
    EXPECT_EQ(p.message,
              "invalid value " + GoQuote(c.value) + " for flag -n: " + std::string(c.reason));
    EXPECT_EQ(n_, 7);
  }
}

TEST_F(FlagSetTest, ReportsBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string_view message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-n", "1", "-N", "2"}, "flag provided but not defined: -N"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-s", "v", "--s"}, "flag needs an argument: -s"},
      {{"-big", "abc"}, R"(invalid value "abc" for flag -big: parse error)"},
      {{"-n=中"}, R"(invalid value "中" for flag -n: parse error)"},
      {{"-n", "1\n"}, R"(invalid value "1\n" for flag -n: parse error)"},
      {{"-n", "\xff"}, R"(invalid value "\xff" for flag -n: parse error)"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  // Each row must fail with the exact one-line reason, covering undefined names, a missing value
  // at the end, malformed values and bad syntax.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const FlagParse p = Parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::kError);
    EXPECT_EQ(p.message, c.message);
  }
}

TEST_F(FlagSetTest, HelpUnlessDefined) {
  // Every dash form, with or without "=value", asks for help; the undefined -x that follows is
  // never reached.
  for (const std::string arg : {"-h", "-help", "--h", "--help", "-h=1", "-help=x"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(Parse({"-n", "1", arg, "-x"}).outcome, Outcome::kHelp);
  }
  // Once "h" is defined, -h is an ordinary option and takes the next argument as its value.
  std::string h;
  flags_.StringVar(&h, "h", "", "host");
  const FlagParse p = Parse({"-h", "v"});
  EXPECT_EQ(p.outcome, Outcome::kOk);
  EXPECT_EQ(h, "v");
}

// Checks byte order ("Z" before "ab" before "b"), that the defaults 0 and "" are omitted while a
// blank and -5 are shown, that string defaults are quoted, that multi-line help is indented, and
// that the help text is not scanned, so -x shows its default twice.
TEST(FlagSetUsage, ListsOptionsByNameWithNonZeroDefaults) {
  FlagSet flags("/opt/b");
  std::int64_t i = 0;
  std::string s;
  flags.StringVar(&s, "quote", "a\"b\\c\t中", "quoted default");
  flags.IntVar(&i, "zero", 0, "no default shown");
  flags.StringVar(&s, "empty", "", "no default shown");
  flags.Int64Var(&i, "neg", -5, "negative");
  flags.IntVar(&i, "b", 1, "first\nsecond");
  flags.StringVar(&s, "Z", "z", "upper case sorts first");
  flags.IntVar(&i, "x", 3, "names its default (default 3)");
  flags.StringVar(&s, "ab", " ", "a blank is not empty");
  EXPECT_EQ(flags.Usage(),
            "Usage of /opt/b:\n"
            "  -Z string\n"
            "    \tupper case sorts first (default \"z\")\n"
            "  -ab string\n"
            "    \ta blank is not empty (default \" \")\n"
            "  -b int\n"
            "    \tfirst\n"
            "    \tsecond (default 1)\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -neg int\n"
            "    \tnegative (default -5)\n"
            "  -quote string\n"
            "    \tquoted default (default \"a\\\"b\\\\c\\t中\")\n"
            "  -x int\n"
            "    \tnames its default (default 3) (default 3)\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

// Usage is checked exactly once here, and the error Report puts the reason line before that same
// text.
TEST_F(FlagSetTest, ReportGivesTextAndExitStatus) {
  const std::string usage =
      "Usage of prog:\n"
      "  -big int\n"
      "    \ta big number\n"
      "  -n int\n"
      "    \ta number (default 7)\n"
      "  -s string\n"
      "    \ta text (default \"x\")\n";
  EXPECT_EQ(flags_.Usage(), usage);
  EXPECT_EQ(flags_.Report(Parse({"-n", "1"})), std::nullopt);
  EXPECT_EQ(flags_.Report(Parse({"-help"})), (FlagExit{0, usage}));
  EXPECT_EQ(flags_.Report(Parse({"-y"})),
            (FlagExit{2, "flag provided but not defined: -y\n" + usage}));
}

TEST_F(FlagSetTest, ParseOrExitEndsTheProcess) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A parse that succeeds returns normally, giving the remaining argument and setting n_.
  const std::vector<std::string> rest =
      flags_.ParseOrExit(std::vector<std::string>{"-n", "1", "a"});
  EXPECT_EQ(rest, std::vector<std::string>{"a"});
  EXPECT_EQ(n_, 1);
  // The patterns are anchored at the start, so standard error must begin with the usage text for
  // help, or with the reason line for an error.
  EXPECT_EXIT(flags_.ParseOrExit(std::vector<std::string>{"-h"}), testing::ExitedWithCode(0),
              "^Usage of prog:\n  -big int\n");
  EXPECT_EXIT(flags_.ParseOrExit(std::vector<std::string>{"-n", "q"}), testing::ExitedWithCode(2),
              "^invalid value \"q\" for flag -n: parse error\nUsage of prog:\n");
}

// Each bad definition must abort with DefinitionFault's "flag <what>: <name>" line. The
// redefinition case reuses "n" from the fixture.
TEST_F(FlagSetTest, BadDefinitionsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::int64_t i = 0;
  EXPECT_DEATH(flags_.IntVar(&i, "n", 1, ""), "flag redefined: n");
  EXPECT_DEATH(flags_.IntVar(&i, "-m", 1, ""), "flag name begins with -: -m");
  EXPECT_DEATH(flags_.IntVar(&i, "a=b", 1, ""), "flag name contains =: a=b");
  EXPECT_DEATH(flags_.IntVar(&i, "", 1, ""), "flag name is empty");
}

}  // namespace
}  // namespace brontel
