#pragma once

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace brontel::korvo::internal {

inline constexpr std::size_t kBlockCacheBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTableBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kBlockBytes = 4096;
inline constexpr int kOpenFiles = 1024;

// A LevelDB store with its own block cache and bloom filter, which must
// outlive the handle.
struct OpenedStore {
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::DB> db;
};

// Opens (creating the directory and the database if needed) a store with the
// options every korvo database uses. The level-0 slowdown and pause triggers
// (16 and 64 files in the original tuning) are compile-time constants of
// LevelDB's C++ library and cannot be set per database: LevelDB's own values
// (8 and 12) stay in force.
[[nodiscard]] inline Result<OpenedStore> OpenStore(const std::string& dir, int bloom_bits) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error("IO error: " + dir + ": " + ec.message()));
  OpenedStore s;
  s.cache.reset(leveldb::NewLRUCache(kBlockCacheBytes));
  s.filter.reset(leveldb::NewBloomFilterPolicy(bloom_bits));
  leveldb::Options o;
  o.create_if_missing = true;
  o.block_cache = s.cache.get();
  o.filter_policy = s.filter.get();
  o.compression = leveldb::kSnappyCompression;
  o.block_size = kBlockBytes;
  o.write_buffer_size = kWriteBufferBytes;
  o.max_open_files = kOpenFiles;
  o.max_file_size = kTableBytes;
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(o, dir, &db);
  if (!st.ok()) return Fail(Error(st.ToString()));
  s.db.reset(db);
  return s;
}

// Read options for iterations and existence checks: do not fill the block cache.
inline leveldb::ReadOptions IteratorOptions() {
  leveldb::ReadOptions r;
  r.fill_cache = false;
  return r;
}

}  // namespace brontel::korvo::internal
