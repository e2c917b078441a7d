#include "session/memory_session.h"

#include <optional>
#include <utility>

namespace brontel::session {

MemorySession::MemorySession() : MemorySession(nullptr) {}

MemorySession::MemorySession(std::shared_ptr<IDCounter> counter)
    : counter_(counter != nullptr ? std::move(counter) : std::make_shared<IDCounter>()) {}

MemorySession::~MemorySession() { delete subscriptions_.load(); }

MemorySession::SubscriptionTree& MemorySession::subscriptionsForWrite() {
  SubscriptionTree* tree = subscriptions();
  if (tree != nullptr) {
    return *tree;
  }
  auto made = std::make_unique<SubscriptionTree>();
  if (subscriptions_.compare_exchange_strong(tree, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *tree;  // another task made it first
}

packet::ID MemorySession::NextID() { return counter_->NextID(); }

Status MemorySession::SaveSubscription(SubscriptionRef sub) {
  if (sub != nullptr) {
    const std::string& filter = sub->Topic;  // the record is shared and const: stays valid
    subscriptionsForWrite().Set(filter, std::move(sub));
  }
  return {};
}

Result<SubscriptionRef> MemorySession::LookupSubscription(std::string_view topic) {
  // MatchFirst yields the first value of Match's result without building it:
  // this runs for every message delivered to the client.
  SubscriptionTree* tree = subscriptions();
  if (tree == nullptr) {
    return SubscriptionRef{};
  }
  std::optional<SubscriptionRef> first = tree->MatchFirst(topic);
  return first ? std::move(*first) : SubscriptionRef{};
}

Status MemorySession::DeleteSubscription(std::string_view topic) {
  if (SubscriptionTree* tree = subscriptions()) {
    tree->Empty(topic);
  }
  return {};
}

Result<std::vector<SubscriptionRef>> MemorySession::AllSubscriptions() {
  SubscriptionTree* tree = subscriptions();
  if (tree == nullptr) {
    return std::vector<SubscriptionRef>{};
  }
  return tree->All();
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
  if (SubscriptionTree* tree = subscriptions()) {
    tree->Reset();
  }
  return ClearWill();
}

}  // namespace brontel::session
