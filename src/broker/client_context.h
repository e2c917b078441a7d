// What the broker's parts share: the options fixed at start (EngineOptions),
// the statistics counters (Stats) and the narrow view of the engine a client
// connection works with (ClientContext).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "broker/object_pool.h"
#include "packet/message.h"
#include "topic/tree.h"

namespace brontel::bufpool {
class SyncPool;
}
namespace brontel::packet {
class Publish;
class Subscribe;
class Unsubscribe;
}  // namespace brontel::packet
namespace brontel::store {
class Store;
class PkStore;
}  // namespace brontel::store

namespace brontel::broker {

class Backend;
class ClientRegistry;
class WorkerPool;
class WriteWatcher;

using RetainedTree = topic::Tree<packet::Message>;

// The options the engine works with, set once from the command line before
// the engine is built and never changed afterwards. Durations are as the
// options give them; times to live are whole seconds, 0 meaning no expiry.
struct EngineOptions {
  using Duration = std::chrono::nanoseconds;

  Duration PubLimitTimeup{0};   // least spacing of two PUBLISH of a client; 0 = off
  Duration PingLimitTimeup{0};  // least spacing of two PINGREQ of a client; 0 = off
  int InoutStoresTtl = 0;       // packet store entries
  int SubscriptionStoreTtl = 0;
  int IdsStoreTtl = 0;
  int WillStoreTtl = 0;
  int RetainedStoreTtl = 0;
  int DenyStoreTtl = 0;  // on the deny list after a broken limit
  int NullStoreTtl = 2;  // a new connection must log in within this time
  int PubFlush = 25;     // milliseconds; 0: every packet leaves in its own write
  int AuthStd = 0;       // 0 none, 1 JWT in the password, 2 extension service
  std::string JwtSecretKey;
  std::int64_t MaxClient = 0;  // 0 = no limit
  std::int64_t MaxPackLen = 268435455;
  Duration Atimeout{std::chrono::seconds(60)};  // read and write deadline of connections
  std::string PkStoreConnect;  // packet store: "", "redis://..." or "mongodb://..."
  std::string CoapAddress;     // address of the extension service
  Bytes CoapToken;             // token sent to the extension service
  std::string SysToken;        // token of the statistics endpoints
  int SysLimit = 5;            // seconds between two answers of the statistics endpoints
  std::string NodeName;        // this node's cluster name
  int ListenAt = 7947;         // UDP port of the cluster sync server
  Bytes SyncToken;             // token of cluster sync messages
  int OfflineLimit = 10;       // cluster re-join spacing, seconds
};

// The statistics counters ("/sys" reads them). Each changes only by atomic
// additions; relaxed order is enough, no other data is published through them.
struct Stats {
  std::atomic<std::int64_t> CurrentClient{0};  // logins accepted and not yet ended
  std::atomic<std::int64_t> TotalMaxClient{0};
  std::atomic<std::int64_t> CurrentSub{0};  // subscriptions held now, never below 0
  std::atomic<std::int64_t> TotalMaxSub{0};
  std::atomic<std::int64_t> TotalSend{0};  // bytes
  std::atomic<std::int64_t> TotalReceived{0};
  std::atomic<std::int64_t> MessageSend{0};  // packets
  std::atomic<std::int64_t> MessageReceived{0};
  std::atomic<std::int64_t> MessageRetained{0};
};

// What a Client uses of the engine. Every reference outlives the clients:
// the engine owns all of them and ends its clients' work before it dies.
struct ClientContext {
  const EngineOptions& opts;
  Stats& stats;
  Backend& backend;
  store::Store& sessions;  // deny list
  store::PkStore& pstore;
  bufpool::SyncPool& pool;  // read buffers and large packet bodies
  WorkerPool& workers;
  WriteWatcher& watcher;
  ClientRegistry& registry;
  ObjectPool<packet::Publish>& publishes;
  ObjectPool<packet::Subscribe>& subscribes;
  ObjectPool<packet::Unsubscribe>& unsubscribes;
};

}  // namespace brontel::broker
