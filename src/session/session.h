#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packet/message.h"

namespace brontel::session {

// Records handed to a session are shared, never copied: the caller gives up
// changing a record once it has handed it over.
using SubscriptionRef = std::shared_ptr<const packet::Subscription>;
using MessageRef = std::shared_ptr<const packet::Message>;

// Session is the per-connection state of one MQTT client: its outgoing packet
// identifiers, its subscriptions and its will. Implementations are safe for
// concurrent use by the connection's reader task, the tasks that deliver to
// the client and the clean-up after the connection ends.
class Session {
 public:
  virtual ~Session() = default;

  // The next packet identifier for an outgoing QoS 1 or 2 message. May be 0
  // once after the counter was set to 0; callers then ask again.
  virtual packet::ID NextID() = 0;

  // Stores `sub` under its filter text, replacing any subscription held for
  // that filter. A null `sub` is ignored.
  [[nodiscard]] virtual Status SaveSubscription(SubscriptionRef sub) = 0;

  // The subscription that governs delivery of a message on the topic name
  // `topic`: the first one Tree::Match finds ("#" filters before "+" filters
  // before literal ones at each level), or null when none matches.
  [[nodiscard]] virtual Result<SubscriptionRef> LookupSubscription(std::string_view topic) = 0;

  // Drops the subscription held for the filter text `topic`, if any.
  [[nodiscard]] virtual Status DeleteSubscription(std::string_view topic) = 0;

  // Every subscription held, in no fixed order.
  [[nodiscard]] virtual Result<std::vector<SubscriptionRef>> AllSubscriptions() = 0;

  // Makes `msg` the will (null clears it).
  [[nodiscard]] virtual Status SaveWill(MessageRef msg) = 0;

  // The will, or null when there is none.
  [[nodiscard]] virtual Result<MessageRef> LookupWill() = 0;

  [[nodiscard]] virtual Status ClearWill() = 0;

  // Returns the session to its fresh state: identifiers from 1 again, no
  // subscriptions, no will.
  [[nodiscard]] virtual Status Reset() = 0;
};

}  // namespace brontel::session
