#pragma once

// What the stores say about their data directory: whether another process
// holds one of its databases, and the name of the packet store in use.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brontel::store {

// The id of another process that holds the lock of the database in `db_dir`
// (its "LOCK" file), read from the kernel's lock table without opening the
// file, so that no lock of this process is disturbed. nullopt when no other
// process holds it or the table cannot be read.
[[nodiscard]] std::optional<pid_t> DatabaseLockHolder(std::string_view db_dir);

// The error to report for a database in `db_dir`, part of the data directory
// `data_dir`, that failed to open with `err`: "data directory <data_dir> is
// in use by another process (pid <pid>)" when another process holds the
// database, else `err` itself.
[[nodiscard]] Error OpenError(std::string_view data_dir, std::string_view db_dir, const Error& err);

// The packet store that the connection text of option -ps selects: MongoDB
// for a "mongodb://" URL, Redis for a "redis://" URL, else LevelDB in the
// data directory.
enum class PacketStoreKind { kLevelDB, kMongoDB, kRedis };
[[nodiscard]] PacketStoreKind PacketStoreKindOf(std::string_view connect);

// The packet store that the connection text of option -ps selects, for the
// start-up log: "mongodb <hosts>", "redis <host>:<port>/<db>" or
// "leveldb <data_dir>". User names, passwords and URL options are left out.
[[nodiscard]] std::string PacketStoreName(std::string_view connect, std::string_view data_dir);

}  // namespace brontel::store
