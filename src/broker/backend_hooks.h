#pragma once

// The two outside parties the routing backend talks to, behind small seams:
// the extension service (asked about logins, subscriptions and publications,
// told about refusals and ended connections) and the cluster (every message
// an MQTT client publishes on an ordinary topic is forwarded to the other
// nodes). Without an extension service every request has no answer and every
// notification is dropped; without a cluster link nothing is forwarded.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"
#include "broker/backend.h"

namespace brontel::broker {

// Failure of a request when no extension service is connected.
inline const Error ErrNoExtensionService{"condiss"};

// ExtensionService exchanges JSON objects with the extension service on the
// paths "/auth", "/sub", "/unsub", "/pub" and "/term". The fields come as
// the clients sent them: texts may hold bytes that are not UTF-8, so an
// implementation encodes with a replacing error handler (and escapes "<",
// ">" and "&" as the service expects). Safe for concurrent use.
class ExtensionService {
 public:
  virtual ~ExtensionService() = default;

  // A request: sends `fields` (a JSON object) on `path` and waits for the
  // answer, at most about 2 s. Returns the answer object, or an error when
  // the send or the wait failed or the answer was not a JSON object.
  [[nodiscard]] virtual Result<nlohmann::json> Request(std::string_view path,
                                                       const nlohmann::json& fields) = 0;

  // A notification: sends `fields` on `path` without waiting. Never fails
  // the caller (a send failure is logged).
  virtual void Notify(std::string_view path, const nlohmann::json& fields) = 0;
};

// ClusterLink forwards a message published on this node to the other nodes.
// Safe for concurrent use.
class ClusterLink {
 public:
  virtual ~ClusterLink() = default;

  // Forwards `message` when other live members exist. Never blocks the
  // caller for the sending, and never fails it.
  virtual void Forward(const MessagePtr& message) = 0;
};

}  // namespace brontel::broker
