#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "session/id_counter.h"
#include "session/session.h"
#include "topic/tree.h"

namespace brontel::session {

// MemorySession keeps a connection's session in memory; it lives as long as
// the connection. Thread-safe through three independent locks (the counter's,
// the subscription tree's and the will's), never two held at once. No
// operation fails.
class MemorySession final : public Session {
 public:
  // A fresh session: identifiers from 1, no subscriptions, no will.
  MemorySession();
  // A fresh session drawing identifiers from `counter` (a new counter when
  // null).
  explicit MemorySession(std::shared_ptr<IDCounter> counter);
  MemorySession(const MemorySession&) = delete;
  MemorySession& operator=(const MemorySession&) = delete;
  ~MemorySession() override;

  // The identifier counter, for setting it from a stored value.
  IDCounter& Counter() { return *counter_; }

  packet::ID NextID() override;
  [[nodiscard]] Status SaveSubscription(SubscriptionRef sub) override;
  [[nodiscard]] Result<SubscriptionRef> LookupSubscription(std::string_view topic) override;
  [[nodiscard]] Status DeleteSubscription(std::string_view topic) override;
  [[nodiscard]] Result<std::vector<SubscriptionRef>> AllSubscriptions() override;
  [[nodiscard]] Status SaveWill(MessageRef msg) override;
  [[nodiscard]] Result<MessageRef> LookupWill() override;
  [[nodiscard]] Status ClearWill() override;
  [[nodiscard]] Status Reset() override;

 private:
  // Shared so that whoever made the counter may keep using it.
  const std::shared_ptr<IDCounter> counter_;
  using SubscriptionTree = topic::Tree<SubscriptionRef>;
  // The subscription tree, made by the first subscription: most connections
  // never subscribe, and an idle connection should cost little memory.
  SubscriptionTree* subscriptions() const { return subscriptions_.load(std::memory_order_acquire); }
  SubscriptionTree& subscriptionsForWrite();

  // One subscription under its own filter text; owned, null until needed.
  std::atomic<SubscriptionTree*> subscriptions_{nullptr};

  std::mutex will_mu_;
  MessageRef will_;  // guarded by will_mu_; null when there is no will
};

}  // namespace brontel::session
