/*
 * Builds the JSON payloads and CoAP messages for the extension service and sends them over the one
 * connection the service object owns. Request and Notify choose the message type and pass the work
 * to CoapSend or CoapSendError. Both take a pooled message from NewCoapMessage, filled with
 * EncodeServiceJSON text. CoapSend then parses the answer payload and accepts only a JSON object.
 * Dial and New both refuse a token longer than coap::kMaxTokenLen before any service is built.
 */
#include "broker/extension_coap.h"

#include <utility>

#include "base/log.h"

namespace brontel::broker {

using nlohmann::json;

std::string EncodeServiceJSON(const json& value) {
  // nlohmann keeps object members in a std::map, so keys come out in the
  // byte order of their texts.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  // The 16 spare bytes leave room for a few escapes; each escape turns one byte into six.
  out.reserve(text.size() + 16);
  // "<", ">" and "&" occur only inside strings, where the escape means the
  // same character; U+2028 and U+2029 likewise.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already consumed with the lead byte.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ObjectPool<coap::Message>& CoapMessagePool() {
  // A function-local static is built on the first call, and C++ runs that initialisation only once
  // even when first calls are concurrent; every caller then shares the same pool.
  static ObjectPool<coap::Message> pool(1024);
  return pool;
}

Result<std::shared_ptr<CoapExtensionService>> CoapExtensionService::Dial(std::string_view address,
                                                                         std::string token) {
  // Checked before dialing, so an over-long token never opens a socket; New repeats the check for
  // callers that bring their own connection.
  if (token.size() > coap::kMaxTokenLen) {
    return Fail(coap::ErrInvalidTokenLen);
  }
  auto conn = coap::Conn::Dial("udp", address);
  if (!conn) {
    return Fail(conn.error());
  }
  return New(std::move(*conn), std::move(token));
}

Result<std::shared_ptr<CoapExtensionService>> CoapExtensionService::New(
    std::unique_ptr<coap::Conn> conn, std::string token) {
  if (token.size() > coap::kMaxTokenLen) {
    return Fail(coap::ErrInvalidTokenLen);
  }
  // The constructor is private, so std::make_shared cannot reach it; a plain new is wrapped in the
  // shared pointer instead.
  return std::shared_ptr<CoapExtensionService>(
      new CoapExtensionService(std::move(conn), std::move(token)));
}

ObjectPool<coap::Message>::Ptr CoapExtensionService::NewCoapMessage(std::string_view path,
                                                                    std::string_view payload) {
  ObjectPool<coap::Message>::Ptr m = CoapMessagePool().Get();
  // A pooled message may still hold the fields of its last use; Reset clears them before the new
  // ones are set.
  m->Reset();
  m->Code = coap::COAPCode::GET;
  // Each message takes a fresh ID from the connection, so two consecutive sends carry different
  // IDs.
  m->MessageID = conn_->NextMessageID();
  m->Token = token_;
  m->SetOption(coap::ETag, std::string("raugsl"));
  m->SetPathString(path);
  m->SetOption(coap::MaxAge, std::uint32_t{3});
  m->Payload.assign(payload);
  return m;
}

Result<json> CoapExtensionService::CoapSend(std::string_view path, const json& fields,
                                            coap::COAPType type) {
  ObjectPool<coap::Message>::Ptr m = NewCoapMessage(path, EncodeServiceJSON(fields));
  m->Type = type;
  auto answer = conn_->Send(*m);
  if (!answer) {
    return Fail(answer.error());
  }
  // A send can succeed and still yield no answer message; that case is reported as ErrResultNil
  // rather than dereferenced.
  if (!*answer) {
    return Fail(ErrResultNil);
  }
  json decoded;
  try {
    // json::parse throws on malformed or empty text; the exception's text becomes the returned
    // error.
    decoded = json::parse((*answer)->Payload);
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!decoded.is_object()) {
    return Fail(ErrAnswerNotObject);
  }
  return decoded;
}

void CoapExtensionService::CoapSendError(std::string_view path, const json& fields,
                                         coap::COAPType type) {
  ObjectPool<coap::Message>::Ptr m = NewCoapMessage(path, EncodeServiceJSON(fields));
  m->Type = type;
  // A failure is only logged; Notify's callers get nothing back either way.
  if (auto sent = conn_->Send(*m); !sent) {
    Log("Error sending request:", sent.error());
  }
}

Result<json> CoapExtensionService::Request(std::string_view path, const json& fields) {
  return CoapSend(path, fields, coap::COAPType::Confirmable);
}

void CoapExtensionService::Notify(std::string_view path, const json& fields) {
  CoapSendError(path, fields, coap::COAPType::NonConfirmable);
}

}  // namespace brontel::broker
