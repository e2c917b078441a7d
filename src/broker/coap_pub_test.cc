#include "broker/coap_pub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace brontel::broker {
namespace {

using nlohmann::json;

// Signed with the key "secret", no time claims.
constexpr std::string_view kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0."
    "TKECX_pF_bzlcgrzGibhwL3tklDD4LdEEzXVQCw00qY";

// An extension service that records what it is sent and answers from a script.
class FakeService : public ExtensionService {
 public:
  // Records the path and fields under the lock, then returns whatever `reply` the test scripted;
  // the refusal table swaps `reply` per case to steer the login decision.
  Result<json> Request(std::string_view path, const json& fields) override {
    std::scoped_lock lock(mu_);
    requests.emplace_back(std::string(path), fields);
    return reply;
  }
  // Records without answering; the empty client identifier case expects its report here rather
  // than in `requests`.
  void Notify(std::string_view path, const json& fields) override {
    std::scoped_lock lock(mu_);
    notices.emplace_back(std::string(path), fields);
  }

  // Defaults to a plain allow, so a login passes until a case sets another reply.
  Result<json> reply = json{{"ok", true}};
  std::vector<std::pair<std::string, json>> requests;
  std::vector<std::pair<std::string, json>> notices;

 private:
  // Serializes appends to `requests` and `notices`.
  std::mutex mu_;
};

coap::Addr peerAddr() {
  coap::Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

class CoapPubTest : public testing::Test {
 protected:
  CoapPubTest() {
    // Copies the message into `published_` unless `publish_error_` is set, in which case the
    // handler sees that error and nothing is recorded.
    deps_.publish_mono = [this](MessagePtr m) -> Status {
      if (publish_error_) {
        return Fail(*publish_error_);
      }
      published_.push_back(*m);
      return {};
    };
    // Reads `closing_` on each call, so a test can flip it between requests.
    deps_.closing = [this] { return closing_; };
  }

  // Each string in `queries` becomes its own URIQuery option, which lets a case test that only the
  // first option is read; `auth` travels in a LocationQuery option. ID 0x4242 and token "tok" are
  // what Serve expects echoed.
  static coap::Message Req(std::vector<std::string> queries, std::string payload,
                           coap::COAPType type = coap::COAPType::Confirmable,
                           std::optional<std::string> auth = std::nullopt) {
    coap::Message m;
    m.Type = type;
    m.Code = coap::COAPCode::POST;
    m.MessageID = 0x4242;
    m.Token = "tok";
    m.SetPathString("pub");
    for (const std::string& q : queries) {
      m.AddOption(coap::URIQuery, q);
    }
    if (auth) {
      m.AddOption(coap::LocationQuery, *auth);
    }
    m.Payload = std::move(payload);
    return m;
  }

  // The answer's payload; checks the answer's form on the way.
  std::string Serve(const coap::Message& req) {
    auto ans = HandleCoapPub(deps_, peerAddr(), req);
    // A null answer is what non-confirmable requests produce.
    if (!ans) {
      return "<none>";
    }
    EXPECT_EQ(ans->Type, coap::COAPType::Acknowledgement);
    EXPECT_EQ(ans->MessageID, 0x4242);
    EXPECT_EQ(ans->Token, "tok");
    // Non-Content answers are reduced to their code so a test can compare status without a
    // payload.
    if (ans->Code != coap::COAPCode::Content) {
      return "code " + String(ans->Code);
    }
    const coap::OptionValue* cf = ans->Option(coap::ContentFormat);
    EXPECT_TRUE(cf != nullptr && std::get<coap::MediaType>(*cf) == coap::MediaType::AppJSON);
    return ans->Payload;
  }

  CoapPubDeps deps_;
  bool closing_ = false;
  std::optional<Error> publish_error_;
  std::vector<packet::Message> published_;
};

TEST_F(CoapPubTest, QueryRulesAndRefusals) {
  // When `published` is empty, the case must be refused with `want` as its error text and nothing
  // may be published.
  const struct {
    const char* name;
    std::vector<std::string> queries;
    std::string payload;
    std::string want;
    std::optional<packet::Message> published;
  } cases[] = {
      {"publishes with qos and retain",
       {"topic=a/b&qos=1&retain=true"},
       "x",
       R"({"ok":true})",
       packet::Message{"a/b", Bytes(std::string_view("x")), 1, true}},
      {"only the first query option counts",
       {"topic=a/b", "qos=1"},
       "x",
       R"({"ok":true})",
       packet::Message{"a/b", Bytes(std::string_view("x")), 0, false}},
      {"semicolons separate, escapes decode",
       {"topic=a%2Fc;qos=2;;retain=0"},
       "y",
       R"({"ok":true})",
       packet::Message{"a/c", Bytes(std::string_view("y")), 2, false}},
      {"first of repeated keys, empty qos ignored",
       {"topic=t&topic=u&qos=&retain"},
       "z",
       R"({"ok":true})",
       packet::Message{"t", Bytes(std::string_view("z")), 0, false}},
      {"no query", {}, "x", R"({"ok":false,"err":"uri query not found"})", std::nullopt},
      {"bad escape", {"topic=a&x=%zz"}, "x", R"({"ok":false,"err":"query error"})", std::nullopt},
      {"cut escape", {"topic=a%2"}, "x", R"({"ok":false,"err":"query error"})", std::nullopt},
      {"no topic", {"qos=1"}, "x", R"({"ok":false,"err":"topic not found"})", std::nullopt},
      {"topic tested before payload",
       {"qos=1"},
       "",
       R"({"ok":false,"err":"topic not found"})",
       std::nullopt},
      {"empty payload", {"topic=t"}, "", R"({"ok":false,"err":"content null"})", std::nullopt},
      {"qos x", {"topic=t&qos=x"}, "p", R"({"ok":false,"err":"qos parse err"})", std::nullopt},
      {"qos 3", {"topic=t&qos=3"}, "p", R"({"ok":false,"err":"qos range err"})", std::nullopt},
      {"qos -1", {"topic=t&qos=-1"}, "p", R"({"ok":false,"err":"qos range err"})", std::nullopt},
      {"retain yes",
       {"topic=t&retain=yes"},
       "p",
       R"({"ok":false,"err":"retain parse err"})",
       std::nullopt},
      {"plus escaped",
       {"topic=a%2Bb"},
       "p",
       R"({"ok":false,"err":"invalid use of wildcards"})",
       std::nullopt},
      {"plus as blank",
       {"topic=a+b"},
       "p",
       R"({"ok":false,"err":"invalid use of wildcards"})",
       std::nullopt},
      {"wildcard level",
       {"topic=a/%23"},
       "p",
       R"({"ok":false,"err":"invalid use of wildcards"})",
       std::nullopt},
  };
  // Each case is served twice, confirmable then non-confirmable, and `published_` is cleared
  // before each pass so counts stay per request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    EXPECT_EQ(Serve(Req(c.queries, c.payload)), c.want);
    if (c.published) {
      ASSERT_EQ(published_.size(), 1u);
      EXPECT_EQ(published_[0], *c.published);
    } else {
      EXPECT_TRUE(published_.empty());
    }
    // A non-confirmable copy gets no answer, and publishes the same.
    published_.clear();
    EXPECT_EQ(Serve(Req(c.queries, c.payload, coap::COAPType::NonConfirmable)), "<none>");
    EXPECT_EQ(published_.size(), c.published ? 1u : 0u);
  }
}

TEST_F(CoapPubTest, BackendRefusalAndClosing) {
  publish_error_ = Error("no <route> & more");
  EXPECT_EQ(Serve(Req({"topic=t"}, "p")),
            R"({"ok":false,"err":"no \u003croute\u003e \u0026 more"})");
  publish_error_.reset();
  // While closing, a confirmable request gets InternalServerError with an empty payload, a
  // non-confirmable one gets no answer, and neither publishes.
  closing_ = true;
  EXPECT_EQ(Serve(Req({"topic=t"}, "p")), "code InternalServerError");
  auto ans = HandleCoapPub(deps_, peerAddr(), Req({"topic=t"}, "p"));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Payload, "");
  EXPECT_EQ(Serve(Req({"topic=t"}, "p", coap::COAPType::NonConfirmable)), "<none>");
  EXPECT_TRUE(published_.empty());
}

TEST_F(CoapPubTest, JwtMode) {
  // Mode 1 checks a JWT taken from the LocationQuery option after the "Basic " prefix; the table
  // shows that repeated prefixes are all stripped and that changing the token's last two
  // characters makes it fail.
  deps_.auth_mode = 1;
  deps_.jwt_key = "secret";
  const std::string token(kToken);
  const struct {
    const char* name;
    std::optional<std::string> auth;
    bool ok;
  } cases[] = {
      {"valid token", "Basic " + token, true},
      {"every Basic is removed", "Basic Basic " + token, true},
      {"no option", std::nullopt, false},
      {"no Basic prefix", token, false},
      {"nothing after Basic", "Basic ", false},
      {"another key", "Basic " + token.substr(0, token.size() - 2) + "xx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    EXPECT_EQ(Serve(Req({"topic=t"}, "p", coap::COAPType::Confirmable, c.auth)),
              c.ok ? R"({"ok":true})" : R"({"ok":false,"err":"Unauthorized"})");
    EXPECT_EQ(published_.size(), c.ok ? 1u : 0u);
  }
}

TEST_F(CoapPubTest, ExtensionServiceMode) {
  auto svc = std::make_shared<FakeService>();
  // Mode 2 asks the extension service; a single allowed request should send one "/auth" request
  // whose fields split the credentials at the first colon, so "p:x" stays whole as the password.
  deps_.auth_mode = 2;
  deps_.ext = svc;
  const std::string basic = "Basic dTpwOng=";  // "u:p:x"

  // Allowed: the request carries the login, the message goes out.
  EXPECT_EQ(Serve(Req({"topic=t&clientid=c1"}, "p", coap::COAPType::Confirmable, basic)),
            R"({"ok":true})");
  ASSERT_EQ(svc->requests.size(), 1u);
  EXPECT_EQ(svc->requests[0].first, "/auth");
  EXPECT_EQ(svc->requests[0].second, (json{{"cid", "c1"},
                                           {"username", "u"},
                                           {"password", "p:x"},
                                           {"remote", "127.0.0.1:40000"},
                                           {"ok", true}}));
  EXPECT_EQ(published_.size(), 1u);

  // Only a boolean true "ok" allows: text "true", false, a failed request, a missing option and
  // malformed credentials all give Unauthorized with nothing published.
  const struct {
    const char* name;
    Result<json> reply;
    std::string query;
    std::optional<std::string> auth;
  } refused[] = {
      {"ok as text", json{{"ok", "true"}}, "topic=t&clientid=c1", basic},
      {"ok false", json{{"ok", false}}, "topic=t&clientid=c1", basic},
      {"no answer", Fail(Error("i/o timeout")), "topic=t&clientid=c1", basic},
      {"no option", json{{"ok", true}}, "topic=t&clientid=c1", std::nullopt},
      {"not base64", json{{"ok", true}}, "topic=t&clientid=c1", "Basic dTp"},
      {"no colon", json{{"ok", true}}, "topic=t&clientid=c1", "Basic dXNlcg=="},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    published_.clear();
    svc->reply = c.reply;
    EXPECT_EQ(Serve(Req({c.query}, "p", coap::COAPType::Confirmable, c.auth)),
              R"({"ok":false,"err":"Unauthorized"})");
    EXPECT_TRUE(published_.empty());
  }

  // An empty client identifier is told as a notice and refused.
  svc->requests.clear();
  // With no clientid in the query the handler sends no request; it reports the refusal through
  // Notify with "ok" false and err "clientId null".
  EXPECT_EQ(Serve(Req({"topic=t"}, "p", coap::COAPType::Confirmable, basic)),
            R"({"ok":false,"err":"Unauthorized"})");
  EXPECT_TRUE(svc->requests.empty());
  ASSERT_EQ(svc->notices.size(), 1u);
  EXPECT_EQ(svc->notices[0].second, (json{{"cid", ""},
                                          {"username", "u"},
                                          {"password", "p:x"},
                                          {"remote", "127.0.0.1:40000"},
                                          {"ok", false},
                                          {"err", "clientId null"}}));

  // Without a connection every login is refused.
  deps_.ext = nullptr;
  EXPECT_EQ(Serve(Req({"topic=t&clientid=c1"}, "p", coap::COAPType::Confirmable, basic)),
            R"({"ok":false,"err":"Unauthorized"})");
}

}  // namespace
}  // namespace brontel::broker
