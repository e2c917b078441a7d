#pragma once

// The CoAP publish door: a device publishes one MQTT message with one CoAP
// request to the path "pub", its parameters in the first Uri-Query option
// (topic, qos, retain, clientid), its credentials in the Location-Query
// option ("Basic ..."), the message in the payload. A confirmable request is
// answered with a JSON object that starts with "ok"; a non-confirmable one
// never gets an answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "broker/backend.h"
#include "broker/backend_hooks.h"
#include "coap/addr.h"
#include "coap/message.h"
#include "coap/server.h"

namespace brontel::broker {

// What the publish door needs from the broker. Every member is read-only
// after start-up and safe to call concurrently.
struct CoapPubDeps {
  int auth_mode = 0;    // 0 none, 1 JWT, 2 extension service
  std::string jwt_key;  // HMAC key of mode 1
  // The extension service of mode 2; null: no connection, every login fails.
  std::shared_ptr<ExtensionService> ext;
  // Routes the built message locally (the backend's PublishMono).
  std::function<Status(MessagePtr)> publish_mono;
  // True once the broker shuts down.
  std::function<bool()> closing;
  // The time tokens are checked against; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The decoded pairs of a URL query, in order. Errors: "invalid URL escape
// %..." for a bad percent-escape (the other pairs are still decoded).
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of `key`, or "" when absent.
  std::string_view Get(std::string_view key) const;
};
[[nodiscard]] Result<Query> ParseQuery(std::string_view text);

// Serves one request to "pub" (see the file comment). Returns the answer to
// send, or none.
std::optional<coap::Message> HandleCoapPub(const CoapPubDeps& deps, const coap::Addr& peer,
                                           const coap::Message& request);

// HandleCoapPub as a handler for the ServeMux.
std::shared_ptr<coap::Handler> NewCoapPubHandler(CoapPubDeps deps);

}  // namespace brontel::broker
