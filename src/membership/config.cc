/*
 * Builds the default LAN config, whose name is the host name, and creates loggers that write to a
 * file. NewFileLogger turns any failure to open the file into an error. Each line goes out through
 * a spdlog file logger that flushes after every line.
 */
#include "membership/config.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace brontel::membership {

Config DefaultLANConfig() {
  Config c;
  // The buffer starts zeroed and gethostname may write one byte less than its size, so the name
  // stays terminated even when cut short. On failure, Name stays empty.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) c.Name = host;
  return c;
}

Result<membership::Logger> NewFileLogger(const std::string& path) {
  // Each call gets a distinct logger name such as "cluster-1" or "cluster-2".
  static std::atomic<int> serial{0};
  std::shared_ptr<spdlog::logger> logger;
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    logger =
        std::make_shared<spdlog::logger>("cluster-" + std::to_string(++serial), std::move(sink));
    logger->set_pattern("%H:%M:%S %v");
    logger->set_level(spdlog::level::trace);
    // Flushing at trace level, the lowest level, writes every line through to the file at once.
    logger->flush_on(spdlog::level::trace);
  } catch (const std::exception& e) {
    return Fail(Errorf("open {}: {}", path, e.what()));
  }
  // The copied shared_ptr keeps the spdlog logger alive for as long as any copy of the returned
  // Logger exists.
  return membership::Logger([logger](std::string_view line) {
    try {
      logger->info("{}", line);
    } catch (...) {
      // A log line that cannot be written is dropped.
    }
  });
}

}  // namespace brontel::membership
