#include "store/session_level_store.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "korvo/object.h"
#include "store/data_dir.h"

namespace brontel::store {
namespace {

// The one key of the retained-message record.
constexpr std::string_view kRetainedKey = "Retained";

// Expected key lengths, which size the bloom filters.
constexpr int kKeyLen = 18;
constexpr int kQueueKeyLen = 24;

// Opens the database `name` of the data directory `base`; a failure is
// fatal (a database held by another broker is named as such).
std::unique_ptr<korvo::Kvdb> openKvdb(const std::string& base, std::string_view name, bool ttl) {
  const std::string dir = base + "/" + std::string(name);
  auto db = korvo::OpenKvdb(dir, /*enableChan=*/false, ttl, kKeyLen);
  if (!db) {
    Fatal(OpenError(base, dir, db.error()));
  }
  return std::move(*db);
}

std::unique_ptr<korvo::ChanQueue> openQueue(const std::string& base, std::string_view name) {
  const std::string dir = base + "/" + std::string(name);
  auto q = korvo::OpenChanQueue(dir, kQueueKeyLen);
  if (!q) {
    Fatal(OpenError(base, dir, q.error()));
  }
  return std::move(*q);
}

// A queue element decoded as a Message. A value that does not decode yields
// the fields read before the failure; the failure itself is not reported.
packet::Message toMessage(const korvo::QueueItem& item) {
  packet::Message m;
  (void)item.ToObject(&m);
  return m;
}

}  // namespace

Status RemoveContents(std::string_view dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(Error(ec.message()));
  }
  for (const auto& entry : it) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) {
      return Fail(Error(ec.message()));
    }
  }
  return {};
}

Result<std::unique_ptr<SessionLevelStore>> NewSessionLevelStore(std::string_view dir) {
  std::unique_ptr<SessionLevelStore> s(new SessionLevelStore());
  const std::string base(dir);
  // Opened first, before anything is removed below: a directory that
  // another broker holds ends start-up here, with its files untouched.
  s->subscription_store_ = openKvdb(base, "subscriptionstores", true);
  // The filters of connected clients and the deny list describe one run only.
  (void)RemoveContents(base + "/subscriptionclients");
  s->subscription_client_ = openKvdb(base, "subscriptionclients", false);
  s->offline_queues_ = openQueue(base, "offlinequeues");
  s->retained_store_ = openKvdb(base, "retainedstores", true);
  s->ids_store_ = openKvdb(base, "idstores", true);
  s->will_store_ = openKvdb(base, "willstores", true);
  (void)RemoveContents(base + "/denystores");
  s->deny_store_ = openKvdb(base, "denystores", true);
  s->topic_queues_ = openQueue(base, "topicqueues");
  return s;
}

SessionLevelStore::~SessionLevelStore() = default;

Status SessionLevelStore::AddSubscriptionStore(std::string_view client_id, std::string_view filter,
                                               const packet::Subscription& sub, int ttl) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  return subscription_store_->PutObjectMix(client_id, filter, sub, ttl);
}

Status SessionLevelStore::DelSubscriptionStore(std::string_view client_id,
                                               std::string_view filter) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  return subscription_store_->DelColMix(client_id, filter);
}

std::vector<packet::Subscription> SessionLevelStore::GetSubscriptionStoreAllByObjectMix(
    std::string_view client_id) {
  std::vector<packet::Subscription> subs;
  if (!korvo::ValidName(client_id)) {
    return subs;
  }
  auto items = subscription_store_->AllByObjectMix<packet::Subscription>(client_id);
  subs.reserve(items.size());
  for (auto& item : items) {
    subs.push_back(std::move(item.Object));
  }
  return subs;
}

std::vector<std::pair<std::string, std::string>>
SessionLevelStore::GetSubscriptionStoreAllByMixKeys() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& one : subscription_store_->AllByMixKeys()) {
    for (auto& [client_id, filter] : one) {
      pairs.emplace_back(client_id, std::move(filter));
    }
  }
  return pairs;
}

Status SessionLevelStore::AddSubscriptionClientMix(std::string_view client_id,
                                                   std::string_view filter) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  return subscription_client_->PutMix(client_id, filter, filter, 0);
}

Status SessionLevelStore::DelSubscriptionClientMix(std::string_view client_id,
                                                   std::string_view filter) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  if (filter.empty()) {
    return subscription_client_->DelMix(client_id);
  }
  return subscription_client_->DelColMix(client_id, filter);
}

bool SessionLevelStore::GetSubscriptionClientExistsMix(std::string_view client_id,
                                                       std::string_view filter) {
  return korvo::ValidName(client_id) && subscription_client_->ExistsMix(client_id, filter);
}

std::vector<std::string> SessionLevelStore::GetSubscriptionClientAllByKVMix(
    std::string_view client_id) {
  std::vector<std::string> filters;
  if (!korvo::ValidName(client_id)) {
    return filters;
  }
  auto items = subscription_client_->AllByKVMix(client_id);
  filters.reserve(items.size());
  for (auto& item : items) {
    filters.push_back(std::move(item.Value));
  }
  return filters;
}

std::int64_t SessionLevelStore::GetSubscriptionClientCount() {
  auto it = subscription_client_->Iter();
  if (!it) {
    return 0;
  }
  std::int64_t n = 0;
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    ++n;
  }
  return n;
}

// The record is the list of retained messages; each message carries the
// topic it was published to, which is the topic it is kept under.
Status SessionLevelStore::AddRetained(const RetainedTree& tree, int ttl) {
  return retained_store_->PutObject(kRetainedKey, tree.All(), ttl);
}

std::unique_ptr<RetainedTree> SessionLevelStore::GetRetained() {
  auto tree = std::make_unique<RetainedTree>("/", "+", "#");
  std::vector<packet::Message> msgs;
  if (!retained_store_->GetObject(kRetainedKey, &msgs)) {
    return tree;
  }
  for (packet::Message& m : msgs) {
    const std::string topic = m.Topic;
    tree->Set(topic, std::move(m));
  }
  return tree;
}

Status SessionLevelStore::AddId(std::string_view client_id, packet::ID id, int ttl) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  const char value[2] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
  return ids_store_->Put(client_id, std::string_view(value, 2), ttl);
}

Result<packet::ID> SessionLevelStore::GetId(std::string_view client_id) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  Result<std::string> v = ids_store_->Get(client_id);
  if (!v) {
    return Fail(v.error());
  }
  if (v->size() < 2) {
    return Fail(ErrShortId);
  }
  const auto* b = reinterpret_cast<const unsigned char*>(v->data());
  return static_cast<packet::ID>((b[0] << 8) | b[1]);
}

Status SessionLevelStore::AddWill(std::string_view client_id, const packet::Message& will,
                                  int ttl) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  return will_store_->PutObject(client_id, will, ttl);
}

Result<packet::Message> SessionLevelStore::GetWill(std::string_view client_id) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  packet::Message m;
  if (Status st = will_store_->GetObject(client_id, &m); !st) {
    return Fail(st.error());
  }
  return m;
}

Status SessionLevelStore::AddDenyStore(std::string_view client_id, std::string_view text, int ttl) {
  if (!korvo::ValidName(client_id)) {
    return Fail(ErrBadName);
  }
  return deny_store_->Put(client_id, text, ttl);
}

bool SessionLevelStore::DenyStoreExists(std::string_view client_id) {
  return korvo::ValidName(client_id) && deny_store_->Exists(client_id);
}

Status SessionLevelStore::AddOfflineQueue(std::string_view client_id, const packet::Message& msg) {
  auto item = offline_queues_->EnqueueObject(client_id, msg);
  if (!item) {
    return Fail(item.error());
  }
  return {};
}

Result<packet::Message> SessionLevelStore::OfflineQueuesPeek(std::string_view client_id) {
  auto item = offline_queues_->Peek(client_id);
  if (!item) {
    return Fail(item.error());
  }
  return toMessage(*item);
}

Status SessionLevelStore::OfflineDeQueues(std::string_view client_id) {
  auto item = offline_queues_->Dequeue(client_id);
  if (!item) {
    return Fail(item.error());
  }
  return {};
}

Status SessionLevelStore::TopicEnqueueObject(const packet::Message& msg) {
  auto item = topic_queues_->EnqueueObject(msg.Topic, msg);
  if (!item) {
    return Fail(item.error());
  }
  return {};
}

Result<packet::Message> SessionLevelStore::TopicDequeueObject(std::string_view topic) {
  auto item = topic_queues_->Dequeue(topic);
  if (!item) {
    return Fail(item.error());
  }
  return toMessage(*item);
}

Result<std::vector<std::string>> SessionLevelStore::GetTopicQueueChans() {
  return topic_queues_->GetChans();
}

Result<std::int64_t> SessionLevelStore::GetTopicQueueLength(std::string_view topic) {
  return topic_queues_->Length(topic);
}

void SessionLevelStore::CleanSession(std::string_view client_id) {
  if (!korvo::ValidName(client_id)) {
    return;
  }
  (void)subscription_store_->DelMix(client_id);
  (void)ids_store_->Del(client_id);
  (void)will_store_->Del(client_id);
  (void)offline_queues_->Clear(client_id);
}

void SessionLevelStore::Close() {
  (void)retained_store_->Close();
  (void)offline_queues_->Close();
  (void)subscription_store_->Close();
  (void)subscription_client_->Close();
  (void)will_store_->Close();
  (void)ids_store_->Close();
  (void)deny_store_->Close();
  (void)topic_queues_->Close();
}

}  // namespace brontel::store
