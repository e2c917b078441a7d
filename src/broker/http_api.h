#pragma once

// The broker's HTTP endpoints: POST "/pub" publishes one message, GET "/sys"
// reports the statistics counters and GET "/brokers" the cluster members.
// Handler() builds the whole chain the HTTP server runs: the global rate
// limiter, the CORS layer and the router with the three routes.
//
// The endpoints reach the rest of the broker only through HttpApiDeps, so
// they do not depend on how the engine lays out its fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/backend.h"
#include "limit/limit.h"
#include "router/http.h"
#include "router/router.h"

namespace brontel::broker {

class ExtensionService;

// The nine counters "/sys" reports, read atomically one by one (they need
// not form a consistent snapshot).
struct SysCounters {
  std::int64_t CurrentClient = 0;
  std::int64_t TotalMaxClient = 0;
  std::int64_t CurrentSub = 0;
  std::int64_t TotalMaxSub = 0;
  std::int64_t TotalSend = 0;
  std::int64_t TotalReceived = 0;
  std::int64_t MessageSend = 0;
  std::int64_t MessageReceived = 0;
  std::int64_t MessageRetained = 0;
};

// What the endpoints need of the broker.
struct HttpApiDeps {
  int auth_mode = 0;                // AuthStd: 0 none, 1 JWT, 2 extension service
  std::string jwt_key;              // JwtSecretKey (mode 1)
  ExtensionService* ext = nullptr;  // mode 2; nullptr: every mode-2 login fails
  // Routes a message like PublishMono of the backend.
  std::function<Status(MessagePtr)> publish_mono;
  std::function<SysCounters()> counters;
  // The metadata (JSON "Meta" record) of each live cluster member, in the
  // membership's order; unset or empty while the cluster does not exist.
  std::function<std::vector<std::string>()> member_metas;
  // True once the engine began closing.
  std::function<bool()> closing;
  std::string sys_token;    // SysToken; empty refuses every "/sys" and "/brokers" call
  int sys_limit = 5;        // SysLimit: seconds between two served calls of each endpoint
  int max_auth_waits = 16;  // mode-2 "/pub" logins that may wait on the service at once
  // Clocks; unset: steady_clock::now and system_clock::now. The monotonic
  // one spaces the "/sys" and "/brokers" calls; the wall clock checks JWT
  // time claims and stamps "/brokers".
  std::function<std::chrono::steady_clock::time_point()> mono_clock;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// The three endpoints. Thread-safe: every handler may run on many threads at
// once. Built once at start-up; the call spacing starts at construction, so
// the first "/sys" and "/brokers" calls are refused until sys_limit seconds
// later.
class HttpApi {
 public:
  explicit HttpApi(HttpApiDeps deps);
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // POST "/pub": authenticates by auth_mode, publishes the body on the query's
  // "topic" with its "qos" and "retain". 200 {"ok":true}; 204 for an empty
  // body; 400 for a bad query, a refused message or a closing engine; 401
  // with "WWW-Authenticate" for a failed login; 503 when too many mode-2
  // logins wait on the extension service. May block on the service.
  void PubMsg(router::Request& r, router::Response& w);
  // GET "/brokers": the members' metadata as a JSON array.
  void Borkers(router::Request& r, router::Response& w);
  // GET "/sys": the counters in the fixed body layout.
  void Sys(router::Request& r, router::Response& w);

  // The chain for the HTTP server: rate limiter, CORS, router. Valid while
  // this object lives.
  router::HandlerFunc Handler();

 private:
  bool tokenOK(router::Request& r) const;
  bool takeSlot(std::atomic<std::int64_t>& last);
  // The checks of the status endpoints, in order: the broker is not closing
  // (else 400), the token matches (401), the spacing since the last answer
  // of this endpoint has passed (429). False with the status set on a refusal.
  bool admitStatus(router::Request& r, router::Response& w, std::atomic<std::int64_t>& last);
  void unauthorized(router::Response& w) const;
  // Mode 2: asks the extension service; sets w on failure.
  bool extensionLogin(router::Request& r, router::Response& w, std::string_view client_id);
  bool closing() const;
  std::chrono::steady_clock::time_point monoNow() const;
  std::chrono::system_clock::time_point wallNow() const;

  HttpApiDeps d_;
  // Instants (monotonic nanoseconds) of the last served call; moved by
  // compare-and-swap so two simultaneous callers cannot both be served.
  std::atomic<std::int64_t> last_sys_;
  std::atomic<std::int64_t> last_broker_;
  std::atomic<int> auth_waits_{0};
  limit::TokenBucket bucket_;
  router::Router router_;
};

// Compares two tokens without an early exit on the first differing byte.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// A time as RFC 3339 text in local time with the fraction of the second
// (trailing zeros dropped): "2026-12-15T11:38:29.123+01:00", "…Z" in UTC.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace brontel::broker
