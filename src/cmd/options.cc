#include "cmd/options.h"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"

namespace brontel::cmd {
namespace {

// Defines every option on `flags`, bound to the fields of `o`, whose
// initial values are the defaults. The help texts are shown to operators
// as they are; several already name their default, which the usage text
// then shows a second time.
void Bind(FlagSet& flags, Options& o) {
  flags.StringVar(&o.l, "l", o.l, "绑定Host地址");
  flags.StringVar(&o.hl, "hl", o.hl, "Http post publish服务绑定地址");
  flags.StringVar(&o.cl, "cl", o.cl, "Coap post publish服务绑定地址(UDP)");
  flags.StringVar(&o.ha, "ha", o.ha, "内核扩展功能服务地址,as参数为false此参数生效");
  flags.StringVar(&o.ht, "ht", o.ht, "内核扩展功能服务token,必须与服务端配置一致");
  flags.StringVar(&o.syst, "syst", o.syst, "调用http取sys接口时身份证token");
  flags.IntVar(&o.sysl, "sysl", o.sysl, "http取brokers&sys接口访问速率限制/秒 (default 5)");
  flags.IntVar(&o.ot, "ot", o.ot, "消息IO缓存超时时间/秒,默认0即不执行超时删除 (default 0)");
  flags.IntVar(&o.st, "st", o.st, "订阅缓存超时时间/秒, 默认0即不执行超时删除 (default 0)");
  flags.IntVar(&o.it, "it", o.it, "消息ID标记缓存超时时间/秒, 默认0即不执行超时删除 (default 0)");
  flags.IntVar(&o.wt, "wt", o.wt, "will消息缓存超时时间/秒, 默认0即不执行超时删除 (default 0)");
  flags.IntVar(&o.rt, "rt", o.rt, "Retained消息缓存超时时间/秒, 默认0即不执行超时删除 (default 0)");
  flags.IntVar(&o.max, "max", o.max, "MAXPROCS");
  flags.IntVar(&o.pf, "pf", o.pf, "推送消息延时缓存速率/毫秒 (default 25)");
  flags.IntVar(&o.t, "t", o.t, "connection read write timeout second");
  flags.IntVar(&o.pl, "pl", o.pl, "心跳包最少间隔时间/秒,少于此值ping包自动关闭连接 (default 0)");
  flags.IntVar(&o.psl, "psl", o.psl,
               "推送消息最少间隔时间/豪秒(千分之一秒),少于此值publish消息自动关闭连接 (default 0)");
  flags.IntVar(&o.dt, "dt", o.dt, "心跳或推送消息限制生效后,多少时间内不允许登陆/秒 (default 0)");
  flags.IntVar(&o.nt, "nt", o.nt, "空连接攻击最大值,多少时间内连接未正常登陆后关闭连接/秒");
  flags.IntVar(
      &o.as, "as", o.as,
      "用户身份验证默认开关，0为不验证，1为通过jwt验证,必须设置-jsk启动参数，2为使用扩展服务");
  flags.StringVar(&o.jsk, "jsk", o.jsk, "jwt密钥，解密连接中的密码参数的jwt token之密钥");
  flags.Int64Var(&o.mc, "mc", o.mc, "允许接入客户端最大连接数,0为不限制 (default 0)");
  flags.Int64Var(&o.mpl, "mpl", o.mpl, "允许单个消息体最大体积/单位Byte,0为不限制 (default 0)");
  flags.StringVar(&o.mbs, "mbs", o.mbs, "连接集群节点（192.168.0.100,192.168.0.101)");
  flags.StringVar(&o.crk, "crk", o.crk, "集群服务发现验证token");
  flags.StringVar(&o.nid, "nid", o.nid, "集群节点名称，必须集群中唯一");
  flags.IntVar(&o.crp, "crp", o.crp, "集群发现端口(UDP)");
  flags.IntVar(&o.csp, "csp", o.csp, "集群同步端口(UDP)");
  flags.StringVar(&o.csk, "csk", o.csk, "集群服务同步验证token");
  flags.IntVar(&o.ol, "ol", o.ol, "集群节点离线重连最少间隔时间/秒 (default 30)");
  flags.StringVar(&o.ps, "ps", o.ps, "消息IO缓存存储引擎，空值为LevelDB，支持Mongodb及Redis");
}

// The largest value of the options that the engine keeps as a 32-bit int;
// as seconds it is 68 years, as milliseconds 24 days.
constexpr std::int64_t kIntMax = INT32_MAX;

// The port part of "host:port", "[host]:port" or ":port", split the way the
// listeners read the address; an address of no such form is an error.
[[nodiscard]] Result<std::string_view> portOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error("missing port in address"));
  }
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return Fail(Error("missing ']' in address"));
    }
    if (end + 1 == address.size()) {
      return Fail(Error("missing port in address"));
    }
    if (end + 1 != colon) {
      return Fail(Error(address[end + 1] == ':' ? "too many colons in address"
                                                : "missing port in address"));
    }
    open_from = 1;
    close_from = end + 1;
  } else if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail(Error("too many colons in address"));
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return Fail(Error("unexpected '[' in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return Fail(Error("unexpected ']' in address"));
  }
  return address.substr(colon + 1);
}

// Whether the port of a listener address is usable: a number up to 65535 or
// a name the services database knows for `protocol`. An empty port, like 0,
// asks for any free port.
[[nodiscard]] Status checkPort(std::string_view port, const char* protocol) {
  if (port.empty()) {
    return {};
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) {
      return Fail(Errorf("port {} out of range (0 to 65535)", port));
    }
    return {};
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), protocol, &entry, buf, sizeof(buf), &found) != 0 ||
      found == nullptr) {
    return Fail(Errorf("unknown port {}", GoQuote(name)));
  }
  return {};
}

// An address option: "host:port" on `protocol` ("tcp" or "udp").
struct AddressRule {
  std::string_view name;
  std::string Options::*field;
  const char* protocol;
};

// An integer option and the values it may take.
struct RangeRule {
  std::string_view name;
  std::int64_t Options::*field;
  std::int64_t min;
  std::int64_t max;
  std::string_view unit;  // shown after the range; empty for plain counts
};

const AddressRule kAddressRules[] = {
    {"cl", &Options::cl, "udp"},
    {"hl", &Options::hl, "tcp"},
    {"l", &Options::l, "tcp"},
};

// Zero means "off" or "no expiry" for most times; the read and write
// deadline (-t), the login deadline (-nt) and the re-join period of the
// cluster (-ol, a ticker period) have no such meaning and must be positive.
// The sync port (-csp) is announced to the other nodes, who cannot reach
// port 0; the gossip port (-crp) may be 0 for any free port.
const RangeRule kRangeRules[] = {
    {"crp", &Options::crp, 0, 65535, ""},
    {"csp", &Options::csp, 1, 65535, ""},
    {"dt", &Options::dt, 0, kIntMax, "seconds"},
    {"it", &Options::it, 0, kIntMax, "seconds"},
    {"max", &Options::max, 1, 1024, ""},
    {"mc", &Options::mc, 0, INT64_MAX, ""},
    {"mpl", &Options::mpl, 0, INT64_MAX, "bytes"},
    {"nt", &Options::nt, 1, kIntMax, "seconds"},
    {"ol", &Options::ol, 1, kIntMax, "seconds"},
    {"ot", &Options::ot, 0, kIntMax, "seconds"},
    {"pf", &Options::pf, 0, kIntMax, "milliseconds"},
    {"pl", &Options::pl, 0, kIntMax, "seconds"},
    {"psl", &Options::psl, 0, kIntMax, "milliseconds"},
    {"rt", &Options::rt, 0, kIntMax, "seconds"},
    {"st", &Options::st, 0, kIntMax, "seconds"},
    {"sysl", &Options::sysl, 0, kIntMax, "seconds"},
    {"t", &Options::t, 1, kIntMax, "seconds"},
    {"wt", &Options::wt, 0, kIntMax, "seconds"},
};

std::string rangeText(const RangeRule& r) {
  std::string text = r.max == INT64_MAX ? fmt::format("must be {} or more", r.min)
                                        : fmt::format("must be from {} to {}", r.min, r.max);
  if (!r.unit.empty()) {
    text += fmt::format(" ({})", r.unit);
  }
  return text;
}

// The refusal line, in the form of the parser's "invalid value" message.
std::string refusal(std::string_view value, std::string_view name, std::string_view reason) {
  return fmt::format("invalid value {} for flag -{}: {}", GoQuote(value), name, reason);
}

}  // namespace

std::vector<std::string> TryValidateOptions(const Options& o) {
  // Problems by option name, so that the lines come in the usage text's order.
  std::vector<std::pair<std::string_view, std::string>> problems;
  for (const AddressRule& r : kAddressRules) {
    const std::string& address = o.*r.field;
    const Result<std::string_view> port = portOf(address);
    const Status usable = port ? checkPort(*port, r.protocol) : Fail(port.error());
    if (!usable) {
      problems.emplace_back(r.name, refusal(address, r.name, usable.error().text()));
    }
  }
  for (const RangeRule& r : kRangeRules) {
    const std::int64_t v = o.*r.field;
    if (v < r.min || v > r.max) {
      problems.emplace_back(r.name, refusal(std::to_string(v), r.name, rangeText(r)));
    }
  }
  if (o.as < 0 || o.as > 2) {
    problems.emplace_back(
        "as", refusal(std::to_string(o.as), "as",
                      "unknown mode (0 no authentication, 1 JWT, 2 extension service)"));
  } else if (o.as == 1 && o.jsk.empty()) {
    problems.emplace_back("as", std::string(kJwtKeyMissing));
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(problems.size());
  for (auto& p : problems) {
    lines.push_back(std::move(p.second));
  }
  return lines;
}

void ValidateOptions(const Options& o) {
  const std::vector<std::string> lines = TryValidateOptions(o);
  if (lines.empty()) {
    return;
  }
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  FlushLogAndExit(2);
}

ParsedOptions TryParseOptions(std::span<const std::string> argv) {
  ParsedOptions parsed;
  FlagSet flags(argv.empty() ? std::string() : argv[0]);
  Bind(flags, parsed.options);
  const FlagParse parse = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  if (auto exit = flags.Report(parse)) {
    parsed.exit_status = exit->status;
    parsed.output = std::move(exit->text);
  }
  return parsed;
}

Options ParseOptions(std::span<const std::string> argv) {
  ParsedOptions parsed = TryParseOptions(argv);
  if (parsed.exit_status) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    FlushLogAndExit(*parsed.exit_status);
  }
  return std::move(parsed.options);
}

}  // namespace brontel::cmd
