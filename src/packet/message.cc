/*
 * Formats messages and subscriptions as log lines: topics go through the shared quoting helpers,
 * numbers and the retain flag through fmt, and the payload as hex.
 */
#include "packet/message.h"

#include <fmt/format.h>

#include "packet/internal/coding.h"

namespace brontel::packet {

std::string Message::String() const {
  std::string out = "<Message Topic=";
  internal::appendQuoted(out, Topic);
  fmt::format_to(std::back_inserter(out), " QOS={} Retain={} Payload=", QOS, Retain);
  internal::appendHex(out, Payload.view());
  out.push_back('>');
  return out;
}

std::string Subscription::String() const {
  std::string out = internal::quoted(Topic);
  fmt::format_to(std::back_inserter(out), "=>{}", QOS);
  return out;
}

}  // namespace brontel::packet
