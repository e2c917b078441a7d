#pragma once

// The routing backend: the one door through which the engine and the client
// flows reach logins, sessions, subscriptions, retained messages and message
// routing. The broker has one implementation, KorvoBackend
// (korvo_backend.h), chosen at start-up and owned by the engine.
//
// Every operation that takes a client takes the shared reference the engine
// created the client with: the backend keeps such references in its routing
// trees (compared by identity) and hands them to its publish workers, so the
// client stays alive while a delivery to it is queued or running.
//
// What the backend uses of a Client: ClientID(), CleanSession(), Session(),
// RemoteAddr(), the `first` flag (login not finished), the `working` flag
// (deliveries wait or run), Deliver(message) and DeliverOffline() (queue
// deliveries on the client's lane) and Flush() (push out what it holds).

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packet/message.h"

namespace brontel::session {
class Session;
}  // namespace brontel::session

namespace brontel::broker {

class Client;
class Engine;

// Error texts of the backend; callers compare them by value.
inline const Error ErrClientIDNull{"client id null"};
inline const Error ErrPluginDeny{"plugin deny"};
inline const Error ErrNotClients{"not clients"};
inline const Error ErrQueueQOS{"$queue topic qos only be 0"};
// Setup called after the engine began to close (the login raced shutdown).
inline const Error ErrBackendClosing{"broker closing"};

// The result of Setup: the connection's new session and whether a persistent
// session was taken up (true for every CONNECT with clean session clear).
struct SetupResult {
  std::shared_ptr<session::Session> session;
  bool resumed = false;
};

// A message as routed: shared read-only between the publisher and every
// delivery job, so it must not change once handed to the backend.
using MessagePtr = std::shared_ptr<const packet::Message>;
using ClientPtr = std::shared_ptr<Client>;

// Backend is the routing core. Implementations are safe for concurrent use
// from any task; none of the operations below holds a lock of the backend
// while it calls a client or a store.
class Backend {
 public:
  virtual ~Backend() = default;

  // Binds the backend to the engine (kept by reference; the engine outlives
  // the backend's use) and loads what must survive restarts. Called once at
  // start-up, after the engine is built and before the listener opens.
  virtual void Open(Engine& engine) = 0;

  // The login check of a CONNECT. true: accepted and counted in CurrentClient
  // and TotalMaxClient (Terminate lowers CurrentClient again). false: refused,
  // the caller answers CONNACK 5. An error: the caller ends the connection
  // without CONNACK ("plugin deny" when the extension service gave no
  // positive answer). Refuses every login while the engine is closing. May
  // block for the extension service's answer (at most about 2 s).
  [[nodiscard]] virtual Result<bool> Authenticate(const ClientPtr& client,
                                                  std::string_view username,
                                                  std::string_view password) = 0;

  // Makes the session of a connection whose login was accepted. For clean
  // session the client's stored state is dropped and resumed is false; for a
  // persistent session the stored packet identifier, will and subscriptions
  // are loaded and resumed is true, whether or not anything was stored.
  // Fails with ErrClientIDNull for an empty identifier, and with
  // ErrBackendClosing when the engine began closing after the login.
  [[nodiscard]] virtual Result<SetupResult> Setup(const ClientPtr& client,
                                                  std::string_view client_id) = 0;

  // Delivers, through the client's lane, the messages queued for a
  // persistent session while it was away, oldest first, ahead of every
  // delivery queued after this call. A message whose delivery fails stays
  // queued.
  virtual void QueueOffline(const ClientPtr& client) = 0;

  // The end of a logged-in client: the extension service is told, counters
  // lowered, the client leaves the routing trees; a clean session's in-flight
  // packets are dropped, a persistent session's identifier, will and QoS 1/2
  // subscriptions are stored and its writer flushed. `reason` is why the
  // connection ended. Store errors are ignored.
  [[nodiscard]] virtual Status Terminate(const ClientPtr& client, const Error& reason) = 0;

  // Registers one subscription (already saved in the client's session); a
  // persistent session's QoS 1/2 subscription is also written to the
  // session store at once, so it survives any stop of the broker.
  // Fails with the topic parser's error for an invalid filter (a "$share/"
  // filter may hold no wildcard) and with ErrPluginDeny when the extension
  // service refuses; the caller then ends the connection without SUBACK.
  // Subscribing to a filter the client already holds changes nothing here.
  [[nodiscard]] virtual Status Subscribe(const ClientPtr& client,
                                         const packet::Subscription& subscription) = 0;

  // Removes one subscription, whether or not the client held it, also from
  // the session store. Fails only for an invalid filter; the caller ignores
  // the result.
  [[nodiscard]] virtual Status Unsubscribe(const ClientPtr& client, std::string_view filter) = 0;

  // Keeps a copy of `message` as the retained message of its topic, replacing
  // the earlier one; written to the session store within about a second.
  virtual void StoreRetained(const ClientPtr& client, const packet::Message& message) = 0;

  // Drops the retained message of a topic (none there is no error).
  virtual void ClearRetained(const ClientPtr& client, std::string_view topic) = 0;

  // Delivers the retained messages that match `filter` through the client's
  // lane, behind the deliveries already queued for it.
  virtual void QueueRetained(const ClientPtr& client, std::string_view filter) = 0;

  // Routes a message an MQTT client published: extension service, the "$"
  // topic families ("$share/" to one idle subscriber, "$queue/" into a
  // persistent queue, other "$" topics nowhere), delivery to every matching
  // connected client through the publish workers (one job per client),
  // offline queues of matching persistent sessions, cluster forwarding. May
  // return before the deliveries are done; blocks while the worker pool's job
  // queue is full. An error ends the publisher's connection: the topic
  // parser's error, ErrQueueQOS for a "$queue/" message above QoS 0, a queue
  // store error, or the failed delivery of a "$share/" message.
  [[nodiscard]] virtual Status Publish(const ClientPtr& client, MessagePtr message) = 0;

  // Routes a message locally: connected subscribers and offline queues only,
  // without extension service, "$" rules or cluster forwarding. For wills,
  // cluster sync, HTTP and CoAP publications. Fails only on an invalid topic.
  [[nodiscard]] virtual Status PublishMono(MessagePtr message) = 0;

  // The connected clients whose filters match a topic name, each once, in the
  // tree's match order. Fails with the parser's error for a filter or an
  // empty topic, and with ErrNotClients when none matches.
  [[nodiscard]] virtual Result<std::vector<ClientPtr>> GetMatchTopicClients(
      std::string_view topic) = 0;

  // Pushes out what every subscribed client's writer holds; results ignored.
  virtual void Flush() = 0;
};

}  // namespace brontel::broker
