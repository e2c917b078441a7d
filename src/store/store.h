#pragma once

// The session store: everything the broker keeps about clients across
// connections and restarts, apart from in-flight QoS packets (see pkstore.h).
//
// Client identifiers, and the topics of queued topics, become the names of
// storage keys and must not contain the byte 0xFF, which separates a name from
// the rest of a key (a client "a\xffb" would otherwise reach into the records
// of client "a"). Writes refuse such names with ErrBadName; reads, deletions
// and checks under them fail or find nothing, and touch no record. Topic
// filters are only the second part of their keys and may hold any byte.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "packet/message.h"
#include "topic/tree.h"

namespace brontel::store {

// Returned for a client identifier or queued topic holding the byte 0xFF (the
// same value as the storage library's korvo::ErrBadName).
inline const Error ErrBadName{"name contains byte 0xff"};

// The retained messages: one Message under each topic that has one.
using RetainedTree = topic::Tree<packet::Message>;

// Store is the interface of the session store. Implementations are safe for
// concurrent use. Every ttl is in whole seconds; 0 means no expiry.
class Store {
 public:
  virtual ~Store() = default;

  // Persistent subscriptions, keyed by (client id, filter).
  // Writes or replaces the subscription of client_id under filter.
  [[nodiscard]] virtual Status AddSubscriptionStore(std::string_view client_id,
                                                    std::string_view filter,
                                                    const packet::Subscription& sub, int ttl) = 0;
  // Deletes the subscription of client_id under filter (none there is no
  // error).
  [[nodiscard]] virtual Status DelSubscriptionStore(std::string_view client_id,
                                                    std::string_view filter) = 0;
  // The stored subscriptions of one client, in filter order; records that do
  // not decode are skipped.
  [[nodiscard]] virtual std::vector<packet::Subscription> GetSubscriptionStoreAllByObjectMix(
      std::string_view client_id) = 0;
  // One (client id, filter) pair per stored subscription of every client, in
  // key order.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>>
  GetSubscriptionStoreAllByMixKeys() = 0;

  // Filters of the connected clients; empty after every restart.
  [[nodiscard]] virtual Status AddSubscriptionClientMix(std::string_view client_id,
                                                        std::string_view filter) = 0;
  // Deletes one filter of the client, or all of them when filter is empty.
  [[nodiscard]] virtual Status DelSubscriptionClientMix(std::string_view client_id,
                                                        std::string_view filter) = 0;
  [[nodiscard]] virtual bool GetSubscriptionClientExistsMix(std::string_view client_id,
                                                            std::string_view filter) = 0;
  // The client's filters in filter order.
  [[nodiscard]] virtual std::vector<std::string> GetSubscriptionClientAllByKVMix(
      std::string_view client_id) = 0;
  // Number of (client, filter) records.
  [[nodiscard]] virtual std::int64_t GetSubscriptionClientCount() = 0;

  // Retained messages, written as one record that replaces the earlier one.
  [[nodiscard]] virtual Status AddRetained(const RetainedTree& tree, int ttl) = 0;
  // The stored tree; a new empty tree when nothing readable is stored.
  [[nodiscard]] virtual std::unique_ptr<RetainedTree> GetRetained() = 0;

  // Last packet identifier of a persistent session.
  [[nodiscard]] virtual Status AddId(std::string_view client_id, packet::ID id, int ttl) = 0;
  // Fails with the database's not-found error when nothing is stored.
  [[nodiscard]] virtual Result<packet::ID> GetId(std::string_view client_id) = 0;

  // Wills of persistent sessions.
  [[nodiscard]] virtual Status AddWill(std::string_view client_id, const packet::Message& will,
                                       int ttl) = 0;
  // Fails with the database's not-found error when nothing is stored.
  [[nodiscard]] virtual Result<packet::Message> GetWill(std::string_view client_id) = 0;

  // Deny list; empty after every restart.
  [[nodiscard]] virtual Status AddDenyStore(std::string_view client_id, std::string_view text,
                                            int ttl) = 0;
  [[nodiscard]] virtual bool DenyStoreExists(std::string_view client_id) = 0;

  // Offline queue of a disconnected persistent client, oldest first.
  [[nodiscard]] virtual Status AddOfflineQueue(std::string_view client_id,
                                               const packet::Message& msg) = 0;
  // The oldest queued message, left in place. Fails with "ch not ext" for a
  // client without a queue and "queue is empty" for an emptied one.
  [[nodiscard]] virtual Result<packet::Message> OfflineQueuesPeek(std::string_view client_id) = 0;
  // Removes the oldest queued message.
  [[nodiscard]] virtual Status OfflineDeQueues(std::string_view client_id) = 0;

  // Queued topics: one queue per topic.
  [[nodiscard]] virtual Status TopicEnqueueObject(const packet::Message& msg) = 0;
  // Removes and returns the oldest message of the topic's queue.
  [[nodiscard]] virtual Result<packet::Message> TopicDequeueObject(std::string_view topic) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> GetTopicQueueChans() = 0;
  [[nodiscard]] virtual Result<std::int64_t> GetTopicQueueLength(std::string_view topic) = 0;

  // Forgets the client's persistent subscriptions, packet identifier, will
  // and offline queue; errors are ignored.
  virtual void CleanSession(std::string_view client_id) = 0;
  // Closes every database; errors are ignored.
  virtual void Close() = 0;
};

}  // namespace brontel::store
