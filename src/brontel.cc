// The broker's entry: reads the options, builds the engine and the backend,
// opens the doors in a fixed order, then waits for SIGINT or SIGTERM and
// shuts down in a fixed order.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/executor.h"
#include "base/log.h"
#include "broker/engine.h"
#include "broker/korvo_backend.h"
#include "cmd/options.h"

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

  // 2. Threads that may run tasks at once.
  brontel::Executor::Default().SetCore(static_cast<int>(opt.max) * brontel::NumCPU());

  // 3. Backend and engine.
  std::unique_ptr<Engine> engine = Engine::NewEngineWithBackend(
      brontel::broker::KorvoBackend::NewKorvoBackend(), opt.ps, static_cast<int>(opt.ot),
      args.empty() ? std::string_view() : std::string_view(args[0]));

  // 4. Settings.
  engine->SubscriptionStoreTtl = static_cast<int>(opt.st);
  engine->IdsStoreTtl = static_cast<int>(opt.it);
  engine->WillStoreTtl = static_cast<int>(opt.wt);
  engine->RetainedStoreTtl = static_cast<int>(opt.rt);
  engine->PingLimitTimeup = std::chrono::seconds(opt.pl);
  engine->PubLimitTimeup = std::chrono::milliseconds(opt.psl);
  engine->DenyStoreTtl = static_cast<int>(opt.dt);
  engine->NullStoreTtl = static_cast<int>(opt.nt);
  engine->AuthStd = static_cast<int>(opt.as);
  engine->MaxClient = opt.mc;
  engine->ListenAt = static_cast<int>(opt.csp);
  engine->OfflineLimit = static_cast<int>(opt.ol);
  engine->SyncToken = brontel::Bytes(opt.csk);
  engine->SysToken = opt.syst;
  engine->SysLimit = static_cast<int>(opt.sysl);
  engine->PubFlush = static_cast<int>(opt.pf);
  engine->MaxPackLen = opt.mpl == 0 ? brontel::broker::kMaxPacketLength : opt.mpl;

  // 5. JWT logins need their key.
  if (opt.as == 1) {
    if (opt.jsk.empty()) {
      Log("当-as参数为1时即为启用jwt功能，同时必须设置(-jsk参数)jwt密钥");
      brontel::FlushLogAndExit(0);
    }
    engine->JwtSecretKey = opt.jsk;
  }

  // 6. Extension service (authentication mode 2). Its CoAP client connection
  // is dialled here once the CoAP module exists; until then the backend has
  // no connection and treats every mode-2 login as unanswered.
  if (opt.as == 2 && !opt.ha.empty()) {
    engine->CoapAddress = opt.ha;
    engine->CoapToken = brontel::Bytes(opt.ht);
  }

  // 7. Backend on the engine.
  engine->Backend->Open(*engine);

  // 8. Connection deadline.
  engine->Atimeout = std::chrono::seconds(opt.t);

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
    // 10. Cluster membership starts here with `abs` (cluster module).
    // 11. CoAP "/sync" server on ":" + ListenAt (cluster module).
    (void)abs;
  }

  // 12. MQTT listener.
  auto listener = brontel::broker::OpenListener(opt.l);
  if (!listener) {
    brontel::LogFatal(listener.error());
  }
  engine->Accept(std::move(*listener));
  brontel::Logf("Brontel on tcp {}", engine->ListenerAddr());

  // 13. CoAP "/pub" server on `cl` (CoAP module).
  // 14. HTTP server on `hl` (HTTP module).

  // 15. Banner.
  Log(std::string("Brontel v") + std::string(kVersion), toolchain());

  // 16. Wait for a signal; shut down on the first one.
  brontel::Chan<bool> done(1);
  std::jthread shutdown([&] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    // 1. HTTP server shut down (HTTP module). 2. Cluster leave (cluster module).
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
