/*
 * Tests command-line parsing and validation of the broker options. TryParseOptions turns an
 * argument vector, program path first, into Options plus printed output and an optional exit
 * status. TryValidateOptions then returns one refusal line per value outside its meaning. The
 * tables pair each flag name with a pointer to its Options member and its default, so loops can
 * check every field without naming it. ParseOptions and ValidateOptions are the exiting forms and
 * are checked with death tests, and a command line must parse before it is validated, which
 * Parsed() enforces.
 */
#include "cmd/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brontel::cmd {
namespace {

// The usage text as operators see it for "./brontel -h".
const std::string kUsage =
    "Usage of ./brontel:\n"
    "  -as int\n"
    "    \t用户身份验证默认开关，0为不验证，1为通过jwt验证,必须设置-jsk启动参数，2为使用扩展服务\n"
    "  -cl string\n"
    "    \tCoap post publish服务绑定地址(UDP) (default \":1883\")\n"
    "  -crk string\n"
    "    \t集群服务发现验证token\n"
    "  -crp int\n"
    "    \t集群发现端口(UDP) (default 7946)\n"
    "  -csk string\n"
    "    \t集群服务同步验证token\n"
    "  -csp int\n"
    "    \t集群同步端口(UDP) (default 7947)\n"
    "  -dt int\n"
    "    \t心跳或推送消息限制生效后,多少时间内不允许登陆/秒 (default 0)\n"
    "  -ha string\n"
    "    \t内核扩展功能服务地址,as参数为false此参数生效 (default \"localhost:5683\")\n"
    "  -hl string\n"
    "    \tHttp post publish服务绑定地址 (default \":8081\")\n"
    "  -ht string\n"
    "    \t内核扩展功能服务token,必须与服务端配置一致\n"
    "  -it int\n"
    "    \t消息ID标记缓存超时时间/秒, 默认0即不执行超时删除 (default 0)\n"
    "  -jsk string\n"
    "    \tjwt密钥，解密连接中的密码参数的jwt token之密钥\n"
    "  -l string\n"
    "    \t绑定Host地址 (default \":1883\")\n"
    "  -max int\n"
    "    \tMAXPROCS (default 2)\n"
    "  -mbs string\n"
    "    \t连接集群节点（192.168.0.100,192.168.0.101)\n"
    "  -mc int\n"
    "    \t允许接入客户端最大连接数,0为不限制 (default 0)\n"
    "  -mpl int\n"
    "    \t允许单个消息体最大体积/单位Byte,0为不限制 (default 0)\n"
    "  -nid string\n"
    "    \t集群节点名称，必须集群中唯一\n"
    "  -nt int\n"
    "    \t空连接攻击最大值,多少时间内连接未正常登陆后关闭连接/秒 (default 2)\n"
    "  -ol int\n"
    "    \t集群节点离线重连最少间隔时间/秒 (default 30) (default 10)\n"
    "  -ot int\n"
    "    \t消息IO缓存超时时间/秒,默认0即不执行超时删除 (default 0)\n"
    "  -pf int\n"
    "    \t推送消息延时缓存速率/毫秒 (default 25) (default 25)\n"
    "  -pl int\n"
    "    \t心跳包最少间隔时间/秒,少于此值ping包自动关闭连接 (default 0)\n"
    "  -ps string\n"
    "    \t消息IO缓存存储引擎，空值为LevelDB，支持Mongodb及Redis\n"
    "  -psl int\n"
    "    \t推送消息最少间隔时间/豪秒(千分之一秒),少于此值publish消息自动关闭连接 (default 0)\n"
    "  -rt int\n"
    "    \tRetained消息缓存超时时间/秒, 默认0即不执行超时删除 (default 0)\n"
    "  -st int\n"
    "    \t订阅缓存超时时间/秒, 默认0即不执行超时删除 (default 0)\n"
    "  -sysl int\n"
    "    \thttp取brokers&sys接口访问速率限制/秒 (default 5) (default 5)\n"
    "  -syst string\n"
    "    \t调用http取sys接口时身份证token\n"
    "  -t int\n"
    "    \tconnection read write timeout second (default 60)\n"
    "  -wt int\n"
    "    \twill消息缓存超时时间/秒, 默认0即不执行超时删除 (default 0)\n";

// Every option with its field and default.
struct TextOption {
  // Flag name without dashes, as written after "-" on the command line and in the usage text.
  std::string_view name;
  // Pointer to the Options member this flag fills; the tests read it through
  // parsed.options.*field.
  std::string Options::*field;
  std::string_view default_value;
};
// Same pairing as TextOption for the integer flags, all held as 64-bit values.
struct IntOption {
  std::string_view name;
  std::int64_t Options::*field;
  std::int64_t default_value;
};
// Twelve string flags; an empty default means the flag stays empty unless given.
const TextOption kTextOptions[] = {
    {"l", &Options::l, ":1883"},   {"hl", &Options::hl, ":8081"},
    {"cl", &Options::cl, ":1883"}, {"ha", &Options::ha, "localhost:5683"},
    {"ht", &Options::ht, ""},      {"syst", &Options::syst, ""},
    {"jsk", &Options::jsk, ""},    {"mbs", &Options::mbs, ""},
    {"crk", &Options::crk, ""},    {"nid", &Options::nid, ""},
    {"csk", &Options::csk, ""},    {"ps", &Options::ps, ""},
};
// Nineteen integer flags with their defaults. The order matters to EveryOptionSetsItsOwnField,
// which hands out 1000, 1001, ... in this order, so sysl gets 1000 and ol gets 1018.
const IntOption kIntOptions[] = {
    {"sysl", &Options::sysl, 5}, {"ot", &Options::ot, 0},      {"st", &Options::st, 0},
    {"it", &Options::it, 0},     {"wt", &Options::wt, 0},      {"rt", &Options::rt, 0},
    {"max", &Options::max, 2},   {"pf", &Options::pf, 25},     {"t", &Options::t, 60},
    {"pl", &Options::pl, 0},     {"psl", &Options::psl, 0},    {"dt", &Options::dt, 0},
    {"nt", &Options::nt, 2},     {"as", &Options::as, 0},      {"mc", &Options::mc, 0},
    {"mpl", &Options::mpl, 0},   {"crp", &Options::crp, 7946}, {"csp", &Options::csp, 7947},
    {"ol", &Options::ol, 10},
};

// Prepends the program path so callers pass only the flags; the usage header is built from this
// first element.
std::vector<std::string> CommandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "./brontel");
  return args;
}

// With no flags nothing is printed, no exit is requested, and each field holds the default listed
// in the tables.
TEST(Options, DefaultsWithoutArguments) {
  const ParsedOptions parsed = TryParseOptions(CommandLine({}));
  ASSERT_EQ(parsed.exit_status, std::nullopt) << parsed.output;
  EXPECT_EQ(parsed.output, "");
  for (const auto& o : kTextOptions) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(parsed.options.*o.field, o.default_value);
  }
  for (const auto& o : kIntOptions) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(parsed.options.*o.field, o.default_value);
  }
}

// Text flags use the "-name value" spelling and integer flags the "--name=value" spelling, so both
// forms are covered. Each field gets a distinct value, so two flags writing one member, or swapped
// members, fail the check.
TEST(Options, EveryOptionSetsItsOwnField) {
  std::vector<std::string> args;
  for (const auto& o : kTextOptions) {
    args.push_back("-" + std::string(o.name));
    args.push_back("value of " + std::string(o.name));
  }
  std::int64_t n = 1000;
  for (const auto& o : kIntOptions) {
    args.push_back("--" + std::string(o.name) + "=" + std::to_string(n++));
  }
  const ParsedOptions parsed = TryParseOptions(CommandLine(args));
  ASSERT_EQ(parsed.exit_status, std::nullopt) << parsed.output;
  for (const auto& o : kTextOptions) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(parsed.options.*o.field, "value of " + std::string(o.name));
  }
  // Restarts the counter so the expected values line up with those handed out above.
  n = 1000;
  for (const auto& o : kIntOptions) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(parsed.options.*o.field, n++);
  }
}

// Parsing takes the full int64 range and a 0x hex prefix (0x10000000 is 268435456). It applies no
// ranges, so -max -3 parses here and is refused only by validation.
TEST(Options, LargeValuesForTheSixtyFourBitOptions) {
  const ParsedOptions parsed = TryParseOptions(
      CommandLine({"-mc", "9223372036854775807", "-mpl", "0x10000000", "-max", "-3"}));
  ASSERT_EQ(parsed.exit_status, std::nullopt) << parsed.output;
  EXPECT_EQ(parsed.options.mc, INT64_MAX);
  EXPECT_EQ(parsed.options.mpl, 268435456);
  EXPECT_EQ(parsed.options.max, -3);
}

// Help wins wherever it appears: the earlier -l is accepted, and parsing stops at the help flag,
// so the unknown -nope after it is never reported. The output is the bare usage with status 0.
TEST(Options, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (const std::string arg : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(arg);
    const ParsedOptions parsed = TryParseOptions(CommandLine({"-l", ":1", arg, "-nope"}));
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.output, kUsage);
  }
}

// The usage header names argv[0] exactly as given.
TEST(Options, UsageNamesTheProgramPath) {
  const ParsedOptions parsed = TryParseOptions(std::vector<std::string>{"/usr/sbin/brontel", "-h"});
  EXPECT_THAT(parsed.output, testing::StartsWith("Usage of /usr/sbin/brontel:\n  -as int\n"));
}

// Each failure prints one reason line followed by the full usage and asks for status 2. A flag
// with two dashes is reported with one (--jwt as -jwt), and durations such as 60s are not
// integers. 9223372036854775808 is one past INT64_MAX, a trailing -as has no value, and three
// dashes is bad syntax.
TEST(Options, BadCommandLinePrintsTheReasonAndUsageAndEndsWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-l", ":1", "--jwt", "k"}, "flag provided but not defined: -jwt"},
      {{"-pf", "x"}, R"(invalid value "x" for flag -pf: parse error)"},
      {{"-t=60s"}, R"(invalid value "60s" for flag -t: parse error)"},
      {{"-crp", "中"}, R"(invalid value "中" for flag -crp: parse error)"},
      {{"-mc", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -mc: value out of range)"},
      {{"-ol", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -ol: value out of range)"},
      {{"-as"}, "flag needs an argument: -as"},
      {{"---l", ":1"}, "bad flag syntax: ---l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const ParsedOptions parsed = TryParseOptions(CommandLine(c.args));
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.output, c.reason + "\n" + kUsage);
  }
}

// Parsing stops at the first argument that is not a flag. Everything after "extra" is left unread,
// so -hl keeps its default and -nope raises no error.
TEST(Options, ParsingStopsAtTheFirstArgument) {
  const ParsedOptions parsed =
      TryParseOptions(CommandLine({"-l", "127.0.0.1:1", "extra", "-hl", ":2", "-nope"}));
  ASSERT_EQ(parsed.exit_status, std::nullopt) << parsed.output;
  EXPECT_EQ(parsed.options.l, "127.0.0.1:1");
  EXPECT_EQ(parsed.options.hl, ":8081");
}

// Threadsafe death tests rerun the test binary for each EXPECT_EXIT; each pattern is matched
// against the child's stderr.
TEST(Options, ParseOptionsExitsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // On success ParseOptions returns the parsed Options instead of exiting.
  EXPECT_EQ(ParseOptions(CommandLine({"-as", "1"})).as, 1);
  EXPECT_EXIT(ParseOptions(CommandLine({"-help"})), testing::ExitedWithCode(0),
              "^Usage of \\./brontel:\n  -as int\n");
  EXPECT_EXIT(ParseOptions(CommandLine({"-sysl", "five"})), testing::ExitedWithCode(2),
              "^invalid value \"five\" for flag -sysl: parse error\nUsage of \\./brontel:\n");
}

// The options a command line gives, failing the test when it does not parse.
Options Parsed(std::vector<std::string> args) {
  // A parse failure is recorded with its printed output, but the options are still returned so the
  // caller's expectations run too.
  const ParsedOptions parsed = TryParseOptions(CommandLine(std::move(args)));
  EXPECT_EQ(parsed.exit_status, std::nullopt) << parsed.output;
  return parsed.options;
}

// Edge values that must pass include ports 0 and 65535, bracketed IPv6 with a zone, an empty host
// or empty port, and service names in place of port numbers. Also accepted are leading zeros, -crp
// 0 against -csp 1, -max up to 1024, 2147483647 for the second and millisecond limits, and
// INT64_MAX for -mc and -mpl. -as 1 needs a non-empty -jsk, while -as 0 and -as 2 need nothing
// else.
TEST(ValidateOptions, AcceptsTheDefaultsAndEveryValueAtTheEdgeOfItsRange) {
  const std::vector<std::string> cases[] = {
      {},
      {"-l", ":0", "-hl", "127.0.0.1:65535", "-cl", "[::1]:5683"},
      {"-l", "localhost:", "-hl", "[fe80::1%lo]:8081", "-cl", "0.0.0.0:1883"},
      {"-l", "127.0.0.1:https", "-hl", ":http", "-cl", ":domain"},
      {"-l", "127.0.0.1:00001883"},
      {"-t", "1", "-nt", "1", "-ol", "1", "-max", "1", "-csp", "1", "-crp", "0"},
      {"-t", "2147483647", "-nt", "2147483647", "-max", "1024", "-csp", "65535", "-crp", "65535"},
      {"-pl", "0", "-psl", "0", "-dt",   "0", "-ot", "0", "-st", "0", "-it",  "0",
       "-wt", "0", "-rt",  "0", "-sysl", "0", "-pf", "0", "-mc", "0", "-mpl", "0"},
      {"-pl",   "2147483647", "-psl", "2147483647", "-dt", "2147483647", "-ot", "2147483647",
       "-st",   "2147483647", "-it",  "2147483647", "-wt", "2147483647", "-rt", "2147483647",
       "-sysl", "2147483647", "-pf",  "2147483647", "-ol", "2147483647"},
      {"-mc", "9223372036854775807", "-mpl", "9223372036854775807"},
      {"-as", "0", "-jsk", ""},
      {"-as", "1", "-jsk", "k"},
      {"-as", "2", "-ha", ""},
  };
  // An empty result means no refusal line.
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_THAT(TryValidateOptions(Parsed(args)), testing::IsEmpty());
  }
}

// Each case expects exactly these lines, so an extra or reworded refusal fails. A port too large
// for 64 bits is echoed in full, and "-1" is an unknown port name rather than a number. -st
// 4294967297 would be 1 if cut to 32 bits and is still refused.
TEST(ValidateOptions, RefusesValuesOutsideTheirMeaningWithOneLineEach) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"-l", "127.0.0.1:99999"},
       {R"(invalid value "127.0.0.1:99999" for flag -l: port 99999 out of range (0 to 65535))"}},
      {{"-l", ":65536"},
       {R"(invalid value ":65536" for flag -l: port 65536 out of range (0 to 65535))"}},
      {{"-l", ":184467440737095516161"},
       {R"(invalid value ":184467440737095516161" for flag -l: port 184467440737095516161 out of range (0 to 65535))"}},
      {{"-l", "127.0.0.1"}, {R"(invalid value "127.0.0.1" for flag -l: missing port in address)"}},
      {{"-l", ""}, {R"(invalid value "" for flag -l: missing port in address)"}},
      {{"-l", "::1:1883"}, {R"(invalid value "::1:1883" for flag -l: too many colons in address)"}},
      {{"-l", "[::1]"}, {R"(invalid value "[::1]" for flag -l: missing port in address)"}},
      {{"-l", "[::1:1883"}, {R"(invalid value "[::1:1883" for flag -l: missing ']' in address)"}},
      {{"-l", "[::1]x:1883"},
       {R"(invalid value "[::1]x:1883" for flag -l: missing port in address)"}},
      {{"-l", "[::1]:1:2"},
       {R"(invalid value "[::1]:1:2" for flag -l: too many colons in address)"}},
      {{"-l", "a[b:1"}, {R"(invalid value "a[b:1" for flag -l: unexpected '[' in address)"}},
      {{"-l", "ab]:1"}, {R"(invalid value "ab]:1" for flag -l: unexpected ']' in address)"}},
      {{"-l", ":-1"}, {R"(invalid value ":-1" for flag -l: unknown port "-1")"}},
      {{"-l", ":no-such-service"},
       {R"(invalid value ":no-such-service" for flag -l: unknown port "no-such-service")"}},
      {{"-hl", ":70000"},
       {R"(invalid value ":70000" for flag -hl: port 70000 out of range (0 to 65535))"}},
      {{"-cl", "1883"}, {R"(invalid value "1883" for flag -cl: missing port in address)"}},
      {{"-crp", "65536"}, {R"(invalid value "65536" for flag -crp: must be from 0 to 65535)"}},
      {{"-crp", "-1"}, {R"(invalid value "-1" for flag -crp: must be from 0 to 65535)"}},
      {{"-csp", "0"}, {R"(invalid value "0" for flag -csp: must be from 1 to 65535)"}},
      {{"-csp", "99999"}, {R"(invalid value "99999" for flag -csp: must be from 1 to 65535)"}},
      {{"-t", "0"}, {R"(invalid value "0" for flag -t: must be from 1 to 2147483647 (seconds))"}},
      {{"-t", "-5"}, {R"(invalid value "-5" for flag -t: must be from 1 to 2147483647 (seconds))"}},
      {{"-t", "2147483648"},
       {R"(invalid value "2147483648" for flag -t: must be from 1 to 2147483647 (seconds))"}},
      {{"-nt", "-1"},
       {R"(invalid value "-1" for flag -nt: must be from 1 to 2147483647 (seconds))"}},
      {{"-nt", "0"}, {R"(invalid value "0" for flag -nt: must be from 1 to 2147483647 (seconds))"}},
      {{"-ol", "0"}, {R"(invalid value "0" for flag -ol: must be from 1 to 2147483647 (seconds))"}},
      {{"-pl", "-1"},
       {R"(invalid value "-1" for flag -pl: must be from 0 to 2147483647 (seconds))"}},
      {{"-psl", "-1"},
       {R"(invalid value "-1" for flag -psl: must be from 0 to 2147483647 (milliseconds))"}},
      {{"-pf", "-25"},
       {R"(invalid value "-25" for flag -pf: must be from 0 to 2147483647 (milliseconds))"}},
      {{"-dt", "-1"},
       {R"(invalid value "-1" for flag -dt: must be from 0 to 2147483647 (seconds))"}},
      {{"-ot", "-1"},
       {R"(invalid value "-1" for flag -ot: must be from 0 to 2147483647 (seconds))"}},
      {{"-st", "4294967297"},
       {R"(invalid value "4294967297" for flag -st: must be from 0 to 2147483647 (seconds))"}},
      {{"-it", "-1"},
       {R"(invalid value "-1" for flag -it: must be from 0 to 2147483647 (seconds))"}},
      {{"-wt", "-1"},
       {R"(invalid value "-1" for flag -wt: must be from 0 to 2147483647 (seconds))"}},
      {{"-rt", "-1"},
       {R"(invalid value "-1" for flag -rt: must be from 0 to 2147483647 (seconds))"}},
      {{"-sysl", "-1"},
       {R"(invalid value "-1" for flag -sysl: must be from 0 to 2147483647 (seconds))"}},
      {{"-max", "0"}, {R"(invalid value "0" for flag -max: must be from 1 to 1024)"}},
      {{"-max", "-3"}, {R"(invalid value "-3" for flag -max: must be from 1 to 1024)"}},
      {{"-max", "1025"}, {R"(invalid value "1025" for flag -max: must be from 1 to 1024)"}},
      {{"-mc", "-1"}, {R"(invalid value "-1" for flag -mc: must be 0 or more)"}},
      {{"-mpl", "-7"}, {R"(invalid value "-7" for flag -mpl: must be 0 or more (bytes))"}},
      {{"-as", "7"},
       {R"(invalid value "7" for flag -as: unknown mode (0 no authentication, 1 JWT, 2 extension service))"}},
      {{"-as", "-1", "-jsk", "k"},
       {R"(invalid value "-1" for flag -as: unknown mode (0 no authentication, 1 JWT, 2 extension service))"}},
      {{"-as", "1"}, {"当-as参数为1时即为启用jwt功能，同时必须设置(-jsk参数)jwt密钥"}},
      // Every refused option is named, in the order of the usage text.
      {{"-t", "0", "-l", ":99999", "-as", "7", "-nt", "-1", "-mpl", "-7"},
       {R"(invalid value "7" for flag -as: unknown mode (0 no authentication, 1 JWT, 2 extension service))",
        R"(invalid value ":99999" for flag -l: port 99999 out of range (0 to 65535))",
        R"(invalid value "-7" for flag -mpl: must be 0 or more (bytes))",
        R"(invalid value "-1" for flag -nt: must be from 1 to 2147483647 (seconds))",
        R"(invalid value "0" for flag -t: must be from 1 to 2147483647 (seconds))"}},
  };
  // In the last case the flags are given as -t, -l, -as, -nt, -mpl, but the lines come back as
  // -as, -l, -mpl, -nt, -t.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(TryValidateOptions(Parsed(c.args)), c.lines);
  }
}

// Refusal lines go to stderr and end the process with status 2. The trailing $ in each pattern
// shows no usage text follows them, unlike a parse error, and -l is printed before -nt although
// given after it.
TEST(ValidateOptions, RefusalPrintsTheLinesAndEndsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ValidateOptions(Parsed({"-t", "5"}));  // returns: nothing to refuse
  EXPECT_EXIT(ValidateOptions(Parsed({"-nt", "0", "-l", ":99999"})), testing::ExitedWithCode(2),
              "^invalid value \":99999\" for flag -l: port 99999 out of range \\(0 to "
              "65535\\)\ninvalid value \"0\" for flag -nt: must be from 1 to 2147483647 "
              "\\(seconds\\)\n$");
  // The jwt-key line stands alone when -as 1 comes without -jsk.
  EXPECT_EXIT(ValidateOptions(Parsed({"-as", "1"})), testing::ExitedWithCode(2),
              "^当-as参数为1时即为启用jwt功能，同时必须设置\\(-jsk参数\\)jwt密钥\n$");
}

}  // namespace
}  // namespace brontel::cmd
