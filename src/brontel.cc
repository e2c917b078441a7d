// The broker's entry: reads the options, builds the engine and the backend,
// opens the doors in a fixed order, then waits for SIGINT or SIGTERM and
// shuts down in a fixed order.

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/executor.h"
#include "base/log.h"
#include "broker/cluster.h"
#include "broker/coap_pub.h"
#include "broker/engine.h"
#include "broker/extension_coap.h"
#include "broker/http_api.h"
#include "broker/korvo_backend.h"
#include "cmd/options.h"
#include "coap/server.h"
#include "httpserver/server.h"
#include "store/data_dir.h"

namespace {

using brontel::Log;
using brontel::broker::Engine;

constexpr std::string_view kVersion = "7.3.3.6";

// The tool chain that built this binary, for the banner.
std::string toolchain() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

// Gives the memory that closed connections freed back to the system. glibc
// keeps freed blocks in its per-thread arenas and by itself returns only the
// top of each heap, so after many connections close most of their memory
// would stay resident (measured: 9,000 idle connections, 65 MiB resident
// after they closed and 102 MiB after a second round; with a trim 16 MiB).
// The check is cheap; the trim runs only when enough memory lies free.
constexpr std::size_t kFreeToTrim = 8 << 20;
constexpr auto kTrimPeriod = std::chrono::seconds(5);

std::jthread startMemoryTrimmer() {
  return std::jthread([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, kTrimPeriod, [&] { return stop.stop_requested(); })) {
      if (::mallinfo2().fordblks >= kFreeToTrim) {
        ::malloc_trim(0);
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the shutdown thread with sigwait; block
  // them before any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that vanished must fail our write, not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  // 1. Options.
  const std::vector<std::string> args(argv, argv + argc);
  const brontel::cmd::Options opt = brontel::cmd::ParseOptions(args);
  // Values outside their meaning end start-up here, before anything opens.
  brontel::cmd::ValidateOptions(opt);

  const std::jthread trimmer = startMemoryTrimmer();

  // 2. Threads that may run tasks at once.
  brontel::Executor::Default().SetCore(static_cast<int>(opt.max) * brontel::NumCPU());

  // 3. Settings, fixed before the engine is built.
  brontel::broker::EngineOptions eo;
  eo.PkStoreConnect = opt.ps;
  eo.InoutStoresTtl = static_cast<int>(opt.ot);
  eo.SubscriptionStoreTtl = static_cast<int>(opt.st);
  eo.IdsStoreTtl = static_cast<int>(opt.it);
  eo.WillStoreTtl = static_cast<int>(opt.wt);
  eo.RetainedStoreTtl = static_cast<int>(opt.rt);
  eo.PingLimitTimeup = std::chrono::seconds(opt.pl);
  eo.PubLimitTimeup = std::chrono::milliseconds(opt.psl);
  eo.DenyStoreTtl = static_cast<int>(opt.dt);
  eo.NullStoreTtl = static_cast<int>(opt.nt);
  eo.AuthStd = static_cast<int>(opt.as);
  eo.MaxClient = opt.mc;
  eo.ListenAt = static_cast<int>(opt.csp);
  eo.OfflineLimit = static_cast<int>(opt.ol);
  eo.SyncToken = brontel::Bytes(opt.csk);
  eo.SysToken = opt.syst;
  eo.SysLimit = static_cast<int>(opt.sysl);
  eo.PubFlush = static_cast<int>(opt.pf);
  eo.MaxPackLen = opt.mpl == 0 ? brontel::broker::kMaxPacketLength : opt.mpl;
  eo.Atimeout = std::chrono::seconds(opt.t);
  eo.NodeName = opt.nid;

  // 4. JWT logins need their key.
  if (opt.as == 1) {
    if (opt.jsk.empty()) {
      Log(brontel::cmd::kJwtKeyMissing);
      brontel::FlushLogAndExit(2);
    }
    eo.JwtSecretKey = opt.jsk;
  }
  if (opt.as == 2 && !opt.ha.empty()) {
    if (opt.ht.size() > brontel::coap::kMaxTokenLen) {
      brontel::LogFatal("hook", "invalid token length: -ht must be at most 8 bytes, got",
                        opt.ht.size());
    }
    eo.CoapAddress = opt.ha;
    eo.CoapToken = brontel::Bytes(opt.ht);
  }

  // 5. Backend and engine.
  auto backend = brontel::broker::KorvoBackend::NewKorvoBackend();
  brontel::broker::KorvoBackend* korvo = backend.get();
  std::unique_ptr<Engine> engine =
      Engine::NewEngineWithBackend(std::move(backend), std::move(eo),
                                   args.empty() ? std::string_view() : std::string_view(args[0]));
  Log("packet store:", brontel::store::PacketStoreName(opt.ps, engine->DataDir()));

  // 6. Extension service (authentication mode 2): one CoAP connection shared
  // by the backend and the CoAP publish door. The cluster link attaches to
  // the backend the same way (korvo->SetClusterLink), before it opens.
  std::shared_ptr<brontel::broker::CoapExtensionService> extension;
  if (opt.as == 2 && !opt.ha.empty()) {
    auto dialled = brontel::broker::CoapExtensionService::Dial(opt.ha, opt.ht);
    if (!dialled) {
      brontel::LogFatal("hook", dialled.error());
    }
    extension = *dialled;
    korvo->SetExtensionService(extension);
    Log("brontel extend service", opt.ha);
  }

  // The cluster link: forwarding attaches before the backend opens; the
  // membership itself starts in step 10. A sync token must fit a CoAP token.
  if (opt.csk.size() > brontel::coap::kMaxTokenLen) {
    brontel::LogFatal("cluster:", brontel::broker::ErrSyncTokenTooLong, "got", opt.csk.size());
  }
  if (opt.crk.empty()) {
    Log("cluster warning: -crk is empty, the membership gossip is neither encrypted nor "
        "authenticated");
  }
  if (opt.csk.empty()) {
    Log("cluster warning: -csk is empty, any member host can inject messages without a token");
  }
  std::shared_ptr<brontel::broker::Cluster> cluster;
  {
    brontel::broker::ClusterOptions co;
    co.gtoken = opt.crk;
    co.node_name = opt.nid;
    co.members = opt.mbs;
    co.version = std::string(kVersion);
    co.gport = static_cast<int>(opt.crp);
    co.listen_at = static_cast<int>(opt.csp);
    co.sync_token = opt.csk;
    co.offline_limit = static_cast<int>(opt.ol);
    Engine* e = engine.get();
    cluster = std::make_shared<brontel::broker::Cluster>(
        std::move(co),
        [e](brontel::broker::MessagePtr m) { return e->backend().PublishMono(std::move(m)); });
    korvo->SetClusterLink(cluster);
  }

  // 7. Backend on the engine.
  engine->backend().Open(*engine);

  // 9. The executable's directory.
  {
    std::error_code ec;
    std::filesystem::path exe(args.empty() ? std::string() : args[0]);
    std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) {
      dir = ".";
    }
    const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (ec) {
      Log(ec.message());
      brontel::FlushLogAndExit(0);
    }
    // 10. Cluster membership. A cluster that cannot start stops start-up.
    if (auto started = cluster->InitMemberList(abs.string()); !started) {
      brontel::LogFatal("cluster:", started.error());
    }
  }
  // 11. CoAP "/sync" server on the sync port. It serves until the process ends.
  {
    const std::string sync_addr = ":" + std::to_string(opt.csp);
    auto socket = brontel::broker::ListenSync(static_cast<int>(opt.csp));
    if (!socket) {
      brontel::LogFatal("cluster sync:", socket.error());
    }
    auto mux = std::make_shared<brontel::coap::ServeMux>();
    mux->HandleFunc(
        "/sync", [cluster](int l, const brontel::coap::Addr& a, const brontel::coap::Message& m) {
          return cluster->HandleSync(l, a, m);
        });
    auto server = std::make_shared<brontel::coap::Server>(std::move(*socket), mux);
    std::thread([server] {
      if (auto served = server->Serve(); !served) {
        brontel::LogFatal(served.error());
      }
    }).detach();
    Log("brontel cluster sync on udp", sync_addr);
  }

  // 12. MQTT listener.
  auto listener = brontel::broker::OpenListener(opt.l);
  if (!listener) {
    brontel::LogFatal(listener.error());
  }
  engine->Accept(std::move(*listener));
  brontel::Logf("Brontel on tcp {}", engine->ListenerAddr());

  // 13. CoAP "/pub" server on `cl`. It serves until the process ends.
  {
    auto socket = brontel::coap::ListenUDP("udp", opt.cl);
    if (!socket) {
      brontel::LogFatal(socket.error());
    }
    brontel::broker::CoapPubDeps deps;
    deps.auth_mode = engine->options().AuthStd;
    deps.jwt_key = engine->options().JwtSecretKey;
    deps.ext = extension;
    Engine* e = engine.get();
    deps.publish_mono = [e](brontel::broker::MessagePtr m) {
      return e->backend().PublishMono(std::move(m));
    };
    deps.closing = [e] { return e->closing(); };
    auto mux = std::make_shared<brontel::coap::ServeMux>();
    mux->Handle("/pub", brontel::broker::NewCoapPubHandler(std::move(deps)));
    auto server = std::make_shared<brontel::coap::Server>(std::move(*socket), mux);
    std::thread([server] {
      if (auto served = server->Serve(); !served) {
        brontel::LogFatal(served.error());
      }
    }).detach();
    Log("brontel coap publish on udp", opt.cl);
  }
  // 14. HTTP server on `hl`: rate limiter, CORS, router with the three routes.
  // A port that cannot be bound stops start-up here.
  std::unique_ptr<brontel::broker::HttpApi> http_api;
  std::unique_ptr<brontel::httpserver::Server> http_server;
  {
    brontel::broker::HttpApiDeps deps;
    deps.auth_mode = engine->options().AuthStd;
    deps.jwt_key = engine->options().JwtSecretKey;
    deps.ext = extension.get();
    Engine* e = engine.get();
    deps.publish_mono = [e](brontel::broker::MessagePtr m) {
      return e->backend().PublishMono(std::move(m));
    };
    deps.counters = [e] {
      brontel::broker::SysCounters c;
      c.CurrentClient = e->stats().CurrentClient.load();
      c.TotalMaxClient = e->stats().TotalMaxClient.load();
      c.CurrentSub = e->stats().CurrentSub.load();
      c.TotalMaxSub = e->stats().TotalMaxSub.load();
      c.TotalSend = e->stats().TotalSend.load();
      c.TotalReceived = e->stats().TotalReceived.load();
      c.MessageSend = e->stats().MessageSend.load();
      c.MessageReceived = e->stats().MessageReceived.load();
      c.MessageRetained = e->stats().MessageRetained.load();
      return c;
    };
    deps.closing = [e] { return e->closing(); };
    deps.member_metas = [cluster] { return cluster->MemberMetas(); };
    deps.sys_token = engine->options().SysToken;
    deps.sys_limit = engine->options().SysLimit;
    http_api = std::make_unique<brontel::broker::HttpApi>(std::move(deps));
    brontel::httpserver::Options http_options;
    http_options.max_body = engine->options().MaxPackLen;
    auto server = brontel::httpserver::Server::Listen(opt.hl, http_api->Handler(), http_options);
    if (!server) {
      brontel::LogFatal(server.error());
    }
    http_server = std::move(*server);
    std::thread([s = http_server.get()] {
      if (auto served = s->Serve(); !served) {
        Log(served.error());
      }
    }).detach();
    Log("Brontel http publish on tcp", opt.hl);
  }

  // 15. Banner.
  Log(std::string("Brontel v") + std::string(kVersion), toolchain());

  // 16. Wait for a signal; shut down on the first one.
  brontel::Chan<bool> done(1);
  std::jthread shutdown([&] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    // 1. HTTP server: idle connections closed at once, running requests get
    // up to 60 s. 2. Cluster leave (cluster module).
    if (auto stopped = http_server->Shutdown(std::chrono::seconds(60)); !stopped) {
      Log(stopped.error());
    }
    cluster->Stop();
    // 3. Engine.
    engine->Close();
    // 4.
    Log("safe quit");
    // 5.
    done.Push(true);
  });
  done.Pop();
  // Listeners, client connections and the long-lived threads end with the
  // process; nothing is torn down one by one.
  brontel::FlushLogAndExit(0);
}
