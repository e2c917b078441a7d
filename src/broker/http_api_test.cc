/*
 * Drives HttpApi through its request handler with fake dependencies, and checks the status, body
 * and headers of each answer and what reaches the publish callback. The HttpApiTest fixture builds
 * those dependencies: a publish callback that records messages, a settable monotonic clock, a
 * closing flag and a FakeService that answers login requests from a small table of user names.
 * Each test builds its own HttpApi from deps() and sends requests through call(). It then drains
 * the recorded messages with takePublished(), so every case sees only its own publications. A last
 * test checks FormatRFC3339Nano on its own under changed time zones.
 */
#include "broker/http_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "broker/backend_hooks.h"
#include "packet/message.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An extension service that answers "/auth" from a table of user names and
// records every call. With `block` set, requests wait until released.
class FakeService : public ExtensionService {
 public:
  // Records the call, counts itself as waiting and wakes WaitForWaiting before it may block. The
  // answer depends only on the "username" field, so a request without one gets {"ok":false}.
  Result<nlohmann::json> Request(std::string_view path, const nlohmann::json& fields) override {
    std::unique_lock lock(mu_);
    requests.push_back({std::string(path), fields});
    ++waiting;
    cv_.notify_all();
    // While block is true the request sleeps here with mu_ released. Other requests can then enter
    // and raise waiting too, and Release wakes them all at once.
    cv_.wait(lock, [&] { return !block; });
    --waiting;
    const std::string user = fields.value("username", "");
    // "down" returns an error rather than an answer, and "stringly" returns "ok" as the text
    // "true" rather than a boolean. The login table uses both to show that only a boolean true
    // lets a login through.
    if (user == "down") {
      return Fail(ErrNoExtensionService);
    }
    if (user == "good") {
      return nlohmann::json{{"ok", true}};
    }
    if (user == "stringly") {
      return nlohmann::json{{"ok", "true"}};
    }
    return nlohmann::json{{"ok", false}};
  }
  // Notices are only recorded: they never block and never change waiting.
  void Notify(std::string_view path, const nlohmann::json& fields) override {
    std::scoped_lock lock(mu_);
    notices.push_back({std::string(path), fields});
  }

  // Fails the test if fewer than n requests are blocked within five seconds. As an ASSERT inside a
  // void helper, it returns only from this helper, so the caller carries on after a failure.
  void WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return waiting >= n; }));
  }
  void Release() {
    std::scoped_lock lock(mu_);
    block = false;
    cv_.notify_all();
  }

  // Public, so tests can lock mu_ themselves while reading requests and notices, as the login
  // tests do.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> requests;  // guarded by mu_
  std::vector<std::pair<std::string, nlohmann::json>> notices;   // guarded by mu_
  // Set under mu_ by a test before sending requests that must stay in flight; read in Request's
  // wait predicate.
  bool block = false;                                            // guarded by mu_
  // Number of Request calls that are between their increment and their decrement, which
  // WaitForWaiting polls.
  int waiting = 0;                                               // guarded by mu_
};

// The lambdas built in deps() capture this, so an HttpApi built from them must not outlive the
// fixture.
class HttpApiTest : public testing::Test {
 protected:
  // auth_mode and jwt_key are left unset here, and the login tests set them. The /sys and /brokers
  // spacing of 5 shows up in the tests as five seconds of the fake clock.
  HttpApiDeps deps() {
    HttpApiDeps d;
    d.ext = &service_;
    d.publish_mono = [this](MessagePtr m) -> Status {
      std::scoped_lock lock(mu_);
      // A '+' in the topic fails here even if HttpApi passed it on. A '#' passes this callback, so
      // the 400 for "t/%23" comes from HttpApi itself.
      if (m->Topic.find('+') != std::string::npos) {
        return Fail(Error("invalid topic"));
      }
      published_.push_back(*m);
      return {};
    };
    // The nine values, in order, fill the /sys body checked in SysBodyTokenAndSpacing. They are
    // connections count and max, subscriptions count and max, bytes sent and received, then
    // messages sent, received and retained.
    d.counters = [] { return SysCounters{1, 2, 3, 4, 5, 6, 7, 8, 9}; };
    // Read on every call, so setting closing_ after the HttpApi is built takes effect at once.
    d.closing = [this] { return closing_.load(); };
    d.sys_token = "tok";
    d.sys_limit = 5;
    // Reads now_ as nanoseconds, so advance() moves time for every handler at once.
    d.mono_clock = [this] { return Clock::time_point(std::chrono::nanoseconds(now_.load())); };
    d.wall_clock = [] { return std::chrono::system_clock::now(); };
    return d;
  }

  // Runs one request synchronously through Handler() and returns the filled response. raw_query
  // goes in undecoded, so the handler does all query parsing.
  router::Response call(HttpApi& api, std::string method, std::string path, std::string query,
                        std::string body = "", std::string auth = "") {
    router::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.body = std::move(body);
    // The extension login test expects this value back in the "remote" field sent to the service.
    r.remote_addr = "127.0.0.1:5555";
    // Only a non-empty auth adds the header, so "" stands for a request with no Authorization at
    // all.
    if (!auth.empty()) {
      r.header.Set("Authorization", auth);
    }
    router::Response w;
    api.Handler()(r, w);
    return w;
  }

  // Swaps the recorded messages out under mu_ and leaves the list empty for the next case.
  std::vector<packet::Message> takePublished() {
    std::scoped_lock lock(mu_);
    return std::exchange(published_, {});
  }

  // now_ is atomic, so threads reading mono_clock see each step whole.
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  FakeService service_;
  std::atomic<bool> closing_{false};
  // The fake monotonic clock starts at 1000 seconds, given in nanoseconds.
  std::atomic<std::int64_t> now_{1000000000000};
  std::mutex mu_;
  std::vector<packet::Message> published_;  // guarded by mu_
};

// Builds an expected message. qos is cast straight to packet::QOS, and the tests pass only 0 to 2.
packet::Message msg(std::string topic, std::string payload, int qos, bool retain) {
  packet::Message m;
  m.Topic = std::move(topic);
  m.Payload = Bytes(std::move(payload));
  m.QOS = static_cast<packet::QOS>(qos);
  m.Retain = retain;
  return m;
}

// Each case posts its query and body to /pub. ";" also splits pairs and %2F decodes to '/'.
// "topic=a+b&topic=second" decodes '+' to a space and keeps the first topic. "qos=%2B2" decodes to
// "+2" and is read as 2, while a raw "qos=+2" becomes " 2" and is refused. An empty qos or retain
// falls back to 0 or false.
TEST_F(HttpApiTest, PubQueryTable) {
  HttpApi api(deps());
  // A case without a published message expects nothing recorded. "qos=bad%zz&qos=1" publishes at
  // QoS 1, so the pair with a malformed escape does not decide qos and the later pair does. An
  // empty body answers 204 even with qos=x, so the body is judged before qos.
  const struct {
    std::string query, body;
    int status;
    std::optional<packet::Message> published;
  } cases[] = {
      {"topic=a/b&qos=1&retain=true", "hello", 200, msg("a/b", "hello", 1, true)},
      {"topic=a/b", "hello", 200, msg("a/b", "hello", 0, false)},
      {"topic=a%2Fb;qos=2", "x", 200, msg("a/b", "x", 2, false)},
      {"topic=a+b&topic=second", "x", 200, msg("a b", "x", 0, false)},
      {"topic=t&qos=%31", "x", 200, msg("t", "x", 1, false)},
      {"topic=t&qos=%2B2", "x", 200, msg("t", "x", 2, false)},
      {"topic=t&qos=+2", "x", 400, std::nullopt},
      {"topic=t&qos=", "x", 200, msg("t", "x", 0, false)},
      {"topic=t&qos=bad%zz&qos=1", "x", 200, msg("t", "x", 1, false)},
      {"topic=t&retain=", "x", 200, msg("t", "x", 0, false)},
      {"topic=t", std::string("\x00\xff\x01", 3), 200,
       msg("t", std::string("\x00\xff\x01", 3), 0, false)},
      {"topic=t&qos=3", "x", 400, std::nullopt},
      {"topic=t&qos=-1", "x", 400, std::nullopt},
      {"topic=t&qos=x", "x", 400, std::nullopt},
      {"topic=t&qos=1.0", "x", 400, std::nullopt},
      {"topic=t&retain=yes", "x", 400, std::nullopt},
      {"topic=t/%2B", "x", 400, std::nullopt},
      {"topic=t/%23", "x", 400, std::nullopt},
      {"topic=t/%00", "x", 400, std::nullopt},
      {"topic=", "x", 400, std::nullopt},
      {"qos=1", "x", 400, std::nullopt},
      {"", "x", 400, std::nullopt},
      {"topic=t&qos=x", "", 204, std::nullopt},
      {"topic=t", "", 204, std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the query of the case that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const router::Response w = call(api, "POST", "/pub", c.query, c.body);
    EXPECT_EQ(w.status, c.status);
    // Only a 200 carries the {"ok":true} body; 400 and 204 answers are empty.
    EXPECT_EQ(w.body, c.status == 200 ? R"({"ok":true})" : "");
    // With no auth mode set, no answer asks the client for credentials.
    EXPECT_FALSE(w.header.Has("WWW-Authenticate"));
    // Drained after every case, even a failing one, so nothing carries over into the next.
    const auto got = takePublished();
    if (c.published) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.published);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The accepted spellings are exactly 1, t, T, TRUE, true and True, and their false counterparts.
// Any other mix of case such as "tRUE", and words such as "yes" or "on", get 400.
TEST_F(HttpApiTest, RetainSpellings) {
  HttpApi api(deps());
  const struct {
    std::string value;
    bool retain;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(call(api, "POST", "/pub", "topic=r&retain=" + c.value, "p").status, 200);
    const auto got = takePublished();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Retain, c.retain);
  }
  // A refused value must publish nothing. That is checked once after the loop, since every
  // recorded message stays until drained.
  for (std::string bad : {"tRUE", "yes", "2", "on"}) {
    EXPECT_EQ(call(api, "POST", "/pub", "topic=r&retain=" + bad, "p").status, 400) << bad;
  }
  EXPECT_TRUE(takePublished().empty());
}

TEST_F(HttpApiTest, ClosingAnswers400Everywhere) {
  HttpApi api(deps());
  closing_ = true;
  // Ten seconds puts /sys and /brokers past their spacing, so their 400s come from the closing
  // flag and not from the spacing rule.
  advance(10s);
  EXPECT_EQ(call(api, "POST", "/pub", "topic=t", "x").status, 400);
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 400);
  EXPECT_EQ(call(api, "GET", "/brokers", "token=tok").status, 400);
  EXPECT_TRUE(takePublished().empty());
}

// auth_mode 1 checks the Authorization header as a JWT under jwt_key. The same token after
// "Bearer" is refused, so only a Basic header carries it.
TEST_F(HttpApiTest, JwtLoginTable) {
  HttpApiDeps d = deps();
  d.auth_mode = 1;
  d.jwt_key = "secret";
  HttpApi api(std::move(d));
  // HS256 over {"sub":"x"} with the key "secret".
  const std::string good =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
      "TKECX_pF_bzlcgrzGibhwL3tklDD4LdEEzXVQCw00qY";
  // The same claims signed with the key "other".
  const std::string other =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
      "L1qu9a7gKUuf-Zbs6yO-C8_ck5sE9aeFu2tyFhsi7G0";
  // The doubled prefix case passes, so repeated "Basic " prefixes are all stripped before the
  // token is checked. A bare "Basic" with nothing after it is refused.
  const struct {
    std::string name, auth;
    int status;
  } cases[] = {
      {"valid", "Basic " + good, 200},
      {"every Basic removed", "Basic Basic " + good, 200},
      {"no header", "", 401},
      {"bearer", "Bearer " + good, 401},
      {"too short", "Basic", 401},
      {"other key", "Basic " + other, 401},
      {"not a token", "Basic abc", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const router::Response w = call(api, "POST", "/pub", "topic=j", "x", c.auth);
    EXPECT_EQ(w.status, c.status);
    // A refused login publishes nothing, and an accepted one publishes exactly once.
    EXPECT_EQ(takePublished().size(), c.status == 200 ? 1u : 0u);
    // Every 401 here names the Basic realm and has an empty body, unlike the 401s of /sys, which
    // carry no WWW-Authenticate header.
    if (c.status == 401) {
      EXPECT_EQ(w.header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_EQ(w.body, "");
    }
  }
}

// auth_mode 2 sends the name and password from the Basic header to the service's "/auth", and the
// "asked" column says whether that request was made. "service down" and "ok as text" reach the
// service but still end in 401. Malformed credentials, a missing or Bearer header and an empty
// clientid never reach it.
TEST_F(HttpApiTest, ExtensionServiceLoginTable) {
  HttpApiDeps d = deps();
  d.auth_mode = 2;
  HttpApi api(std::move(d));
  const struct {
    std::string name, query, auth;
    int status;
    bool asked;
  } cases[] = {
      // base64("good:pw:x") splits at the first colon.
      {"accepted", "topic=e&clientid=c1", "Basic Z29vZDpwdzp4", 200, true},
      {"refused", "topic=e&clientid=c1", "Basic YmFkOnB3", 401, true},
      {"ok as text", "topic=e&clientid=c1", "Basic c3RyaW5nbHk6cHc=", 401, true},
      {"service down", "topic=e&clientid=c1", "Basic ZG93bjpwdw==", 401, true},
      {"no colon", "topic=e&clientid=c1", "Basic Z29vZHB3", 401, false},
      {"bad base64", "topic=e&clientid=c1", "Basic Z29vZDpwdzp4=", 401, false},
      {"no padding", "topic=e&clientid=c1", "Basic ZG93bjpwdw", 401, false},
      {"no header", "topic=e&clientid=c1", "", 401, false},
      {"bearer", "topic=e&clientid=c1", "Bearer Z29vZDpwdzp4", 401, false},
      {"empty client id", "topic=e", "Basic Z29vZDpwdzp4", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is read under mu_, which guards requests, and compared after the call to see
    // whether this case asked the service.
    std::size_t asked_before = 0;
    {
      std::scoped_lock lock(service_.mu_);
      asked_before = service_.requests.size();
    }
    const router::Response w = call(api, "POST", "/pub", c.query, "x", c.auth);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(takePublished().size(), c.status == 200 ? 1u : 0u);
    if (c.status == 401) {
      EXPECT_EQ(w.header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    }
    std::scoped_lock lock(service_.mu_);
    // An asked case adds exactly one request; the others add none.
    EXPECT_EQ(service_.requests.size() - asked_before, c.asked ? 1u : 0u);
  }
  // requests[0] comes from the first case. The password keeps everything after the first colon,
  // "ok" is sent as true, and the client id comes from the clientid query parameter.
  std::scoped_lock lock(service_.mu_);
  EXPECT_EQ(service_.requests[0].first, "/auth");
  EXPECT_EQ(service_.requests[0].second, (nlohmann::json{{"cid", "c1"},
                                                         {"username", "good"},
                                                         {"password", "pw:x"},
                                                         {"remote", "127.0.0.1:5555"},
                                                         {"ok", true}}));
  // Only the empty client id case leaves a notice. It tells the service of the refusal with "ok"
  // false and an error text instead of asking it.
  ASSERT_EQ(service_.notices.size(), 1u);
  EXPECT_EQ(service_.notices[0].first, "/auth");
  EXPECT_EQ(service_.notices[0].second, (nlohmann::json{{"cid", ""},
                                                        {"username", "good"},
                                                        {"password", "pw:x"},
                                                        {"remote", "127.0.0.1:5555"},
                                                        {"ok", false},
                                                        {"err", "clientId null"}}));
}

// max_auth_waits 2 caps logins waiting on the extension service at two. A third login while both
// are blocked gets 503 and never reaches the service.
TEST_F(HttpApiTest, WaitingExtensionLoginsAreCapped) {
  HttpApiDeps d = deps();
  d.auth_mode = 2;
  d.max_auth_waits = 2;
  HttpApi api(std::move(d));
  {
    std::scoped_lock lock(service_.mu_);
    service_.block = true;
  }
  // The jthreads join when cleared or destroyed, so each blocked call has finished before ok is
  // read.
  std::vector<std::jthread> waiting;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&] {
      if (call(api, "POST", "/pub", "topic=w&clientid=c", "x", "Basic Z29vZDpwdzp4").status ==
          200) {
        ok.fetch_add(1);
      }
    });
  }
  // Waits until both blockers are inside FakeService::Request, so the third call meets the cap
  // rather than racing them.
  service_.WaitForWaiting(2);
  const router::Response w =
      call(api, "POST", "/pub", "topic=w&clientid=c", "x", "Basic Z29vZDpwdzp4");
  EXPECT_EQ(w.status, 503);
  {
    std::scoped_lock lock(service_.mu_);
    // Still two, because the login that got 503 never called the service.
    EXPECT_EQ(service_.requests.size(), 2u);
  }
  service_.Release();
  // Clearing joins both threads, whose requests were answered once Release let them go.
  waiting.clear();
  EXPECT_EQ(ok.load(), 2);
  // The cap counts only logins in flight, so once the blockers finish a new login passes again.
  EXPECT_EQ(call(api, "POST", "/pub", "topic=w&clientid=c", "x", "Basic Z29vZDpwdzp4").status, 200);
}

// The first call right after construction and one 4999 ms later both get 429, so five full seconds
// must pass from construction. Wrong tokens answer 401 without moving that instant. Each success
// starts a new five-second span, for /sys alone.
TEST_F(HttpApiTest, SysBodyTokenAndSpacing) {
  HttpApi api(deps());
  const std::string body =
      "{\"connections\":{\"count\": 1, \"max\": 2},\n    \"subscriptions\":{\"count\": 3, "
      "\"max\": 4}, \"bytes\":{\"sent\": 5, \"received\": 6}, \n    \"messages\":{\"sent\": 7, "
      "\"received\": 8,\"retained\":9}}";
  // Right after start-up: too early.
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 429);
  // 4999 ms is still short, and one more millisecond reaches exactly five seconds, which is
  // enough.
  advance(4999ms);
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 429);
  advance(1ms);
  // Wrong tokens never pass and do not move the instant.
  for (std::string q : {"token=bad", "token=", "", "token=tokx", "token=to", "x=tok"}) {
    const router::Response w = call(api, "GET", "/sys", q);
    EXPECT_EQ(w.status, 401) << q;
    EXPECT_FALSE(w.header.Has("WWW-Authenticate"));
  }
  // A right token followed by a wrong one still passes.
  router::Response w = call(api, "GET", "/sys", "token=tok&token=bad");
  EXPECT_EQ(w.status, 200);
  // The body is compared as text, with the exact spaces and line breaks shown.
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 429);
  // "/brokers" keeps its own instant.
  EXPECT_EQ(call(api, "GET", "/brokers", "token=tok").status, 200);
  // Four seconds after the last success is refused, and five seconds after it passes: the span
  // restarts at each served call.
  advance(4s);
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 429);
  advance(1s);
  EXPECT_EQ(call(api, "GET", "/sys", "token=tok").status, 200);
}

// An empty configured token matches nothing, not even an empty or missing token in the query, for
// both /sys and /brokers. Sixty seconds are advanced first, so the spacing cannot cause the
// refusals.
TEST_F(HttpApiTest, EmptyConfiguredTokenRefusesEveryCall) {
  HttpApiDeps d = deps();
  d.sys_token = "";
  HttpApi api(std::move(d));
  advance(60s);
  for (std::string q : {"", "token=", "token=x"}) {
    EXPECT_EQ(call(api, "GET", "/sys", q).status, 401) << q;
    EXPECT_EQ(call(api, "GET", "/brokers", q).status, 401) << q;
  }
}

// Twenty threads ask /sys at once after the spacing has passed. Exactly one is served and the
// other nineteen get 429. A status other than 200 or 429 adds to neither tally, so the totals
// would then fall short.
TEST_F(HttpApiTest, SimultaneousCallersGetOneAnswer) {
  HttpApi api(deps());
  advance(5s);
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  {
    // The vector lives in this block, so its jthreads all join before the tallies are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 20; ++i) {
      callers.emplace_back([&] {
        const int s = call(api, "GET", "/sys", "token=tok").status;
        (s == 200 ? served : refused).fetch_add(s == 200 || s == 429 ? 1 : 0);
      });
    }
  }
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(refused.load(), 19);
}

// Each member string is decoded on its own, and "not json" and the one whose name is not a string
// are left out. A member with only a name gets empty strings, port 0 and a zero uptime. Unknown
// keys are dropped, and "datetime" is replaced with the wall clock's formatted time.
TEST_F(HttpApiTest, BrokersListsDecodableMembers) {
  HttpApiDeps d = deps();
  d.member_metas = [] {
    return std::vector<std::string>{
        R"({"name":"n1","addr":"10.0.0.1","port":7946,"public_addr":"1.2.3.4","version":"7.3.3.6","uptime":"2026-12-15T10:00:00.5Z","datetime":"old","extra":1})",
        "not json",
        R"({"name":5})",
        R"({"name":"n2"})",
    };
  };
  // A fixed wall clock makes the expected datetime reproducible.
  d.wall_clock = [] { return std::chrono::system_clock::time_point(1781000000123456789ns); };
  HttpApi api(std::move(d));
  advance(5s);
  const router::Response w = call(api, "GET", "/brokers", "token=tok");
  ASSERT_EQ(w.status, 200);
  const std::string now =
      FormatRFC3339Nano(std::chrono::system_clock::time_point(1781000000123456789ns));
  // Keys come out in the order shown, addr first, and the body is compared as text.
  EXPECT_EQ(
      w.body,
      R"([{"addr":"10.0.0.1","name":"n1","port":7946,"public_addr":"1.2.3.4","version":"7.3.3.6","uptime":"2026-12-15T10:00:00.5Z","datetime":")" +
          now +
          R"("},{"addr":"","name":"n2","port":0,"public_addr":"","version":"","uptime":"0001-01-01T00:00:00Z","datetime":")" +
          now + R"("}])");
}

// With member_metas left unset, /brokers answers an empty array rather than an error.
TEST_F(HttpApiTest, BrokersWithoutClusterIsEmptyArray) {
  HttpApi api(deps());
  advance(5s);
  const router::Response w = call(api, "GET", "/brokers", "token=tok");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]");
}

// Sets TZ and calls tzset so the local offset is fixed. Under UTC the suffix is Z. The fraction
// loses trailing zeros and disappears for whole seconds.
TEST(FormatRFC3339Nano, TrimsFractionAndNamesOffset) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::system_clock::time_point(1781000000123450000ns)),
            "2026-06-09T10:13:20.12345Z");
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::system_clock::time_point(1781000000s)),
            "2026-06-09T10:13:20Z");
  // The same whole-second instant, shown in a zone five and a half hours ahead, ends in +05:30.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::system_clock::time_point(1781000000s)),
            "2026-06-09T15:43:20+05:30");
  // Unsets TZ and reloads it, so later tests do not run under the zone set above.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brontel::broker
