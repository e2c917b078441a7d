#pragma once

// The broker's command-line options: one field per option, named after the
// option, holding its default until the command line is parsed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brontel::cmd {

struct Options {
  std::string l = ":1883";            // address of the MQTT TCP listener
  std::string hl = ":8081";           // address of the HTTP server
  std::string cl = ":1883";           // UDP address of the CoAP publish server
  std::string ha = "localhost:5683";  // CoapAddress: the extension service (as 2)
  std::string ht;                     // CoapToken: token for the extension service
  std::string syst;                   // SysToken: token of the statistics endpoint
  std::int64_t sysl = 5;              // SysLimit
  std::int64_t ot = 0;                // InoutStoresTtl, seconds
  std::int64_t st = 0;                // SubscriptionStoreTtl, seconds
  std::int64_t it = 0;                // IdsStoreTtl, seconds
  std::int64_t wt = 0;                // WillStoreTtl, seconds
  std::int64_t rt = 0;                // RetainedStoreTtl, seconds
  std::int64_t max = 2;               // task threads = max x processor count
  std::int64_t pf = 25;               // PubFlush, milliseconds
  std::int64_t t = 60;                // Atimeout, seconds
  std::int64_t pl = 0;                // PingLimitTimeup, seconds
  std::int64_t psl = 0;               // PubLimitTimeup, milliseconds
  std::int64_t dt = 0;                // DenyStoreTtl, seconds
  std::int64_t nt = 2;                // NullStoreTtl, seconds
  std::int64_t as = 0;                // AuthStd: 0 none, 1 JWT, 2 extension service
  std::string jsk;                    // JwtSecretKey (read only when as is 1)
  std::int64_t mc = 0;                // MaxClient; 0 = no limit
  std::int64_t mpl = 0;               // MaxPackLen; 0 gives 268,435,455
  std::string mbs;                    // cluster members to join, separated by ","
  std::string crk;                    // cluster discovery key
  std::string nid;                    // this node's name in the cluster
  std::int64_t crp = 7946;            // UDP port of cluster discovery
  std::int64_t csp = 7947;            // ListenAt: UDP port of cluster sync
  std::string csk;                    // SyncToken: cluster sync token
  std::int64_t ol = 10;               // OfflineLimit, seconds (its help text says 30)
  std::string ps;                     // packet store: "mongodb://...", "redis://..." or the
                                      // key-value store for anything else
};

// What reading the command line came to.
struct ParsedOptions {
  Options options;
  // Set when the process must end here: 0 for -h or -help, 2 for a bad
  // command line. `output` is then what it prints on standard error.
  std::optional<int> exit_status;
  std::string output;
};

// Reads the options from `argv` (argv[0] is the program path, shown in the
// usage text). Prints nothing and never exits.
[[nodiscard]] ParsedOptions TryParseOptions(std::span<const std::string> argv);

// Reads the options from `argv`. For -h or -help prints the usage text to
// standard error and ends the process with status 0; for an undefined option
// or a malformed or missing value prints the reason and the usage text and
// ends it with status 2.
Options ParseOptions(std::span<const std::string> argv);

// The message of `-as 1` without `-jsk`.
inline constexpr std::string_view kJwtKeyMissing =
    "当-as参数为1时即为启用jwt功能，同时必须设置(-jsk参数)jwt密钥";

// Checks the values of parsed options against what each means: listener
// addresses of the form host:port with a port of 0 to 65535, times that are
// not negative (and above 0 where a zero time would leave the broker
// unusable), a known -as mode with the key it needs, and counts in range.
// Returns one line per refused option, in the order of the options' names,
// empty when every value is usable. Prints nothing and never exits.
[[nodiscard]] std::vector<std::string> TryValidateOptions(const Options& o);

// Runs TryValidateOptions; when it refuses anything, prints its lines on
// standard error and ends the process with status 2.
void ValidateOptions(const Options& o);

}  // namespace brontel::cmd
