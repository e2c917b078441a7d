#include "broker/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "base/log.h"
#include "base/timer.h"
#include "broker/backend.h"
#include "broker/client.h"
#include "broker/outbox.h"
#include "broker/topic_queue.h"
#include "broker/worker_pool.h"
#include "bufpool/bufpool.h"
#include "packet/publish.h"
#include "packet/subscribe.h"
#include "poller/poller.h"
#include "store/data_dir.h"
#include "store/packet_level_store.h"
#include "store/packet_mongo_store.h"
#include "store/packet_redis_store.h"
#include "store/pkstore.h"
#include "store/session_level_store.h"
#include "store/store.h"
#include "topic/tree.h"

namespace brontel::broker {
namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(5);
constexpr int kPacketsPerTask = 256;

// A socket the poller can watch: it hands the poller its own duplicate.
struct SocketFile {
  int fd;
  [[nodiscard]] Result<UniqueFd> File() const {
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      return Fail(ErrnoError("dup", errno));
    }
    return UniqueFd(dup_fd);
  }
};

// Creates `dir` and its missing parents with permission bits 0755.
[[nodiscard]] Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(dir.substr(0, slash)); !s) {
      return s;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + dir, errno));
  }
  return {};
}

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
      ::inet_ntop(AF_INET, &v4, host, sizeof(host));
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  return "";
}

[[nodiscard]] Result<UniqueFd> listenOn(const addrinfo& ai, bool dual_stack) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) {
    return Fail(ErrnoError("socket", errno));
  }
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (ai.ai_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    return Fail(ErrnoError("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(ErrnoError("listen", errno));
  }
  return fd;
}

}  // namespace

Result<std::string> DataDirFor(std::string_view exe_path) {
  std::filesystem::path dir = std::filesystem::path(exe_path).parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) {
    return Fail(Error(ec.message()));
  }
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  if (text == "/") {
    return std::string("/data");
  }
  return text + "/data";
}

void SetKeepAlive(int fd) {
  const int one = 1;
  const int idle = 15;      // seconds of silence before the first probe
  const int interval = 15;  // seconds between probes
  const int count = 4;      // unanswered probes before the connection fails
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

std::shared_ptr<Client> ClientRegistry::Claim(const std::string& id,
                                              const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> older;
  std::scoped_lock lock(mu_);
  auto [it, added] = by_id_.try_emplace(id, client);
  if (!added) {
    older = it->second.lock();
    it->second = client;
  }
  return older;
}

void ClientRegistry::Release(const std::string& id, const Client* client) {
  std::shared_ptr<Client> held;  // let go after the lock: it may be the last holder
  std::scoped_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    return;
  }
  held = it->second.lock();
  if (!held || held.get() == client) {
    by_id_.erase(it);
  }
}

std::string SocketAddrText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    return "";
  }
  return formatSockaddr(ss);
}

Result<UniqueFd> OpenListener(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const bool any_host = host.empty();
  if (any_host) {
    // All interfaces: one dual-stack IPv6 socket, else IPv4 only.
    hints.ai_family = AF_INET6;
    if (::getaddrinfo(nullptr, port.c_str(), &hints, &res) == 0) {
      auto fd = listenOn(*res, true);
      ::freeaddrinfo(res);
      if (fd) {
        return fd;
      }
    }
    hints.ai_family = AF_INET;
  }
  const int gai = ::getaddrinfo(any_host ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Fail(Errorf("listen tcp {}: {}", address, ::gai_strerror(gai)));
  }
  Error last{"no address"};
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = listenOn(*ai, false);
    if (fd) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return Fail(Errorf("listen tcp {}: {}", address, last.text()));
}

Engine::Engine(EngineOptions options) : opts_(std::move(options)) {}

Engine::~Engine() {
  // The threads below read the engine; end them before the fields go.
  if (queue_runner_) {
    queue_runner_->Stop();
  }
  retained_quit_.Close();
  if (retained_writer_.joinable()) {
    retained_writer_.join();
  }
  if (workers_) {
    workers_->Stop();
  }
  // Clients refer to the context, the pool and the watcher: the holders of
  // clients (poller callbacks, routing trees) go first.
  poller_.reset();
  backend_.reset();
}

std::unique_ptr<Engine> Engine::NewEngineWithBackend(std::unique_ptr<broker::Backend> backend,
                                                     EngineOptions options,
                                                     std::string_view exe_path) {
  std::unique_ptr<Engine> e(new Engine(std::move(options)));
  e->pool_ = bufpool::NewSyncPool(8, static_cast<int>(kMaxPacketLength), 2);
  e->backend_ = std::move(backend);

  Result<std::string> dir = DataDirFor(exe_path);
  if (!dir) {
    Fatal(dir.error());
  }
  e->data_dir_ = *dir;
  if (Status s = makeDirs(e->data_dir_); !s) {
    Fatal(s.error());
  }

  auto session_store = store::NewSessionLevelStore(e->data_dir_);
  if (!session_store) {
    Fatal(session_store.error());
  }
  e->session_store_ = std::move(*session_store);

  const std::string_view ps = e->opts_.PkStoreConnect;
  const int ttl = e->opts_.InoutStoresTtl;
  const store::PacketStoreKind kind = store::PacketStoreKindOf(ps);
  if (kind == store::PacketStoreKind::kMongoDB) {
    auto pstore = store::PacketMongoStore::New(ps, ttl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore_ = std::move(*pstore);
  } else if (kind == store::PacketStoreKind::kRedis) {
    auto pstore = store::PacketRedisStore::New(ps, ttl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore_ = std::move(*pstore);
  } else {
    auto pstore = store::NewPacketLevelStore(e->data_dir_, ttl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore_ = std::move(*pstore);
  }

  e->retained_ = e->session_store_->GetRetained();
  e->stats_.CurrentSub.store(e->session_store_->GetSubscriptionClientCount());

  auto watcher = WriteWatcher::New();
  if (!watcher) {
    Fatal(watcher.error());
  }
  e->watcher_ = std::move(*watcher);
  e->workers_ = std::make_unique<WorkerPool>(NumCPU());
  e->ctx_ = std::unique_ptr<ClientContext>(new ClientContext{
      e->opts_, e->stats_, *e->backend_, *e->session_store_, *e->pstore_, *e->pool_, *e->workers_,
      *e->watcher_, e->registry_, e->publishes_, e->subscribes_, e->unsubscribes_});
  e->workers_->Start();
  e->queue_runner_ = std::make_unique<TopicQueueRunner>(*e->session_store_, *e->backend_);
  Engine* raw = e.get();
  e->retained_writer_ = std::jthread([raw] { raw->retainedWriterLoop(); });
  pthread_setname_np(e->retained_writer_.native_handle(), "retained");
  return e;
}

void Engine::retainedWriterLoop() {
  for (;;) {
    (void)retained_quit_.PopFor(std::chrono::seconds(1));
    if (retained_quit_.closed()) {
      return;
    }
    writeRetained();
  }
}

void Engine::writeRetained() {
  if (!retained_dirty_.exchange(false, std::memory_order_acq_rel)) {
    return;
  }
  std::scoped_lock lock(retained_write_mu_);
  if (Status s = session_store_->AddRetained(*retained_, opts_.RetainedStoreTtl); !s) {
    Logf("retained messages not written: {}", s.error().text());
    retained_dirty_.store(true, std::memory_order_release);  // tried again in a second
  }
}

std::string Engine::ListenerAddr() const { return SocketAddrText(listener_.get(), false); }

void Engine::Accept(UniqueFd listener) {
  auto p = poller::New();
  if (!p) {
    LogFatal(p.error());
  }
  poller_ = std::move(*p);
  listener_ = std::move(listener);
  // Accepted connections inherit these from the listener, which spares
  // five system calls per connection.
  setConnOptions(listener_.get());
  SocketFile file{listener_.get()};
  auto desc = poller::Handle(file, poller::EventRead | poller::EventOneShot);
  if (!desc) {
    Fatal(desc.error());
  }
  listener_desc_ = std::make_unique<poller::Desc>(std::move(*desc));
  (void)poller_->Start(*listener_desc_, [this](poller::Event) { onListenerReady(); });
}

// Runs on the poller's thread: takes the connections waiting, at most
// kAcceptBurst, so the other reports of this wait are not held up. Accepting
// and registering never wait; logins are handled by the connections' own
// reading tasks.
void Engine::onListenerReady() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Non-blocking, with the listener's options: ready to register.
      admit(UniqueFd(fd));
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
      continue;  // the peer went away before we took it
    }
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // Out of descriptors or memory: the listener stays readable, so pause
      // briefly instead of spinning, then watch it again.
      Logf("accept error: {}; retrying in 5ms", ErrnoError("accept", err).text());
      TimerService::Default().AfterFunc(kAcceptRetry, [this] {
        if (!closing()) {
          (void)poller_->Resume(*listener_desc_);
        }
      });
      return;
    }
    break;
  }
  (void)poller_->Resume(*listener_desc_);
}

void Engine::Handle(UniqueFd conn) {
  if (!conn) {
    Log("passed conn is nil");
    return;
  }
  setConnOptions(conn.get());
  if (Status s = poller::SetNonblock(conn.get()); !s) {
    Log(s.error());
    return;
  }
  admit(std::move(conn));
}

void Engine::setConnOptions(int fd) {
  // Replies of one burst already leave in one write; Nagle's algorithm on
  // top would hold them back for the peer's delayed acknowledgement (up to
  // 40 ms) once any byte is unacknowledged.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SetKeepAlive(fd);
}

void Engine::admit(UniqueFd conn) {
  if (opts_.MaxClient > 0 && stats_.CurrentClient.load() >= opts_.MaxClient) {
    return;  // closed as `conn` goes
  }
  SocketFile file{conn.get()};
  // The descriptor is non-blocking already (the duplicate shares its mode).
  auto desc = poller::handle(file, poller::EventRead | poller::EventOneShot);
  if (!desc) {
    // Only this connection is lost; the broker goes on.
    Log(desc.error());
    return;
  }
  std::shared_ptr<Client> client = Client::New(*ctx_, std::move(conn));
  client->set_desc(std::make_unique<poller::Desc>(std::move(*desc)));
  // The registration's callback holds the client until Stop removes it.
  (void)poller_->Start(*client->desc(),
                       [this, client](poller::Event events) { onClientReady(client, events); });
}

// Runs on the poller's thread: hands the report to a task of its own.
void Engine::onClientReady(const std::shared_ptr<Client>& client, poller::Event events) {
  Executor::Default().Go([this, client, events]() noexcept { runClientReport(client, events); });
}

void Engine::runClientReport(const std::shared_ptr<Client>& client, poller::Event events) {
  const poller::Event hangup = poller::EventHup | poller::EventReadHup;
  if (events.Has(hangup | poller::EventErr | poller::EventPollerClosed)) {
    if (events.Has(hangup)) {
      // Packets that arrived before the hang-up are handled first, so a
      // DISCONNECT followed by a close is a clean end, not a lost
      // connection.
      const Error err = client->Drain();
      if (err != ErrEOF && err != ErrUnexpectedEOF) {
        endClient(client, err);
        return;
      }
      (void)poller_->Stop(*client->desc());
      (void)client->cleanup(ErrEventReadHup);
      return;
    }
    (void)poller_->Stop(*client->desc());
    if (events.Has(poller::EventErr)) {
      // A socket error ends the connection like a hang-up: the client must
      // leave the routing trees and the counters.
      (void)client->cleanup(ErrEventErr);
    }
    return;
  }
  continueClient(client);
}

// Handles what the socket holds, up to a budget per task. The registration
// stays disarmed meanwhile, so this is still the only task reading the
// connection; with the budget used up and input still at hand a new task
// takes over instead of re-arming.
void Engine::continueClient(const std::shared_ptr<Client>& client) {
  Result<bool> more;
  {
    // The burst's deliveries to an idle receiver are made by this task when
    // the burst ends. Not with an extension service, where every PUBLISH
    // waits for the service's answer and corked deliveries would wait too.
    std::optional<WorkerPool::Cork> cork;
    if (opts_.AuthStd != 2) {
      cork.emplace(*workers_);
    }
    more = client->ReadSome(kPacketsPerTask);
  }
  if (!more) {
    endClient(client, more.error());
    return;
  }
  if (*more) {
    Executor::Default().Go([this, client]() noexcept { continueClient(client); });
    return;
  }
  (void)poller_->Resume(*client->desc());
}

void Engine::endClient(const std::shared_ptr<Client>& client, const Error& err) {
  (void)poller_->Stop(*client->desc());
  if (err.text() == ErrNotAuthorized.text()) {
    return;  // the null-connection timer closes it
  }
  (void)client->cleanup(Error(err.text()));
}

void Engine::Close() {
  closing_.store(true, std::memory_order_release);
  // The queue runner and the workers use the stores: let them end first.
  queue_runner_->Stop();
  retained_quit_.Close();
  if (retained_writer_.joinable()) {
    retained_writer_.join();
  }
  workers_->Stop();
  retained_dirty_.store(true);
  writeRetained();
  session_store_->Close();
  pstore_->Close();
  backend_->Flush();
}

}  // namespace brontel::broker
