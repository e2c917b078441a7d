#pragma once

// The expiry store and sweeper of a Kvdb.
//
// A Kvdb opened with expiry owns a second LevelDB database in its "ttl"
// subdirectory holding one expiry record per main record that has a time to
// live, under the same key. Once a second the process-wide sweeper thread
// (korvo/sweeper.h) sweeps each expiry store: it collects the expiry records
// whose instant has passed and deletes the main and the expiry records in one
// batch per database.
//
// Rewrites during a sweep: the sweep first scans without locks, then commits
// under the exclusive write gate, re-reading each candidate's expiry record
// and dropping it from the batch unless that record is still present and
// still expired. Writers that change a record's expiry hold the gate shared
// around their main write and the expiry write (LockWrites), so a record
// rewritten with a new time to live, or whose expiry was removed, is never
// deleted on the strength of its old expiry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvo/object.h"
#include "korvo/sweeper.h"

namespace leveldb {
class DB;
class Cache;
class FilterPolicy;
}  // namespace leveldb

namespace brontel::korvo {

// The in-memory form of an expiry record.
struct TtlItem {
  mutable std::shared_mutex RWMutex;  // guards Expires
  std::string Dukey;                  // key of the main record
  std::optional<Time> Expires;        // guarded by RWMutex

  // Expires = now + d, under the item's write lock.
  void touch(std::chrono::nanoseconds d, Time now = std::chrono::system_clock::now());
  // True when Expires is unset or now is after it, under the item's read lock.
  bool expired(Time now = std::chrono::system_clock::now()) const;
};

// The stored expiry record: map {"RWMutex": {}, "Dukey": bin, "Expires": [sec, nsec] or nil}.
std::string EncodeTtlItem(const TtlItem& item);
// Accepts the three entries in any order or as a positional array; unknown
// names are skipped; only "Expires" is needed.
[[nodiscard]] Status DecodeTtlItem(std::string_view data, TtlItem& item);

// ttlRunner is the expiry store of one Kvdb and its sweeper. Thread-safe.
class ttlRunner {
 public:
  using Callback = std::function<void(std::string_view key, std::string_view value)>;

  // Stops the sweeper and closes the expiry store.
  ~ttlRunner();
  ttlRunner(const ttlRunner&) = delete;
  ttlRunner& operator=(const ttlRunner&) = delete;

  // Called for each expired main record that can still be read, on the
  // sweeper thread. Set before Run. Must not close the owning database.
  // Called for one store at a time: a slow callback delays the sweeps of
  // the other stores, not their correctness.
  Callback HandleExpirse;
  // True while a sweep runs.
  std::atomic<bool> IsWorking{false};

  // expires > 0: the record of masterDbKey expires `expires` seconds from now
  // (replacing any earlier expiry); < 0: its expiry record is deleted; 0:
  // nothing. Returns the store's write error.
  [[nodiscard]] Status SetTTL(std::int64_t expires, std::string_view masterDbKey);
  // As SetTTL, for a caller already holding LockWrites().
  [[nodiscard]] Status SetTTLHeld(std::int64_t expires, std::string_view masterDbKey);
  // Remaining seconds (negative once past but not yet swept); ErrNotFound
  // without an expiry record, a decoding error for a corrupt one.
  [[nodiscard]] Result<double> GetTTL(std::string_view key);
  bool Exists(std::string_view key);
  // Deletes the expiry record of a key. Costs no write while the store has
  // never held a record since it was opened empty.
  [[nodiscard]] Status DelTTL(std::string_view key);
  [[nodiscard]] Status DelTTLHeld(std::string_view key);

  // Held (shared) by writers around a main write and its expiry change; a
  // sweep commits under it exclusively.
  [[nodiscard]] std::shared_lock<std::shared_mutex> LockWrites() {
    return std::shared_lock<std::shared_mutex>(write_gate_);
  }

  // Registers with `sweeper` (one sweep per interval). Returns at once.
  // Requires: called once.
  void Run(Sweeper& sweeper = Sweeper::Default());
  // Leaves the sweeper, waiting for a sweep of this store in progress.
  // Idempotent. Requires: not called from the sweeper thread (the callback).
  void Close();

  // One sweep as of `now`; what the sweeper does every second. Sweeps never
  // overlap: a call waits for a running sweep (the sweeper itself skips its
  // tick instead).
  void Sweep(Time now);
  // Called by Sweep between its scan and its commit.
  void SetSweepHookForTesting(std::function<void()> hook);
  // Called by SetTTL just before it stores a new expiry record. Set it while
  // no expiry is being written.
  void SetExpiryWriteHookForTesting(std::function<void()> hook) { write_hook_ = std::move(hook); }

 private:
  friend Result<std::unique_ptr<ttlRunner>> OpenTtlRunner(leveldb::DB* masterdb,
                                                          std::string_view dbname,
                                                          int defaultBloomBits);
  ttlRunner(leveldb::DB* masterdb, std::unique_ptr<leveldb::Cache> cache,
            std::unique_ptr<const leveldb::FilterPolicy> filter, std::unique_ptr<leveldb::DB> db);
  leveldb::DB* const masterdb;  // owned by the Kvdb; outlives the sweeper
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db;
  std::shared_mutex write_gate_;
  // False while the store is known to hold no record (opened empty and no
  // expiry set since): deleting an expiry record then has nothing to do.
  std::atomic<bool> may_hold_{true};
  std::mutex sweep_mu_;               // held by a running sweep
  std::function<void()> sweep_hook_;  // guarded by sweep_mu_
  std::function<void()> write_hook_;
  std::atomic<Sweeper*> sweeper_{nullptr};  // set by Run, cleared by Close
};

// Opens (creating if needed) the expiry store in dbname + "/ttl" with the
// main store's options and `defaultBloomBits` bloom bits per key. Does not
// start the sweeper. Returns LevelDB's error on failure.
[[nodiscard]] Result<std::unique_ptr<ttlRunner>> OpenTtlRunner(leveldb::DB* masterdb,
                                                               std::string_view dbname,
                                                               int defaultBloomBits);

}  // namespace brontel::korvo
