/*
 * Serves the CoAP publish door: HandleCoapPub turns one request into one locally routed MQTT
 * message. It checks for shutdown, parses the Uri-Query with ParseQuery, authorizes by the mode in
 * CoapPubDeps (a JWT, Basic credentials checked by the extension service, or nothing), then checks
 * topic, payload, qos and retain before calling publish_mono. Each outcome goes through answer,
 * which replies only to confirmable requests, so a non-confirmable request gets nothing back
 * whatever happens. NewCoapPubHandler wraps the handler with its own copy of the deps for the
 * ServeMux.
 */
#include "broker/coap_pub.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "broker/extension_coap.h"
#include "broker/jwt.h"
#include "packet/message.h"
#include "topic/topic.h"

namespace brontel::broker {
namespace {

using nlohmann::json;

constexpr std::string_view kBasic = "Basic ";

// -1 marks a non-hex character so callers can test both digits before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-escapes and "+" for a blank.
[[nodiscard]] Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two hex digits must follow the "%": "%4" at the end or "%zz" fails, and the quoted text is
      // cut to at most three characters.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        const std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Fail(Errorf("invalid URL escape \"{}\"", bad));
      }
      // For example "%2F" gives 2 << 4 | 15 = 47, a slash.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Basic credentials as the CoAP door takes them: line breaks (as some
// encoders wrap long text) are dropped before decoding.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') {
      s.push_back(c);
    }
  }
  return Base64Decode(s);
}

// A decimal integer with an optional sign; nullopt when malformed or too big.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // from_chars takes no leading "+", so it is stripped here; "+-5" is then refused, as it would
  // otherwise parse as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty text, a value outside int64 and trailing text such as "1x" all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TRUE " gives nullopt, which the caller
  // reports as a retain parse error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return std::nullopt;
}

// A piggybacked acknowledgement: the request's MessageID and Token are copied so the client can
// match the reply.
coap::Message ack(const coap::Message& request, coap::COAPCode code) {
  coap::Message m;
  m.Type = coap::COAPType::Acknowledgement;
  m.Code = code;
  m.MessageID = request.MessageID;
  m.Token = request.Token;
  return m;
}

// The JSON answer, "ok" first (not in key order): success without `err`.
std::optional<coap::Message> answer(const coap::Message& request,
                                    std::optional<std::string_view> err) {
  if (!request.IsConfirmable()) {
    return std::nullopt;
  }
  coap::Message m = ack(request, coap::COAPCode::Content);
  m.SetOption(coap::ContentFormat, coap::MediaType::AppJSON);
  if (!err) {
    m.Payload = R"({"ok":true})";
  } else {
    // The error text goes through EncodeServiceJSON as a JSON string value.
    m.Payload = R"({"ok":false,"err":)" + EncodeServiceJSON(json(std::string(*err))) + "}";
  }
  return m;
}

bool authorized(const CoapPubDeps& deps, const coap::Addr& peer, const coap::Message& request,
                const Query& query) {
  const std::optional<std::string_view> auth = request.OptionText(coap::LocationQuery);
  switch (deps.auth_mode) {
    case 1: {
      if (!auth || !auth->starts_with(kBasic)) {
        return false;
      }
      std::string token(*auth);
      // Every "Basic " is removed, not only the prefix; after an erase the search resumes at the
      // same position because the text shifted. "Basic Basic " leaves nothing and is refused.
      for (std::size_t at = token.find(kBasic); at != std::string::npos;
           at = token.find(kBasic, at)) {
        token.erase(at, kBasic.size());
      }
      if (token.empty()) {
        return false;
      }
      // deps.now lets tests check expiry against a fixed time.
      const auto now = deps.now ? deps.now() : std::chrono::system_clock::now();
      return VerifyHMACToken(token, deps.jwt_key, now).has_value();
    }
    case 2: {
      if (!auth || !auth->starts_with(kBasic)) {
        return false;
      }
      const std::optional<std::string> creds = base64Decode(auth->substr(kBasic.size()));
      if (!creds) {
        return false;
      }
      // The split is at the first colon, so "u:p:q" gives user "u" and password "p:q".
      const std::size_t colon = creds->find(':');
      if (colon == std::string::npos) {
        return false;
      }
      const std::string cid(query.Get("clientid"));
      json fields = {{"cid", cid},
                     {"username", creds->substr(0, colon)},
                     {"password", creds->substr(colon + 1)},
                     {"remote", peer.String()}};
      // A missing clientid is still reported to the service through Notify with ok false, but the
      // login fails without asking it.
      if (cid.empty()) {
        fields["ok"] = false;
        fields["err"] = "clientId null";
        if (deps.ext) {
          deps.ext->Notify("/auth", fields);
        }
        return false;
      }
      if (!deps.ext) {
        return false;  // no connection: the request fails at once
      }
      fields["ok"] = true;
      auto reply = deps.ext->Request("/auth", fields);
      // No reply, a reply that is not an object, or an "ok" that is missing or not a boolean all
      // refuse.
      if (!reply || !reply->is_object()) {
        return false;
      }
      auto ok = reply->find("ok");
      return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
    }
    // Mode 0 and any unknown mode authorize every request.
    default:
      return true;
  }
}

}  // namespace

// The first match wins, so "topic=a&topic=b" gives "a"; an absent key and an empty value both give
// "".
std::string_view Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

// Pairs split on both "&" and ";", empty pieces such as in "a=1&&b=2" are skipped, and a pair
// without "=" gets an empty value. A bad escape skips that pair, and the first such error is
// returned once the loop ends.
Result<Query> ParseQuery(std::string_view text) {
  Query q;
  std::optional<Error> first_error;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("&;");
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = queryUnescape(raw_key);
    auto value = key ? queryUnescape(raw_value) : Result<std::string>();
    if (!key || !value) {
      if (!first_error) {
        // The key's error is kept when the key failed, else the value's.
        first_error = key ? value.error() : key.error();
      }
      continue;
    }
    q.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  if (first_error) {
    return Fail(*first_error);
  }
  return q;
}

std::optional<coap::Message> HandleCoapPub(const CoapPubDeps& deps, const coap::Addr& peer,
                                           const coap::Message& request) {
  // During shutdown a confirmable request gets a bare 5.00 acknowledgement without JSON, and a
  // non-confirmable one is dropped.
  if (deps.closing && deps.closing()) {
    if (request.IsConfirmable()) {
      return ack(request, coap::COAPCode::InternalServerError);
    }
    return std::nullopt;
  }
  const std::optional<std::string_view> raw_query = request.OptionText(coap::URIQuery);
  if (!raw_query) {
    return answer(request, "uri query not found");
  }
  auto query = ParseQuery(*raw_query);
  if (!query) {
    return answer(request, "query error");
  }
  // Authorization runs after parsing because mode 2 reads clientid from the query.
  if (!authorized(deps, peer, request, *query)) {
    return answer(request, "Unauthorized");
  }
  std::string topic(query->Get("topic"));
  if (topic.empty()) {
    return answer(request, "topic not found");
  }
  // The query turned each "+" into a blank; a topic keeps its "+".
  std::ranges::replace(topic, ' ', '+');
  if (request.Payload.empty()) {
    return answer(request, "content null");
  }
  packet::Message msg;
  msg.Topic = std::move(topic);
  msg.Payload = Bytes(std::string_view(request.Payload));
  // An absent or empty qos keeps the message's default; "qos=3" gives a range error, "qos=x" a
  // parse error, "qos=+1" gives 1.
  if (const std::string_view q = query->Get("qos"); !q.empty()) {
    const std::optional<std::int64_t> v = parseInt(q);
    if (!v) {
      return answer(request, "qos parse err");
    }
    if (*v < 0 || *v > 2) {
      return answer(request, "qos range err");
    }
    msg.QOS = static_cast<packet::QOS>(*v);
  }
  if (const std::string_view r = query->Get("retain"); !r.empty()) {
    const std::optional<bool> v = parseBool(r);
    if (!v) {
      return answer(request, "retain parse err");
    }
    msg.Retain = *v;
  }
  // A topic name holds no wildcard, whatever the local routing accepts.
  if (auto ok = topic::Check(msg.Topic, false); !ok) {
    return answer(request, ok.error().text());
  }
  // Without publish_mono the answer is "no backend"; any publish error's text becomes the "err"
  // value.
  Status published =
      deps.publish_mono ? deps.publish_mono(std::make_shared<const packet::Message>(std::move(msg)))
                        : Fail(Error("no backend"));
  if (!published) {
    return answer(request, published.error().text());
  }
  return answer(request, std::nullopt);
}

std::shared_ptr<coap::Handler> NewCoapPubHandler(CoapPubDeps deps) {
  return std::make_shared<coap::FuncHandler>(
      [deps = std::move(deps)](int, const coap::Addr& peer, const coap::Message& request) {
        return HandleCoapPub(deps, peer, request);
      });
}

}  // namespace brontel::broker
