#include "cmd/options.h"

#include <cstdio>
#include <utility>

#include "base/flags.h"
#include "base/log.h"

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

}  // namespace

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
