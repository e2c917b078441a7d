/*
 * Implements the HTTP endpoints and their helpers. The constructor registers the three routes, and
 * Handler wraps the router in CORS and the token-bucket limiter. PubMsg authenticates by auth_mode
 * (mode 2 through extensionLogin, which caps how many logins wait on the service), checks the
 * query and hands the message to publish_mono. Sys and Borkers first pass admitStatus, which
 * checks closing, the token and a per-endpoint spacing kept in last_sys_ and last_broker_. The
 * clocks come from HttpApiDeps when set.
 */
#include "broker/http_api.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/executor.h"
#include "base/log.h"
#include "broker/backend_hooks.h"
#include "broker/jwt.h"
#include "cors/cors.h"
#include "packet/message.h"

namespace brontel::broker {
namespace {

constexpr std::string_view kOK = R"({"ok":true})";

// Nanoseconds since the steady clock's epoch; only differences between such values mean anything.
std::int64_t nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A base-10 integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a leading '-' but not '+', so one '+' is dropped first. "+-5" and a
  // lone "+" keep their '+' and fail.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') {
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow gives result_out_of_range and so nullopt. The end check rejects trailing text such as
  // "1x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these six spellings each are recognised; "yes" or "TRue" give nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return std::nullopt;
}

// Decodes one member's metadata; nullopt when it is not a Meta record.
std::optional<nlohmann::ordered_json> decodeMeta(std::string_view raw) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object.
  const nlohmann::json in = nlohmann::json::parse(raw, nullptr, false);
  if (!in.is_object()) {
    return std::nullopt;
  }
  // ordered_json keeps insertion order, so each record comes out as addr, name, port, public_addr,
  // version, uptime, datetime. An absent or null member gets its default, and a member of the
  // wrong type rejects the whole record.
  nlohmann::ordered_json out;
  for (const char* key : {"addr", "name"}) {
    out[key] = "";
    if (auto it = in.find(key); it != in.end() && !it->is_null()) {
      if (!it->is_string()) {
        return std::nullopt;
      }
      out[key] = *it;
    }
  }
  out["port"] = 0;
  if (auto it = in.find("port"); it != in.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return std::nullopt;
    }
    out["port"] = *it;
  }
  for (const char* key : {"public_addr", "version"}) {
    out[key] = "";
    if (auto it = in.find(key); it != in.end() && !it->is_null()) {
      if (!it->is_string()) {
        return std::nullopt;
      }
      out[key] = *it;
    }
  }
  out["uptime"] = "0001-01-01T00:00:00Z";
  if (auto it = in.find("uptime"); it != in.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::nullopt;
    }
    out["uptime"] = *it;
  }
  // Left empty here; Borkers sets it to the time of the response.
  out["datetime"] = "";
  return out;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // The OR of every byte XOR is zero only when all bytes match, and the loop always runs the full
  // length. Only the length check above exits early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before the epoch the remainder is negative. For -1.5 s this
  // gives secs -1 and frac -500000000, corrected to secs -2 and frac 500000000.
  time_t secs = static_cast<time_t>(ns_total / 1000000000);
  long long frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    // Trims trailing zeros, so 120000000 becomes "12". The loop stops because a nonzero frac has a
    // nonzero digit.
    while (f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  // tm_gmtoff is the offset in seconds east of UTC that localtime_r filled in. For example, -5400
  // gives "-01:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

HttpApi::HttpApi(HttpApiDeps deps)
    : d_(std::move(deps)),
      last_sys_(nanos(monoNow())),
      last_broker_(nanos(monoNow())),
      bucket_(limit::kRate, limit::kBurst, limit::TokenBucket::Clock::now()) {
  // Adapts a member handler to the router's three-argument signature and ignores the route
  // parameters.
  auto route = [this](void (HttpApi::*fn)(router::Request&, router::Response&)) {
    return [this, fn](router::Request& r, router::Response& w, const router::Params&) {
      (this->*fn)(r, w);
    };
  };
  // Fixed routes that cannot conflict; a failure here is a programming error.
  for (const Status& st : {router_.POST("/pub", route(&HttpApi::PubMsg)),
                           router_.GET("/brokers", route(&HttpApi::Borkers)),
                           router_.GET("/sys", route(&HttpApi::Sys))}) {
    if (!st) {
      Fatal(st.error());
    }
  }
}

router::HandlerFunc HttpApi::Handler() {
  // The limiter is outermost, so a refused request costs no CORS or routing work.
  return limit::Limit(
      cors::CORS([this](router::Request& r, router::Response& w) { router_.ServeHTTP(r, w); }),
      bucket_);
}

bool HttpApi::closing() const { return d_.closing && d_.closing(); }

std::chrono::steady_clock::time_point HttpApi::monoNow() const {
  return d_.mono_clock ? d_.mono_clock() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point HttpApi::wallNow() const {
  return d_.wall_clock ? d_.wall_clock() : std::chrono::system_clock::now();
}

void HttpApi::unauthorized(router::Response& w) const {
  w.header.Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
  w.status = 401;
}

bool HttpApi::extensionLogin(router::Request& r, router::Response& w, std::string_view client_id) {
  const std::string_view auth = r.header.Get("Authorization");
  if (auth.size() <= 5 || !auth.starts_with("Basic ")) {
    unauthorized(w);
    return false;
  }
  const std::optional<std::string> creds = Base64Decode(auth.substr(6));
  // A failed decode and a missing colon both leave npos. Only the first colon splits, so a
  // password may contain colons.
  const std::size_t colon = creds ? creds->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    unauthorized(w);
    return false;
  }
  const std::string username = creds->substr(0, colon);
  const std::string password = creds->substr(colon + 1);
  // An empty client id is always refused; when a service exists, it still gets a notice of the
  // failed login.
  if (client_id.empty()) {
    if (d_.ext != nullptr) {
      d_.ext->Notify("/auth", {{"cid", ""},
                               {"username", username},
                               {"password", password},
                               {"remote", r.remote_addr},
                               {"ok", false},
                               {"err", "clientId null"}});
    }
    unauthorized(w);
    return false;
  }
  if (d_.ext == nullptr) {
    unauthorized(w);
    return false;
  }
  // Logins share the service connection with MQTT logins: only a few may
  // wait on it at once, the rest are turned away without asking.
  if (auth_waits_.fetch_add(1) >= d_.max_auth_waits) {
    auth_waits_.fetch_sub(1);
    w.status = 503;
    return false;
  }
  Result<nlohmann::json> answer;
  {
    BlockingSection blocking;
    answer = d_.ext->Request("/auth", {{"cid", std::string(client_id)},
                                       {"username", username},
                                       {"password", password},
                                       {"remote", r.remote_addr},
                                       {"ok", true}});
  }
  auth_waits_.fetch_sub(1);
  // Request is virtual, and an ExtensionService other than the CoAP one need not return an object,
  // so the type is checked here.
  if (!answer || !answer->is_object()) {
    unauthorized(w);
    return false;
  }
  const auto ok = answer->find("ok");
  // Only a boolean true admits the login; "ok":1 or "ok":"true" refuse it.
  if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
    unauthorized(w);
    return false;
  }
  return true;
}

void HttpApi::PubMsg(router::Request& r, router::Response& w) {
  if (closing()) {
    w.status = 400;
    return;
  }
  const router::Query q(r.raw_query);
  switch (d_.auth_mode) {
    case 1: {
      const std::string_view auth = r.header.Get("Authorization");
      if (auth.size() <= 5 || !auth.starts_with("Basic ")) {
        unauthorized(w);
        return;
      }
      std::string token(auth);
      // Removes each occurrence of "Basic " from the header text; what remains is verified as the
      // token.
      for (std::size_t at = token.find("Basic "); at != std::string::npos;
           at = token.find("Basic ", at)) {
        token.erase(at, 6);
      }
      if (!VerifyHMACToken(token, d_.jwt_key, wallNow())) {
        unauthorized(w);
        return;
      }
      break;
    }
    case 2:
      if (!extensionLogin(r, w, q.Get("clientid"))) {
        return;
      }
      break;
    default:
      // Mode 0, or any other value, publishes without a login.
      break;
  }
  const std::string_view topic = q.Get("topic");
  // A wildcard or NUL is never part of a topic name; the routing would
  // deliver such a name to every matching subscriber as if it were one.
  if (topic.empty() || topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    w.status = 400;
    return;
  }
  // An empty body is answered 204 only after authentication and the topic check, and nothing is
  // published.
  if (r.body.empty()) {
    w.status = 204;
    return;
  }
  packet::Message m;
  m.Topic = std::string(topic);
  if (const std::string_view qos = q.Get("qos"); !qos.empty()) {
    const std::optional<std::int64_t> v = parseInt(qos);
    // An absent "qos" keeps the message default. "+1" is accepted as 1, while "3" or "-1" give
    // 400.
    if (!v || *v < 0 || *v > 2) {
      w.status = 400;
      return;
    }
    m.QOS = static_cast<packet::QOS>(*v);
  }
  if (const std::string_view retain = q.Get("retain"); !retain.empty()) {
    const std::optional<bool> v = parseBool(retain);
    if (!v) {
      w.status = 400;
      return;
    }
    m.Retain = *v;
  }
  // Moves the request body into the message, leaving r.body moved-from.
  m.Payload = Bytes(std::move(r.body));
  Status st;
  {
    // Publishing waits while the delivery queue is full.
    BlockingSection blocking;
    st = d_.publish_mono(std::make_shared<const packet::Message>(std::move(m)));
  }
  if (!st) {
    w.status = 400;
    return;
  }
  w.status = 200;
  w.body.assign(kOK);
}

bool HttpApi::tokenOK(router::Request& r) const {
  // Without a configured token nothing matches, not even an empty one.
  if (d_.sys_token.empty()) {
    return false;
  }
  const router::Query q(r.raw_query);
  return ConstantTimeEquals(q.Get("token"), d_.sys_token);
}

bool HttpApi::takeSlot(std::atomic<std::int64_t>& last) {
  const std::int64_t now = nanos(monoNow());
  // For example, sys_limit 5 gives a spacing of 5000000000 ns.
  const std::int64_t spacing = static_cast<std::int64_t>(d_.sys_limit) * 1000000000;
  std::int64_t prev = last.load();
  for (;;) {
    // last starts at construction time, so calls within the first sys_limit seconds are refused. A
    // failed compare_exchange_weak reloads prev. If another caller just moved it, this check then
    // refuses; a spurious failure simply retries.
    if (now - prev < spacing) {
      return false;
    }
    if (last.compare_exchange_weak(prev, now)) {
      return true;
    }
  }
}

bool HttpApi::admitStatus(router::Request& r, router::Response& w,
                          std::atomic<std::int64_t>& last) {
  if (closing()) {
    w.status = 400;
    return false;
  }
  if (!tokenOK(r)) {
    w.status = 401;
    return false;
  }
  if (!takeSlot(last)) {
    w.status = 429;
    return false;
  }
  return true;
}

void HttpApi::Borkers(router::Request& r, router::Response& w) {
  if (!admitStatus(r, w, last_broker_)) {
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (d_.member_metas) {
    // One timestamp is taken per response and shared by every member record.
    const std::string now = FormatRFC3339Nano(wallNow());
    for (const std::string& raw : d_.member_metas()) {
      std::optional<nlohmann::ordered_json> meta = decodeMeta(raw);
      if (!meta) {
        // A member whose metadata does not decode is skipped without any error.
        continue;
      }
      (*meta)["datetime"] = now;
      list.push_back(std::move(*meta));
    }
  }
  w.status = 200;
  w.body = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void HttpApi::Sys(router::Request& r, router::Response& w) {
  if (!admitStatus(r, w, last_sys_)) {
    return;
  }
  // Unset counters report zero for all nine fields.
  const SysCounters c = d_.counters ? d_.counters() : SysCounters{};
  w.status = 200;
  // Doubled braces are literal braces in fmt; the newlines and irregular spacing of the body are
  // produced exactly as written.
  w.body = fmt::format(
      "{{\"connections\":{{\"count\": {}, \"max\": {}}},\n    \"subscriptions\":{{\"count\": {}, "
      "\"max\": {}}}, \"bytes\":{{\"sent\": {}, \"received\": {}}}, \n    \"messages\":{{\"sent\": "
      "{}, \"received\": {},\"retained\":{}}}}}",
      c.CurrentClient, c.TotalMaxClient, c.CurrentSub, c.TotalMaxSub, c.TotalSend, c.TotalReceived,
      c.MessageSend, c.MessageReceived, c.MessageRetained);
}

}  // namespace brontel::broker
