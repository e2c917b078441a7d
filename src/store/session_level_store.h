#pragma once

// SessionLevelStore keeps the session store in eight databases under the data
// directory: six korvo key-value databases and two channel queues. It adds no
// lock and no cache; each operation is one korvo call (or a fixed sequence)
// and relies on korvo's thread safety.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvo/chanqueue.h"
#include "korvo/kvdb.h"
#include "store/store.h"

namespace brontel::store {

// A stored packet-identifier record shorter than its two bytes.
inline const Error ErrShortId{"packet identifier record too short"};

class SessionLevelStore final : public Store {
 public:
  ~SessionLevelStore() override;

  [[nodiscard]] Status AddSubscriptionStore(std::string_view client_id, std::string_view filter,
                                            const packet::Subscription& sub, int ttl) override;
  [[nodiscard]] Status DelSubscriptionStore(std::string_view client_id,
                                            std::string_view filter) override;
  std::vector<packet::Subscription> GetSubscriptionStoreAllByObjectMix(
      std::string_view client_id) override;
  std::vector<std::pair<std::string, std::string>> GetSubscriptionStoreAllByMixKeys() override;

  [[nodiscard]] Status AddSubscriptionClientMix(std::string_view client_id,
                                                std::string_view filter) override;
  [[nodiscard]] Status DelSubscriptionClientMix(std::string_view client_id,
                                                std::string_view filter) override;
  bool GetSubscriptionClientExistsMix(std::string_view client_id, std::string_view filter) override;
  std::vector<std::string> GetSubscriptionClientAllByKVMix(std::string_view client_id) override;
  std::int64_t GetSubscriptionClientCount() override;

  [[nodiscard]] Status AddRetained(const RetainedTree& tree, int ttl) override;
  std::unique_ptr<RetainedTree> GetRetained() override;

  [[nodiscard]] Status AddId(std::string_view client_id, packet::ID id, int ttl) override;
  [[nodiscard]] Result<packet::ID> GetId(std::string_view client_id) override;

  [[nodiscard]] Status AddWill(std::string_view client_id, const packet::Message& will,
                               int ttl) override;
  [[nodiscard]] Result<packet::Message> GetWill(std::string_view client_id) override;

  [[nodiscard]] Status AddDenyStore(std::string_view client_id, std::string_view text,
                                    int ttl) override;
  bool DenyStoreExists(std::string_view client_id) override;

  [[nodiscard]] Status AddOfflineQueue(std::string_view client_id,
                                       const packet::Message& msg) override;
  [[nodiscard]] Result<packet::Message> OfflineQueuesPeek(std::string_view client_id) override;
  [[nodiscard]] Status OfflineDeQueues(std::string_view client_id) override;

  [[nodiscard]] Status TopicEnqueueObject(const packet::Message& msg) override;
  [[nodiscard]] Result<packet::Message> TopicDequeueObject(std::string_view topic) override;
  [[nodiscard]] Result<std::vector<std::string>> GetTopicQueueChans() override;
  [[nodiscard]] Result<std::int64_t> GetTopicQueueLength(std::string_view topic) override;

  void CleanSession(std::string_view client_id) override;
  void Close() override;

 private:
  friend Result<std::unique_ptr<SessionLevelStore>> NewSessionLevelStore(std::string_view dir);
  SessionLevelStore() = default;

  std::unique_ptr<korvo::Kvdb> subscription_store_;   // (client id, filter) -> Subscription
  std::unique_ptr<korvo::Kvdb> subscription_client_;  // (client id, filter) -> filter
  std::unique_ptr<korvo::ChanQueue> offline_queues_;  // channel client id -> Message
  std::unique_ptr<korvo::Kvdb> retained_store_;       // "Retained" -> [Message...]
  std::unique_ptr<korvo::Kvdb> ids_store_;            // client id -> identifier, 2 bytes BE
  std::unique_ptr<korvo::Kvdb> will_store_;           // client id -> Message
  std::unique_ptr<korvo::Kvdb> deny_store_;           // client id -> caller's text
  std::unique_ptr<korvo::ChanQueue> topic_queues_;    // channel topic -> Message
};

// Opens the eight databases under dir, emptying the subscription-client and
// deny-list directories first so that both start empty. A database that
// fails to open stops the process (fatal error, status 2).
[[nodiscard]] Result<std::unique_ptr<SessionLevelStore>> NewSessionLevelStore(std::string_view dir);

// Removes every entry of dir with everything below it, stopping at the first
// failure, which it returns; also fails when dir cannot be listed.
[[nodiscard]] Status RemoveContents(std::string_view dir);

}  // namespace brontel::store
