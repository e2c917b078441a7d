#pragma once

// The extension-service client: JSON objects sent over CoAP to the service
// the operator runs beside the broker (authentication mode 2). Requests are
// confirmable GETs that wait for the answer on the one shared connection;
// notifications are non-confirmable and wait for nothing.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/backend_hooks.h"
#include "broker/object_pool.h"
#include "coap/client.h"
#include "coap/message.h"

namespace brontel::broker {

// An exchange that ended without an answer message.
inline const Error ErrResultNil{"result nil"};
// An answer whose payload is JSON but not an object.
inline const Error ErrAnswerNotObject{"answer is not a JSON object"};

// The JSON text the service reads: members in the byte order of their keys,
// no blanks, bytes that are not UTF-8 replaced by U+FFFD, and "<", ">", "&"
// (and U+2028, U+2029) written as \u escapes.
std::string EncodeServiceJSON(const nlohmann::json& value);

// The pool of CoAP messages the broker sends (shared with cluster forwarding).
ObjectPool<coap::Message>& CoapMessagePool();

// CoapExtensionService talks to the extension service over one CoAP
// connection. Thread-safe; concurrent requests queue on the connection, each
// for at most the exchange limit (about 2 s) in total.
class CoapExtensionService : public ExtensionService {
 public:
  // Dials the service at `address` ("host:port") with the token sent in
  // every message. Errors: the dial error; ErrInvalidTokenLen for a token
  // longer than 8 bytes (no message could carry it).
  [[nodiscard]] static Result<std::shared_ptr<CoapExtensionService>> Dial(std::string_view address,
                                                                          std::string token);
  // The same over an open connection.
  [[nodiscard]] static Result<std::shared_ptr<CoapExtensionService>> New(
      std::unique_ptr<coap::Conn> conn, std::string token);

  // A request of `type` on `path` carrying `fields`; waits for the answer.
  // Errors: the connection's send or receive error (ErrTimeout when the
  // service is silent), ErrResultNil without an answer message, the JSON
  // parser's error, ErrAnswerNotObject.
  [[nodiscard]] Result<nlohmann::json> CoapSend(std::string_view path, const nlohmann::json& fields,
                                                coap::COAPType type);

  // A notice of `type` on `path`; waits for nothing. A send failure is
  // logged as "Error sending request: <error>".
  void CoapSendError(std::string_view path, const nlohmann::json& fields, coap::COAPType type);

  // A pooled message for `path` ("/auth", ...): GET, a new message ID, the
  // token, ETag "raugsl", the Uri-Path without its leading "/", Max-Age 3
  // and `payload`. The caller sets the type.
  ObjectPool<coap::Message>::Ptr NewCoapMessage(std::string_view path, std::string_view payload);

  // ExtensionService: confirmable requests and non-confirmable notices.
  [[nodiscard]] Result<nlohmann::json> Request(std::string_view path,
                                               const nlohmann::json& fields) override;
  void Notify(std::string_view path, const nlohmann::json& fields) override;

  coap::Conn& conn() { return *conn_; }

 private:
  CoapExtensionService(std::unique_ptr<coap::Conn> conn, std::string token)
      : conn_(std::move(conn)), token_(std::move(token)) {}

  std::unique_ptr<coap::Conn> conn_;
  const std::string token_;
};

}  // namespace brontel::broker
