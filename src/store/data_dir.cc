#include "store/data_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/packet_mongo_store.h"
#include "store/packet_redis_store.h"

namespace brontel::store {
namespace {

// Reads an unsigned number in `base` that fills all of `text`.
std::optional<std::uint64_t> number(std::string_view text, int base) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// The inode number of a /proc/locks entry's "major:minor:inode" field.
std::optional<std::uint64_t> inodeOf(std::string_view field) {
  const std::size_t last = field.rfind(':');
  if (last == std::string_view::npos) {
    return std::nullopt;
  }
  return number(field.substr(last + 1), 10);
}

}  // namespace

std::optional<pid_t> DatabaseLockHolder(std::string_view db_dir) {
  const std::string lock_file = std::string(db_dir) + "/LOCK";
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // Opening the file to ask fcntl would be simpler, but closing that
  // descriptor would drop every lock this process holds on the file. The
  // table's device numbers are not compared: on an overlay file system the
  // lock sits on the inode below, whose device differs from what stat says,
  // while its inode number is the same.
  std::ifstream table("/proc/locks");
  std::string line;
  const pid_t self = ::getpid();
  while (std::getline(table, line)) {
    // "1: POSIX  ADVISORY  WRITE 1234 fe:00:10953857 0 EOF"; a process
    // waiting for a lock is listed as "1: -> POSIX ..." and holds nothing.
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
      f.push_back(std::move(w));
    }
    if (f.size() < 6 || f[1] == "->") {
      continue;
    }
    const std::optional<std::uint64_t> inode = inodeOf(f[5]);
    const std::optional<std::uint64_t> pid = number(f[4], 10);
    if (inode && pid && *inode == st.st_ino && static_cast<pid_t>(*pid) != self) {
      return static_cast<pid_t>(*pid);
    }
  }
  return std::nullopt;
}

Error OpenError(std::string_view data_dir, std::string_view db_dir, const Error& err) {
  if (const std::optional<pid_t> holder = DatabaseLockHolder(db_dir)) {
    return Errorf("data directory {} is in use by another process (pid {})", data_dir, *holder);
  }
  return err;
}

PacketStoreKind PacketStoreKindOf(std::string_view connect) {
  if (connect.starts_with("mongodb://")) {
    return PacketStoreKind::kMongoDB;
  }
  if (connect.starts_with("redis://")) {
    return PacketStoreKind::kRedis;
  }
  return PacketStoreKind::kLevelDB;
}

std::string PacketStoreName(std::string_view connect, std::string_view data_dir) {
  const PacketStoreKind kind = PacketStoreKindOf(connect);
  if (kind == PacketStoreKind::kMongoDB) {
    // The hosts only, as the driver reads them: the text before them may
    // hold a user and password, the options after them secrets of other kinds.
    const std::string uri_text(connect);
    bson_error_t err;
    MongoURIPtr uri(mongoc_uri_new_with_error(uri_text.c_str(), &err));
    if (uri == nullptr) {
      return "mongodb (address not understood)";
    }
    std::string hosts;
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri.get()); h != nullptr; h = h->next) {
      if (!hosts.empty()) {
        hosts += ',';
      }
      hosts += h->host_and_port;
    }
    return fmt::format("mongodb {}", hosts);
  }
  if (kind == PacketStoreKind::kRedis) {
    const Result<RedisOptions> o = ParseRedisURL(connect);
    if (!o) {
      return "redis (address not understood)";
    }
    if (o->host.find(':') != std::string::npos) {
      return fmt::format("redis [{}]:{}/{}", o->host, o->port, o->db);
    }
    return fmt::format("redis {}:{}/{}", o->host, o->port, o->db);
  }
  return fmt::format("leveldb {}", data_dir);
}

}  // namespace brontel::store
