// The broker's hub: the options fixed at start, the statistics counters, the
// stores, the routing backend, and the MQTT listener with its readiness
// poller.
//
// DESIGN. The listener and every client connection are registered one-shot
// with one poller. A readiness report of the listener accepts, on the
// poller's thread, the connections waiting (at most kAcceptBurst per report)
// and registers each; accepting never waits for anything. A report of a
// client starts one executor task that reads what the socket holds, handles
// every complete packet and keeps a partial one for the next report; then it
// re-arms the registration, so at most one task reads a connection at a time
// and no thread waits for a slow sender. Replies go to the connection's
// Outbox (outbox.h), which never blocks: bytes the socket does not take wait
// there and leave when it becomes writable. Every delivery to a client, live,
// retained, offline, "$share/" or "$queue/", goes through that client's lane
// of the publish worker pool (worker_pool.h), so one ordering rule holds for
// all of them.
//
// Lock order where locks nest: a delivery lane's lock, then the worker
// pool's run-queue lock; an Outbox's lock, then the write watcher's lock.
// No other lock of the broker is held while another is taken.
//
// Where the other doors attach: the extension service and the cluster link
// are installed on the backend (KorvoBackend::SetExtensionService,
// SetClusterLink) before Accept; the HTTP and CoAP publish endpoints route
// through backend().PublishMono and read stats(); all of them check
// closing().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "broker/client_context.h"
#include "packet/message.h"
#include "poller/poller.h"
#include "topic/tree.h"

namespace brontel::broker {

class Backend;
class Client;
class TopicQueueRunner;

// Largest packet the broker reads when -mpl is 0: the largest remaining
// length MQTT can express.
inline constexpr std::int64_t kMaxPacketLength = 268435455;

// Connections accepted per readiness report of the listener, so that a flood
// of connections cannot hold the poller's thread from the other reports.
inline constexpr int kAcceptBurst = 64;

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

// Switches on TCP keep-alive probes for an accepted socket: a peer that
// vanished without closing is noticed after about two minutes.
void SetKeepAlive(int fd);

// Connected clients by client identifier, so that a second connection with
// the same identifier takes the session over. Thread-safe.
class ClientRegistry {
 public:
  // Records `client` under `id` and returns the client it replaces, if that
  // one is still alive.
  std::shared_ptr<Client> Claim(const std::string& id, const std::shared_ptr<Client>& client);
  // Forgets `id` when it still names `client`.
  void Release(const std::string& id, const Client* client);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Client>> by_id_;  // guarded by mu_
};

class Engine {
 public:
  // Builds the engine, its pools and stores, loads the retained messages, and
  // starts the topic-queue runner, the retained-message writer and the
  // publish worker pool. `exe_path` is the executable's path (argv[0]); the
  // data directory "data" lies beside it. Any failure stops the process
  // (fatal error, status 2).
  [[nodiscard]] static std::unique_ptr<Engine> NewEngineWithBackend(
      std::unique_ptr<broker::Backend> backend, EngineOptions options, std::string_view exe_path);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Creates the poller and registers the listening socket; returns at once.
  // Accepting then goes on from the poller's thread. The engine keeps the
  // socket open until it dies.
  void Accept(UniqueFd listener);

  // Admits one accepted connection: client limit, socket options, Client,
  // poller registration. Runs on the poller's thread; never blocks.
  void Handle(UniqueFd conn);

  // Ends the engine's work: sets closing(), stops the topic-queue runner and
  // the retained-message writer, writes the retained messages back, closes
  // the stores and flushes every subscribed client. Called once.
  void Close();

  const EngineOptions& options() const { return opts_; }
  Stats& stats() { return stats_; }
  broker::Backend& backend() { return *backend_; }
  store::Store& sessionStore() { return *session_store_; }
  store::PkStore& packetStore() { return *pstore_; }
  RetainedTree& retained() { return *retained_; }
  WorkerPool& workers() { return *workers_; }
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // What a client needs of the engine.
  ClientContext& clientContext() { return *ctx_; }

  // Makes closing() answer `closing` without closing anything.
  void SetClosingForTesting(bool closing) { closing_.store(closing); }

  // Marks the retained messages changed; the writer stores them within about
  // a second.
  void RetainedChanged() { retained_dirty_.store(true, std::memory_order_release); }

  // The data directory the engine uses ("<executable dir>/data").
  const std::string& DataDir() const { return data_dir_; }

  // Address the listener is bound to, as "host:port" ("[::]:1883").
  std::string ListenerAddr() const;

 private:
  explicit Engine(EngineOptions options);
  void onListenerReady();
  // TCP_NODELAY and the keep-alive settings on `fd`.
  static void setConnOptions(int fd);
  // Handle's second half, for a non-blocking connection with its options set.
  void admit(UniqueFd conn);
  void onClientReady(const std::shared_ptr<Client>& client, poller::Event events);
  void runClientReport(const std::shared_ptr<Client>& client, poller::Event events);
  void continueClient(const std::shared_ptr<Client>& client);
  // Stops watching a client whose reading failed and, unless its login was
  // refused, cleans it up.
  void endClient(const std::shared_ptr<Client>& client, const Error& err);
  // Writes the retained messages when they changed since the last write.
  void writeRetained();
  void retainedWriterLoop();

  const EngineOptions opts_;
  Stats stats_;
  std::unique_ptr<broker::Backend> backend_;
  std::unique_ptr<store::Store> session_store_;
  std::unique_ptr<store::PkStore> pstore_;
  std::unique_ptr<RetainedTree> retained_;
  std::unique_ptr<bufpool::SyncPool> pool_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WriteWatcher> watcher_;
  std::unique_ptr<poller::Poller> poller_;
  ClientRegistry registry_;
  ObjectPool<packet::Publish> publishes_;
  ObjectPool<packet::Subscribe> subscribes_;
  ObjectPool<packet::Unsubscribe> unsubscribes_;
  std::unique_ptr<ClientContext> ctx_;  // built once every part above exists
  std::atomic<bool> closing_{false};

  std::string data_dir_;
  UniqueFd listener_;
  std::unique_ptr<poller::Desc> listener_desc_;

  std::unique_ptr<TopicQueueRunner> queue_runner_;
  std::atomic<bool> retained_dirty_{false};
  std::mutex retained_write_mu_;  // one write of the retained messages at a time
  Chan<bool> retained_quit_{1};   // closed by Close; ends the retained writer
  std::jthread retained_writer_;
};

}  // namespace brontel::broker
