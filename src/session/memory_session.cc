#include "session/memory_session.h"

#include <optional>
#include <utility>

namespace brontel::session {

MemorySession::MemorySession() : MemorySession(nullptr) {}

MemorySession::MemorySession(std::shared_ptr<IDCounter> counter)
    : counter_(counter != nullptr ? std::move(counter) : std::make_shared<IDCounter>()) {}

packet::ID MemorySession::NextID() { return counter_->NextID(); }

Status MemorySession::SaveSubscription(SubscriptionRef sub) {
  if (sub != nullptr) {
    const std::string& filter = sub->Topic;  // the record is shared and const: stays valid
    subscriptions_.Set(filter, std::move(sub));
  }
  return {};
}

Result<SubscriptionRef> MemorySession::LookupSubscription(std::string_view topic) {
  // MatchFirst yields the first value of Match's result without building it:
  // this runs for every message delivered to the client.
  std::optional<SubscriptionRef> first = subscriptions_.MatchFirst(topic);
  return first ? std::move(*first) : SubscriptionRef{};
}

Status MemorySession::DeleteSubscription(std::string_view topic) {
  subscriptions_.Empty(topic);
  return {};
}

Result<std::vector<SubscriptionRef>> MemorySession::AllSubscriptions() {
  return subscriptions_.All();
}

Status MemorySession::SaveWill(MessageRef msg) {
  {
    std::scoped_lock lock(will_mu_);
    will_.swap(msg);
  }
  return {};  // the replaced will goes with `msg`, outside the lock
}

Result<MessageRef> MemorySession::LookupWill() {
  std::scoped_lock lock(will_mu_);
  return will_;
}

Status MemorySession::ClearWill() { return SaveWill(nullptr); }

Status MemorySession::Reset() {
  counter_->Reset();
  subscriptions_.Reset();
  return ClearWill();
}

}  // namespace brontel::session
