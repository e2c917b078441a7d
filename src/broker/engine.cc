#include "broker/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "base/log.h"
#include "broker/backend.h"
#include "broker/client.h"
#include "broker/worker_pool.h"
#include "bufpool/bufpool.h"
#include "deadline/conn.h"
#include "packet/publish.h"
#include "packet/subscribe.h"
#include "poller/poller.h"
#include "store/packet_level_store.h"
#include "store/packet_mongo_store.h"
#include "store/packet_redis_store.h"
#include "store/pkstore.h"
#include "store/session_level_store.h"
#include "store/store.h"
#include "taskpool/taskpool.h"
#include "topic/tree.h"

namespace brontel::broker {
namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kAcceptSchedule = std::chrono::seconds(2);

// A socket the poller can watch: it hands the poller its own duplicate.
struct SocketFile {
  int fd;
  Result<UniqueFd> File() const {
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      return Fail(ErrnoError("dup", errno));
    }
    return UniqueFd(dup_fd);
  }
};

// Creates `dir` and its missing parents with permission bits 0755.
Status makeDirs(const std::string& dir) {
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

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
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

Result<UniqueFd> listenOn(const addrinfo& ai, bool dual_stack) {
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

Engine::Engine() = default;

Engine::~Engine() {
  // The runner thread reads the engine; end it before the fields go.
  quit.Close();
  if (queue_runner_.joinable()) {
    queue_runner_.join();
  }
  if (PublishWorker) {
    PublishWorker->Stop();
  }
}

std::unique_ptr<Engine> Engine::NewEngineWithBackend(std::unique_ptr<broker::Backend> backend,
                                                     std::string pk_store_connect, int inout_ttl,
                                                     std::string_view exe_path) {
  std::unique_ptr<Engine> e(new Engine());
  const auto now = SysClock::now();
  e->LastSysTime.store(now);
  e->LastBrokerTime.store(now);
  e->Acpool = taskpool::NewPool(128, 32, 16);
  e->PoolHeader = bufpool::NewSyncPool(5, 5, 2);
  e->Pool = bufpool::NewSyncPool(8, static_cast<int>(kMaxPacketLength), 2);
  e->Backend = std::move(backend);
  e->PkStoreConnet = std::move(pk_store_connect);
  e->InoutStoresTtl = inout_ttl;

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
  e->sessionStore = std::move(*session_store);

  const std::string_view ps = e->PkStoreConnet;
  if (ps.size() >= 10 && startsWith(ps, "mongodb://")) {
    auto pstore = store::PacketMongoStore::New(ps, e->InoutStoresTtl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore = std::move(*pstore);
  } else if (ps.size() >= 8 && startsWith(ps, "redis://")) {
    auto pstore = store::PacketRedisStore::New(ps, e->InoutStoresTtl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore = std::move(*pstore);
  } else {
    auto pstore = store::NewPacketLevelStore(e->data_dir_, e->InoutStoresTtl);
    if (!pstore) {
      Fatal(pstore.error());
    }
    e->pstore = std::move(*pstore);
  }

  e->retainedMessages = e->sessionStore->GetRetained();
  e->CurrentSub.store(e->sessionStore->GetSubscriptionClientCount());

  Engine* raw = e.get();
  e->queue_runner_ = std::jthread([raw] { raw->TopicQueueRunner(); });

  e->PublishWorker = std::make_unique<WorkerPool>(NumCPU());
  e->PublishWorker->Start();
  return e;
}

std::string Engine::ListenerAddr() const { return SocketAddrText(listener_.get(), false); }

void Engine::Accept(UniqueFd listener) {
  auto p = poller::New();
  if (!p) {
    LogFatal(p.error());
  }
  poller = std::move(*p);
  listener_ = std::move(listener);
  SocketFile file{listener_.get()};
  auto desc = poller::Handle(file, poller::EventRead | poller::EventOneShot);
  if (!desc) {
    Fatal(desc.error());
  }
  listener_desc_ = std::make_unique<poller::Desc>(std::move(*desc));
  accept_result_ = std::make_unique<Chan<Status>>(1);
  (void)poller->Start(*listener_desc_, [this](poller::Event) { onListenerReady(); });
}

// Runs on the poller's thread: one accept per report of the listener, on an
// accept task, while this thread waits for its outcome.
void Engine::onListenerReady() {
  Status scheduled = Acpool->ScheduleTimeout(kAcceptSchedule, [this]() noexcept {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) {
        // The peer went away before we took it, or another report raced:
        // nothing to admit and nothing to report.
        accept_result_->Push(Status{});
        return;
      }
      accept_result_->Push(Fail(ErrnoError("accept", err)));
      return;
    }
    accept_result_->Push(Status{});
    Handle(UniqueFd(fd));
  });
  Status result = scheduled ? accept_result_->Pop().value_or(Status{}) : scheduled;
  if (!result) {
    // A full accept pool is treated like a failed accept: logged, a short
    // pause, and the listener is watched again.
    Logf("accept error: {}; retrying in 5ms", result.error().text());
    std::this_thread::sleep_for(kAcceptRetry);
  }
  (void)poller->Resume(*listener_desc_);
}

void Engine::Handle(UniqueFd conn) {
  if (!conn) {
    Log("passed conn is nil");
    return;
  }
  if (MaxClient > 0 && CurrentClient.load() >= MaxClient) {
    return;  // closed as `conn` goes
  }
  // The delayed-flush writer already gathers small packets; Nagle's
  // algorithm on top would hold its writes back for the peer's delayed
  // acknowledgement (up to 40 ms) once any byte is unacknowledged.
  const int one = 1;
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto tcp = std::make_unique<deadline::TcpConn>(std::move(conn));
  auto desc = poller::Handle(*tcp, poller::EventRead | poller::EventOneShot);
  if (!desc) {
    // Only this connection is lost; the broker goes on.
    Log(desc.error());
    return;
  }
  std::shared_ptr<Client> client = Client::newClient(*this, std::move(tcp));
  client->set_desc(std::make_unique<poller::Desc>(std::move(*desc)));
  // The registration's callback holds the client until Stop removes it.
  (void)poller->Start(*client->desc(),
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
      // Packets that arrived before the hang-up are read and handled first,
      // so a DISCONNECT followed by a close is a clean end, not a lost
      // connection.
      while (client->Buffered() > 0 || client->hasPendingInput()) {
        if (Status s = client->Receive(); !s) {
          endClient(client, s.error());
          return;
        }
      }
      (void)poller->Stop(*client->desc());
      (void)client->cleanup(ErrEventReadHup);
      return;
    }
    (void)poller->Stop(*client->desc());
    if (events.Has(poller::EventErr)) {
      // A socket error ends the connection like a hang-up: the client must
      // leave the routing trees and the counters.
      (void)client->cleanup(ErrEventErr);
    }
    return;
  }
  continueClient(client);
}

// Handles the client's packets one at a time, in order, as long as more are
// at hand (read ahead, or waiting in the socket), up to a budget per task.
// The registration stays disarmed meanwhile, so this is still the only task
// reading the connection. Bytes already read ahead are invisible to the
// poller: with some left after the budget, a new task takes over instead of
// re-arming.
void Engine::continueClient(const std::shared_ptr<Client>& client) {
  constexpr int kPacketsPerTask = 256;
  for (int handled = 0;;) {
    Result<int> n = client->ReceiveSome(kPacketsPerTask - handled);
    if (!n) {
      endClient(client, n.error());
      return;
    }
    if (!client->MoreInput()) {
      break;
    }
    handled += *n;
    if (handled >= kPacketsPerTask) {
      if (client->Buffered() > 0) {
        Executor::Default().Go([this, client]() noexcept { continueClient(client); });
        return;
      }
      break;
    }
  }
  (void)poller->Resume(*client->desc());
}

void Engine::endClient(const std::shared_ptr<Client>& client, const Error& err) {
  (void)poller->Stop(*client->desc());
  if (err.text() == ErrNotAuthorized.text()) {
    return;  // the null-connection timer closes it
  }
  (void)client->cleanup(Error(err.text()));
}

void Engine::Close() {
  closing.store(true);
  quit.Close();
  // The queue runner uses the stores: let its pass end before they close.
  if (queue_runner_.joinable()) {
    queue_runner_.join();
  }
  if (retainedMessages && retainedMessages->Count() > 0) {
    (void)sessionStore->AddRetained(*retainedMessages, RetainedStoreTtl);
  }
  sessionStore->Close();
  pstore->Close();
  Backend->Flush();
}

}  // namespace brontel::broker
