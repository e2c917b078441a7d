/*
 * Implements the hooks the Engine calls for login, session setup, subscriptions, publishing and
 * client shutdown. Two topic trees work together: subscribedClients maps filters to connected
 * clients, and offlineSubscriptions maps filters to the ids of absent persistent clients. The
 * session store's subscription records decide what Terminate takes back out of subscribedClients.
 * An optional extension service is asked through CoapSend during logins, subscriptions,
 * unsubscriptions and publishes, and told of refusals through CoapSendError. Open must run first,
 * since every other hook uses the engine it saves.
 */
#include "broker/korvo_backend.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "broker/client.h"
#include "broker/engine.h"
#include "broker/jwt.h"
#include "broker/worker_pool.h"
#include "session/memory_session.h"
#include "session/session.h"
#include "store/pkstore.h"
#include "store/store.h"
#include "topic/topic.h"

namespace brontel::broker {
namespace {

using nlohmann::json;

// $share/ names reach a single subscriber and get an extra check in Subscribe; $queue/ names go to
// the session store's topic queue.
constexpr std::string_view kSharePrefix = "$share/";
constexpr std::string_view kQueuePrefix = "$queue/";

// True when `answer` holds `key` as the boolean true.
bool isTrue(const json& answer, const char* key) {
  // A missing key, the text "true" or the number 1 all count as false.
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Lowers a counter by one without letting it fall below 0.
void decrementFloor(std::atomic<std::int64_t>& counter) {
  // The compare-exchange loop keeps a concurrent change from being lost, and at 0 it stores 0
  // again rather than -1.
  std::int64_t v = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(v, v > 0 ? v - 1 : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::unique_ptr<KorvoBackend> KorvoBackend::NewKorvoBackend() {
  return std::make_unique<KorvoBackend>();
}

KorvoBackend::KorvoBackend() = default;
KorvoBackend::~KorvoBackend() = default;

// Both the service and the cluster link may stay unset; hasExtension and the null check in Publish
// make them optional.
void KorvoBackend::SetExtensionService(std::shared_ptr<ExtensionService> service) {
  extension_ = std::move(service);
}

void KorvoBackend::SetClusterLink(std::shared_ptr<ClusterLink> link) { cluster_ = std::move(link); }

bool KorvoBackend::hasExtension() const { return extension_ != nullptr; }

// Authenticate's service mode calls this without checking hasExtension, so with no service every
// such login ends in ErrPluginDeny.
Result<json> KorvoBackend::CoapSend(std::string_view path, const json& fields) {
  if (!extension_) {
    return Fail(ErrNoExtensionService);
  }
  return extension_->Request(path, fields);
}

// A notice with no answer, and nothing happens without a service.
void KorvoBackend::CoapSendError(std::string_view path, const json& fields) {
  if (extension_) {
    extension_->Notify(path, fields);
  }
}

// Keeps the engine for every later hook and rebuilds the offline tree from stored subscriptions.
// Persistent clients that are absent at start-up therefore keep collecting messages.
void KorvoBackend::Open(Engine& engine) {
  engine_ = &engine;
  for (const auto& [client_id, filter] : engine.sessionStore().GetSubscriptionStoreAllByMixKeys()) {
    offlineSubscriptions.Add(filter, client_id);
  }
}

// Flushes every client held in the subscription tree and ignores flush errors.
void KorvoBackend::Flush() {
  for (const ClientPtr& c : subscribedClients.All()) {
    (void)c->Flush();
  }
}

Result<bool> KorvoBackend::Authenticate(const ClientPtr& client, std::string_view username,
                                        std::string_view password) {
  Engine& e = *engine_;
  // During shutdown every login is refused with false rather than an error.
  if (e.closing()) {
    return false;
  }
  // AuthStd 0 accepts anyone, 1 takes the password as a JWT signed with JwtSecretKey, and any
  // other value asks the extension service.
  switch (e.options().AuthStd) {
    case 0:
      break;
    case 1:
      // A bad token is a plain refusal (false), not an error, and the service is not involved.
      if (!VerifyHMACToken(password, e.options().JwtSecretKey, std::chrono::system_clock::now())) {
        return false;
      }
      break;
    default: {
      const std::string& cid = client->ClientID();
      json fields = {{"cid", cid},
                     {"username", std::string(username)},
                     {"password", std::string(password)},
                     {"remote", client->RemoteAddr()}};
      // An empty client id is refused without asking the service, which is only told through a
      // notice with "ok" false and err "clientId null".
      if (cid.empty()) {
        fields["ok"] = false;
        fields["err"] = "clientId null";
        CoapSendError("/auth", fields);
        return false;
      }
      // A client id in the deny store is refused silently, with neither a request nor a notice.
      if (e.sessionStore().DenyStoreExists(cid)) {
        return false;
      }
      fields["ok"] = true;
      auto answer = CoapSend("/auth", fields);
      // A failed request, an answer that is not an object, or an "ok" that is not boolean true all
      // end in ErrPluginDeny rather than false.
      if (!answer || !answer->is_object() || !isTrue(*answer, "ok")) {
        Log("extend service not response", e.options().CoapAddress, "please check away");
        return Fail(ErrPluginDeny);
      }
      break;
    }
  }
  // Reached only by an accepted login, so both counters count accepted logins; Terminate lowers
  // CurrentClient again.
  e.stats().CurrentClient.fetch_add(1, std::memory_order_relaxed);
  e.stats().TotalMaxClient.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Result<SetupResult> KorvoBackend::Setup(const ClientPtr& client, std::string_view client_id) {
  Engine& e = *engine_;
  if (e.closing()) {
    return Fail(ErrBackendClosing);
  }
  if (client_id.empty()) {
    return Fail(ErrClientIDNull);
  }
  // Online again: its offline filters stop collecting.
  offlineSubscriptions.Clear(std::string(client_id));

  // A fresh session every time. For a clean session it comes back empty with false, after the
  // store's data for the id is dropped.
  auto sess = std::make_shared<session::MemorySession>();
  if (client->CleanSession()) {
    e.sessionStore().CleanSession(client_id);
    return SetupResult{std::move(sess), false};
  }
  // A stored 65535 wraps to 1, so 0 is never handed out; a stored 7 starts the counter at 8.
  if (auto id = e.sessionStore().GetId(client_id)) {
    // The stored value is the last identifier used, whose PUBLISH may still
    // await its acknowledgement (it is re-sent at this login): go on after
    // it rather than hand it out again. 0 (none used) starts at 1.
    sess->Counter().Set(*id == 65535 ? 1 : static_cast<packet::ID>(*id + 1));
  }
  // The stored will and subscriptions are loaded into the new session. The flag is true on every
  // non-clean path, whether or not anything was stored.
  if (auto will = e.sessionStore().GetWill(client_id)) {
    (void)sess->SaveWill(std::make_shared<const packet::Message>(std::move(*will)));
  }
  for (packet::Subscription& sub : e.sessionStore().GetSubscriptionStoreAllByObjectMix(client_id)) {
    (void)sess->SaveSubscription(std::make_shared<const packet::Subscription>(std::move(sub)));
  }
  return SetupResult{std::move(sess), true};
}

// Delivering what was queued while the client was away is left to the client, and its result is
// ignored.
void KorvoBackend::QueueOffline(const ClientPtr& client) { (void)client->DeliverOffline(); }

Status KorvoBackend::Terminate(const ClientPtr& client, const Error& reason) {
  Engine& e = *engine_;
  const std::string& cid = client->ClientID();
  // When client->first() is true, only the notice and the CurrentClient decrement happen. Its
  // subscriptions, packets and session are left untouched.
  if (client->first()) {
    if (hasExtension()) {
      CoapSendError("/term", json{{"cid", cid}, {"ok", false}, {"err", "leave on ddos"}});
    }
    e.stats().CurrentClient.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  if (hasExtension()) {
    CoapSendError("/term", json{{"cid", cid}, {"ok", false}, {"err", reason.text()}});
  }
  e.stats().CurrentClient.fetch_sub(1, std::memory_order_relaxed);

  // Each recorded filter leaves the tree and lowers CurrentSub once. The floor at 0 covers records
  // that never raised it, such as filters an extension service added in Subscribe. The empty
  // filter afterwards then drops all of the client's records at once.
  for (const std::string& filter : e.sessionStore().GetSubscriptionClientAllByKVMix(cid)) {
    subscribedClients.Remove(filter, client);
    decrementFloor(e.stats().CurrentSub);
  }
  (void)e.sessionStore().DelSubscriptionClientMix(cid, "");

  const std::shared_ptr<session::Session>& sess = client->Session();
  // A clean session leaves nothing behind: its stored packets and session are reset, and no id,
  // will or subscription is written.
  if (client->CleanSession()) {
    (void)e.packetStore().ResetPackets(cid);
    if (sess) {
      (void)sess->Reset();
    }
    return {};
  }
  if (!sess) {
    return {};
  }
  // The last id used is stored so that Setup can resume after it.
  const packet::ID last = static_cast<packet::ID>(sess->NextID() - 1);
  (void)e.sessionStore().AddId(cid, last, e.options().IdsStoreTtl);
  // Only a will that is present and non-null is stored.
  if (auto will = sess->LookupWill(); will && *will) {
    (void)e.sessionStore().AddWill(cid, **will, e.options().WillStoreTtl);
  }
  auto subs = sess->AllSubscriptions();
  // A failure to list the subscriptions returns before the client is flushed.
  if (!subs) {
    return Fail(subs.error());
  }
  for (const session::SubscriptionRef& sub : *subs) {
    if (!sub || sub->QOS == 0) {
      continue;  // QoS 0 subscriptions are not kept for an absent client
    }
    // Each kept filter joins the offline tree at once, so messages for it are queued from now on,
    // and is stored with the subscription TTL.
    offlineSubscriptions.Add(sub->Topic, cid);
    (void)e.sessionStore().AddSubscriptionStore(cid, sub->Topic, *sub,
                                                e.options().SubscriptionStoreTtl);
  }
  (void)client->Flush();
  return {};
}

// Order: check the filter, ask the service (which may add filters or refuse), record and count the
// subscription, then store it for a persistent session.
Status KorvoBackend::Subscribe(const ClientPtr& client, const packet::Subscription& subscription) {
  Engine& e = *engine_;
  store::Store& st = e.sessionStore();
  const std::string& cid = client->ClientID();
  const std::string& filter = subscription.Topic;
  // Builds the base fields fresh for each use, since refusals and the request add different keys.
  auto fields = [&] { return json{{"cid", cid}, {"topic", filter}, {"qos", subscription.QOS}}; };

  // A filter that fails the check is refused with the check's own error, and the service is only
  // told.
  if (auto ok = topic::Check(filter, true); !ok) {
    if (hasExtension()) {
      json f = fields();
      f["ok"] = false;
      f["err"] = "topic error";
      CoapSendError("/sub", f);
    }
    return ok;
  }
  // Shared filters must also pass the check with false that Publish applies to topic names.
  if (filter.starts_with(kSharePrefix)) {
    if (auto ok = topic::Check(filter, false); !ok) {
      if (hasExtension()) {
        json f = fields();
        f["ok"] = false;
        f["err"] = "$share topic " + ok.error().text();
        CoapSendError("/sub", f);
      }
      return ok;
    }
  }

  if (hasExtension()) {
    json f = fields();
    f["ok"] = true;
    auto answer = CoapSend("/sub", f);
    // The answer counts only when it is an object with a boolean "ok"; a failed request or any
    // other answer lets the subscription go ahead.
    if (answer && answer->is_object()) {
      auto ok = answer->find("ok");
      if (ok != answer->end() && ok->is_boolean()) {
        auto extra = answer->find("topic");
        // Extra filters listed under "topic" with "rep" true are added even when "ok" is false,
        // before the refusal below, and they do not raise CurrentSub.
        if (isTrue(*answer, "rep") && extra != answer->end() && extra->is_array()) {
          for (const json& el : *extra) {
            if (!el.is_string()) {
              continue;
            }
            const std::string& more = el.get_ref<const std::string&>();
            // Empty names and filters already recorded for the client are skipped, so a repeated
            // answer adds no duplicate.
            if (more.empty() || st.GetSubscriptionClientExistsMix(cid, more)) {
              continue;
            }
            // Only a filter whose record is written enters the tree, so that
            // Terminate, which walks the records, can take it out again.
            if (st.AddSubscriptionClientMix(cid, more)) {
              subscribedClients.Add(more, client);
            }
          }
        }
        // The requested filter stays unrecorded, while extra filters added above remain.
        if (!ok->get<bool>()) {
          return Fail(ErrPluginDeny);
        }
      }
    }
  }

  // A filter already recorded is neither added nor counted again, but a resubscribe still reaches
  // the store update below.
  if (!st.GetSubscriptionClientExistsMix(cid, filter)) {
    // Without its record the client could never be taken out of the tree.
    if (auto added = st.AddSubscriptionClientMix(cid, filter); !added) {
      return added;
    }
    subscribedClients.Add(filter, client);
    e.stats().CurrentSub.fetch_add(1, std::memory_order_relaxed);
    e.stats().TotalMaxSub.fetch_add(1, std::memory_order_relaxed);
  }
  if (!client->CleanSession()) {
    // Written when made, not only when the client leaves: a persistent
    // session keeps its subscriptions across any stop of the broker. A QoS 0
    // subscription is not kept for an absent client, so it replaces a
    // stored one of the same filter by deleting it.
    if (subscription.QOS > 0) {
      (void)st.AddSubscriptionStore(cid, filter, subscription, e.options().SubscriptionStoreTtl);
    } else {
      (void)st.DelSubscriptionStore(cid, filter);
    }
  }
  return {};
}

// The local removal happens before the service is asked, so the service can add further removals
// but cannot stop this one.
Status KorvoBackend::Unsubscribe(const ClientPtr& client, std::string_view filter) {
  Engine& e = *engine_;
  store::Store& st = e.sessionStore();
  const std::string& cid = client->ClientID();
  // Same filter check as Subscribe; on failure the service is told and nothing is removed.
  if (auto ok = topic::Check(filter, true); !ok) {
    if (hasExtension()) {
      CoapSendError(
          "/unsub",
          json{
              {"cid", cid}, {"topic", std::string(filter)}, {"ok", false}, {"err", "topic error"}});
    }
    return ok;
  }
  // Only a subscription held counts down, so the counter keeps meaning the
  // subscriptions held now.
  if (st.GetSubscriptionClientExistsMix(cid, filter)) {
    subscribedClients.Remove(filter, client);
    (void)st.DelSubscriptionClientMix(cid, filter);
    decrementFloor(e.stats().CurrentSub);
  }
  // A persistent session's stored copy is deleted too, even when no live record existed.
  if (!client->CleanSession()) {
    (void)st.DelSubscriptionStore(cid, filter);
  }

  if (hasExtension()) {
    auto answer =
        CoapSend("/unsub", json{{"cid", cid}, {"topic", std::string(filter)}, {"ok", true}});
    // Extra removals need both "ok" and "rep" true, and they do not lower CurrentSub.
    if (answer && answer->is_object() && isTrue(*answer, "ok") && isTrue(*answer, "rep")) {
      auto extra = answer->find("topic");
      if (extra != answer->end() && extra->is_array()) {
        for (const json& el : *extra) {
          // An empty filter would make the store drop every record of the client.
          if (!el.is_string() || el.get_ref<const std::string&>().empty()) {
            continue;
          }
          const std::string& more = el.get_ref<const std::string&>();
          subscribedClients.Remove(more, client);
          (void)st.DelSubscriptionClientMix(cid, more);
        }
      }
    }
  }
  return {};
}

// The message is copied into the retained store under its topic, and the engine is told of the
// change; the client is unused.
void KorvoBackend::StoreRetained(const ClientPtr& /*client*/, const packet::Message& message) {
  engine_->stats().MessageRetained.fetch_add(1, std::memory_order_relaxed);
  engine_->retained().Set(message.Topic, message.Copy());
  engine_->RetainedChanged();
}

// Empties the topic's retained slot and tells the engine; MessageRetained is lowered once per
// call.
void KorvoBackend::ClearRetained(const ClientPtr& /*client*/, std::string_view topic) {
  engine_->stats().MessageRetained.fetch_sub(1, std::memory_order_relaxed);
  engine_->retained().Empty(topic);
  engine_->RetainedChanged();
}

// Every retained message matching the filter is delivered to the client, and delivery errors are
// ignored.
void KorvoBackend::QueueRetained(const ClientPtr& client, std::string_view filter) {
  for (packet::Message& msg : engine_->retained().Search(filter)) {
    (void)client->Deliver(std::make_shared<const packet::Message>(std::move(msg)));
  }
}

// Order: wildcard check, then a service request that may rewrite topic and payload. After that,
// "$" topics are handled apart, and every other message is routed locally and then forwarded to
// the cluster.
Status KorvoBackend::Publish(const ClientPtr& client, MessagePtr message) {
  // The extension service's fields, as first sent; built only when one is
  // connected, so the plain path allocates nothing for them.
  json fields;
  if (hasExtension()) {
    fields = json{{"cid", client->ClientID()},
                  {"topic", message->Topic},
                  {"qos", message->QOS},
                  {"payload", Base64Encode(message->Payload.view())}};
  }
  // Tells the service of a refusal with the first-sent fields plus "ok" false and the text, then
  // returns err.
  auto refuse = [&](const Error& err, std::string text) {
    if (hasExtension()) {
      json f = fields;
      f["ok"] = false;
      f["err"] = std::move(text);
      CoapSendError("/pub", f);
    }
    return Fail(err);
  };

  // A topic name never holds wildcards: a message published on "a/+" must
  // not reach the subscribers of "a/#".
  if (auto ok = topic::Check(message->Topic, false); !ok) {
    return refuse(ok.error(), "topic error");
  }

  if (hasExtension()) {
    json f = fields;
    f["ok"] = true;
    auto answer = CoapSend("/pub", f);
    // A rewrite needs both "ok" and "rep" true. Otherwise, including a failed request or "ok"
    // false, the message goes on unchanged.
    if (answer && answer->is_object() && isTrue(*answer, "ok") && isTrue(*answer, "rep")) {
      auto t = answer->find("topic");
      auto p = answer->find("payload");
      const bool new_topic = t != answer->end() && t->is_string();
      const bool new_payload = p != answer->end() && p->is_string();
      if (new_topic || new_payload) {
        // The original stays untouched: a copy gets the new topic or payload and replaces the
        // pointer for the rest of this call. An answer with only "payload" keeps the topic and
        // swaps the bytes.
        packet::Message changed = message->Copy();
        if (new_topic) {
          changed.Topic = t->get<std::string>();
        }
        if (new_payload) {
          changed.Payload = Bytes(p->get<std::string>());
        }
        message = std::make_shared<const packet::Message>(std::move(changed));
      }
    }
  }

  const std::string& name = message->Topic;
  // "$" names are parsed first. A $share/ message reaches at most one subscriber, a $queue/
  // message is stored in the topic queue, and any other "$" name is dropped without error.
  if (name.starts_with('$')) {
    auto normalised = topic::Parse(name, false);
    if (!normalised) {
      return refuse(normalised.error(), "$share topic " + normalised.error().text());
    }
    if (name.starts_with(kSharePrefix)) {
      // One receiver: the first matching subscriber not busy delivering.
      for (const ClientPtr& c : subscribedClients.Match(*normalised)) {
        // Busy clients are skipped. If all are busy, the message reaches nobody and the publish
        // still succeeds.
        if (!c->working()) {
          (void)c->Deliver(message);
          return {};
        }
      }
      return {};
    }
    if (name.starts_with(kQueuePrefix)) {
      // Only QoS 0 messages may be queued; any other QoS is refused with ErrQueueQOS.
      if (message->QOS != 0) {
        return refuse(ErrQueueQOS, ErrQueueQOS.text());
      }
      if (auto queued = engine_->sessionStore().TopicEnqueueObject(*message); !queued) {
        return refuse(queued.error(), queued.error().text());
      }
      return {};
    }
    return {};  // other "$" topics reach nobody
  }

  routeLocal(message);
  // Forwarding happens after local routing and only for ordinary topics, never for "$" ones.
  if (cluster_) {
    cluster_->Forward(message);
  }
  return {};
}

// Skips the extension service, the "$" handling and the cluster: a valid topic name is just routed
// locally.
Status KorvoBackend::PublishMono(MessagePtr message) {
  if (auto ok = topic::Check(message->Topic, false); !ok) {
    return ok;
  }
  routeLocal(message);
  return {};
}

// Each matching online client gets a job on the worker pool that shares the message. Each matching
// offline client id gets a copy in its offline queue in the session store.
void KorvoBackend::routeLocal(const MessagePtr& message) {
  Engine& e = *engine_;
  // Per-thread result lists, reused so that routing allocates nothing once
  // they have grown; emptied before returning so they keep no client alive.
  thread_local std::vector<ClientPtr> clients;
  thread_local std::vector<std::string> offline;
  subscribedClients.Match(message->Topic, clients);
  for (ClientPtr& c : clients) {
    e.workers().Submit(Job{std::move(c), message});
  }
  clients.clear();
  offlineSubscriptions.Match(message->Topic, offline);
  for (const std::string& cid : offline) {
    (void)e.sessionStore().AddOfflineQueue(cid, *message);
  }
  offline.clear();
}

// A topic that parses but matches nobody is an error, ErrNotClients, so callers can tell "no
// receivers" apart from a bad topic.
Result<std::vector<ClientPtr>> KorvoBackend::GetMatchTopicClients(std::string_view topic) {
  auto normalised = topic::Parse(topic, false);
  if (!normalised) {
    return Fail(normalised.error());
  }
  auto clients = subscribedClients.Match(*normalised);
  if (clients.empty()) {
    return Fail(ErrNotClients);
  }
  return clients;
}

}  // namespace brontel::broker
