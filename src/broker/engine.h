// The broker's hub: settings, statistics counters, stores, pools, the routing
// backend, and the MQTT listener with its readiness poller.
//
// DESIGN. The listener and every client connection are registered one-shot
// with one poller. A readiness report of the listener runs one accept on the
// accept task pool; a report of a client starts one executor task that reads
// and handles exactly one packet (Client::Receive) and then re-arms the
// registration, so at most one task reads a connection at a time. Deliveries
// to a client (Client::Publish) run on other tasks and meet the reply path in
// the client's writer, whose lock orders the writes.
//
// An Engine is built once at start-up, lives for the whole process and is
// closed once by the shutdown sequence. Its public fields form a plain record
// shared with the backend and the other doors: the settings are written before
// serving starts and only read afterwards; counters and flags are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "broker/object_pool.h"
#include "bufpool/bufpool.h"
#include "packet/message.h"
#include "poller/poller.h"
#include "store/pkstore.h"
#include "store/store.h"
#include "topic/tree.h"

namespace brontel::taskpool {
class Pool;
}
namespace brontel::packet {
class Publish;
class Subscribe;
class Unsubscribe;
}  // namespace brontel::packet

namespace brontel::broker {

class Backend;
class Client;
class WorkerPool;

// Largest packet the broker reads when -mpl is 0: the largest remaining
// length MQTT can express.
inline constexpr std::int64_t kMaxPacketLength = 268435455;

// Opens a listening TCP socket on "host:port" (an empty host: all
// interfaces, IPv6 and IPv4 when the machine has IPv6). Errors name the
// address and the failing step.
[[nodiscard]] Result<UniqueFd> OpenListener(std::string_view address);

// The data directory for an executable at `exe_path` (argv[0]): the absolute
// form of its directory followed by "/data" ("/data" for the root).
[[nodiscard]] Result<std::string> DataDirFor(std::string_view exe_path);

// The local (peer false) or remote (peer true) address of a socket as
// "host:port", "[v6host]:port" for IPv6; "" when it cannot be read.
std::string SocketAddrText(int fd, bool peer);

class Engine {
 public:
  using Duration = std::chrono::nanoseconds;
  using SysClock = std::chrono::system_clock;

  // Builds the engine, its pools and stores, loads the retained messages, and
  // starts the topic-queue runner and the publish worker pool. `exe_path` is
  // the executable's path (argv[0]); the data directory "data" lies beside it.
  // Any failure stops the process (fatal error, status 2); a packet-store text
  // naming a Redis or MongoDB server stops it while those stores are not built.
  [[nodiscard]] static std::unique_ptr<Engine> NewEngineWithBackend(
      std::unique_ptr<broker::Backend> backend, std::string pk_store_connect, int inout_ttl,
      std::string_view exe_path);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Creates the poller and registers the listening socket; returns at once.
  // Accepting then goes on from the poller's thread. Requires: a non-blocking
  // or blocking listening TCP socket; the engine keeps it open until it dies.
  void Accept(UniqueFd listener);

  // Admits one accepted connection (runs on an accept task): client limit,
  // non-blocking mode, deadline wrapper, Client, poller registration.
  void Handle(UniqueFd conn);

  // Ends the engine's work: sets `closing`, stops the topic-queue runner,
  // writes the retained messages back, closes the stores and flushes every
  // subscribed client's writer. Called once by the shutdown sequence.
  void Close();

  // The "$queue/" drain: runs until `quit` is closed. Started on its own
  // thread by NewEngineWithBackend. Defined with the routing backend.
  void TopicQueueRunner();

  // The data directory the engine uses ("<executable dir>/data").
  const std::string& DataDir() const { return data_dir_; }

  // Address the listener is bound to, as "host:port" ("[::]:1883").
  std::string ListenerAddr() const;

  // --- fields, in the order of the engine record ---

  std::unique_ptr<broker::Backend> Backend;

  Duration PubLimitTimeup{0};         // least spacing of two PUBLISH of a client; 0 = off
  Duration PingLimitTimeup{0};        // least spacing of two PINGREQ of a client; 0 = off
  std::int64_t DefaultReadLimit = 0;  // unused; the read limit is MaxPackLen
  int InoutStoresTtl = 0;             // seconds, packet store entries
  int SubscriptionStoreTtl = 0;       // seconds, stored subscriptions
  int IdsStoreTtl = 0;                // seconds, stored packet-identifier counters
  int WillStoreTtl = 0;               // seconds, stored wills
  int RetainedStoreTtl = 0;           // seconds, retained messages written back by Close
  int DenyStoreTtl = 0;               // seconds on the deny list after a broken limit
  int NullStoreTtl = 0;               // seconds a new connection may stay without an accepted login
  int SysLimit = 0;                   // seconds between two answers of the statistics endpoints
  int PubFlush = 0;                   // write delay of every client's writer, milliseconds
  std::atomic<SysClock::time_point> LastSysTime;
  std::atomic<SysClock::time_point> LastBrokerTime;
  int AuthStd = 0;  // 0 none, 1 JWT in the password, 2 extension service
  std::string JwtSecretKey;
  std::int64_t MaxClient = 0;  // 0 = no limit
  std::atomic<std::int64_t> CurrentClient{0};
  std::atomic<std::int64_t> TotalMaxClient{0};
  std::int64_t MaxPackLen = kMaxPacketLength;
  std::atomic<std::int64_t> CurrentSub{0};
  std::atomic<std::int64_t> TotalMaxSub{0};
  std::atomic<std::int64_t> TotalSend{0};
  std::atomic<std::int64_t> TotalReceived{0};
  std::atomic<std::int64_t> MessageSend{0};
  std::atomic<std::int64_t> MessageReceived{0};
  std::atomic<std::int64_t> MessageRetained{0};
  std::atomic<bool> closing{false};  // shutdown has begun
  std::unique_ptr<store::Store> sessionStore;
  std::unique_ptr<store::PkStore> pstore;
  std::string PkStoreConnet;
  std::atomic<bool> working{false};  // a pass of the topic-queue runner is under way
  Chan<bool> quit{1};                // closed by Close; ends the topic-queue runner
  std::unique_ptr<topic::Tree<packet::Message>> retainedMessages;
  std::unique_ptr<taskpool::Pool> Acpool;
  Duration Atimeout{std::chrono::seconds(60)};  // read and write deadline of connections
  std::unique_ptr<poller::Poller> poller;
  std::unique_ptr<bufpool::SyncPool> Pool;        // packet bodies and encoding
  std::unique_ptr<bufpool::SyncPool> PoolHeader;  // 5-byte header detection
  ObjectPool<packet::Publish> PoolPubPkt;
  ObjectPool<packet::Subscribe> PoolSubPkt;
  ObjectPool<packet::Unsubscribe> PoolUnSubPkt;
  // PINGREQ and PINGRESP have no fields: one shared record each serves every
  // client, so those two pools are the records themselves (see client.cc).
  Bytes CoapToken;          // token sent to the extension service
  std::string CoapAddress;  // address of the extension service
  std::string SysToken;     // token of the statistics endpoints
  std::string nodeName;     // this node's cluster name
  int ListenAt = 0;         // UDP port of the cluster sync server
  Bytes SyncToken;          // token of cluster sync messages
  int OfflineLimit = 0;     // cluster reconnect spacing, seconds
  std::unique_ptr<WorkerPool> PublishWorker;
  // The extension-service connection (CoapClient), the membership instance
  // (MemberList) and the cluster maps (Coaps, cluster) join this record with
  // the CoAP and cluster modules.

 private:
  Engine();
  void onListenerReady();
  void onClientReady(const std::shared_ptr<Client>& client, poller::Event events);
  void runClientReport(const std::shared_ptr<Client>& client, poller::Event events);
  void continueClient(const std::shared_ptr<Client>& client);
  // Stops watching a client whose Receive failed and, unless its login was
  // refused, cleans it up.
  void endClient(const std::shared_ptr<Client>& client, const Error& err);

  std::string data_dir_;
  UniqueFd listener_;
  std::unique_ptr<poller::Desc> listener_desc_;
  std::unique_ptr<Chan<Status>> accept_result_;  // capacity 1; one accept at a time
  std::jthread queue_runner_;
};

}  // namespace brontel::broker
