#pragma once

#include <atomic>

#include "packet/message.h"

namespace brontel::session {

// IDCounter hands out packet identifiers 1, 2, ..., 65535, 1, ... It does not
// know which identifiers are still in flight. Thread-safe.
class IDCounter {
 public:
  // A counter whose next identifier is `start` (1 for a fresh session).
  explicit IDCounter(packet::ID start = 1) : current_(start) {}
  IDCounter(const IDCounter&) = delete;
  IDCounter& operator=(const IDCounter&) = delete;

  // Returns the current identifier and advances: 65535 is followed by 1,
  // every other value by the next one. Advancing never gives 0, but after
  // Set(0) the next call returns 0 once.
  packet::ID NextID();

  // The next call to NextID returns `id`.
  void Set(packet::ID id);

  // The next call to NextID returns 1.
  void Reset();

 private:
  // Lock-free: one per connection, taken for every QoS 1 and 2 delivery.
  std::atomic<packet::ID> current_;
};

}  // namespace brontel::session
