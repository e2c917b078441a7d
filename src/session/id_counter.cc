#include "session/id_counter.h"

#include <limits>
#include <mutex>

namespace brontel::session {

packet::ID IDCounter::NextID() {
  std::scoped_lock lock(mu_);
  const packet::ID id = current_;
  current_ = id == std::numeric_limits<packet::ID>::max() ? 1 : static_cast<packet::ID>(id + 1);
  return id;
}

void IDCounter::Set(packet::ID id) {
  std::scoped_lock lock(mu_);
  current_ = id;
}

void IDCounter::Reset() { Set(1); }

}  // namespace brontel::session
