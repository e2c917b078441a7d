#include "membership/broadcast.h"

namespace brontel::membership {

// Only another MembershipBroadcast about the same node counts; any other kind of broadcast, even a
// named one with the same name, never does. An item also invalidates itself.
bool MembershipBroadcast::Invalidates(const Broadcast& other) const {
  const auto* mb = dynamic_cast<const MembershipBroadcast*>(&other);
  return mb != nullptr && mb->node_ == node_;
}

}  // namespace brontel::membership
