/*
 * A single atomic value backs the wrapping identifier counter. NextID retries a compare-and-swap,
 * working out the successor again from the value just reloaded, so concurrent callers each receive
 * a different identifier.
 */
#include "session/id_counter.h"

#include <limits>

namespace brontel::session {

packet::ID IDCounter::NextID() {
  packet::ID id = current_.load(std::memory_order_relaxed);
  packet::ID next;
  do {
    next = id == std::numeric_limits<packet::ID>::max() ? 1 : static_cast<packet::ID>(id + 1);
  } while (!current_.compare_exchange_weak(id, next, std::memory_order_relaxed));
  return id;
}

void IDCounter::Set(packet::ID id) { current_.store(id, std::memory_order_relaxed); }

void IDCounter::Reset() { Set(1); }

}  // namespace brontel::session
