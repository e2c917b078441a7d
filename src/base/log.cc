/*
 * Sends every log line through one process-wide spdlog logger, built on first use, that writes to
 * standard error with a date and time prefix and flushes each line; the exit paths flush it before
 * ending.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brontel {
namespace {

spdlog::logger& ProcessLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("brontel",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

void LogLine(std::string_view line) { ProcessLogger().info("{}", line); }

void Fatal(const Error& err) {
  std::fprintf(stderr, "%s\n", err.text().c_str());
  FlushLogAndExit(2);
}

void FlushLogAndExit(int status) {
  ProcessLogger().flush();
  std::fflush(stderr);
  std::fflush(stdout);
  // _Exit runs no atexit handlers or static destructors, so the flushes above are the only ones.
  std::_Exit(status);
}

}  // namespace brontel
