/*
 * Builds an Error from an errno value, prefixed by the caller's context when one is given.
 */
#include "base/error.h"

#include <cstring>

namespace brontel {

Error ErrnoError(std::string_view context, int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof(buf));
  if (context.empty()) return Error(msg);
  return Error(fmt::format("{}: {}", context, msg));
}

}  // namespace brontel
