#pragma once

// korvo: the broker's storage library on LevelDB.
//
// DESIGN. A Kvdb is one LevelDB database in one directory. On top of the bare
// store it adds a length limit for keys and values, three value codecs (raw
// bytes, MessagePack objects, JSON; see korvo/object.h), two-part keys
// (name 0xFF key, the `...Mix` operations), channel keys (name 0xFF id as 8
// bytes big-endian) with in-memory per-channel counters, scans, batches and an
// optional time to live per record, kept by the expiry store and sweeper of
// korvo/expiry.h in the "ttl" subdirectory.
//
// Names (the first part of two-part and channel keys) must not contain the
// byte 0xFF: such a name would reach into the records of another name (the
// name "a\xffb" shares the prefix of the name "a"). Every operation that takes
// a name refuses such a name with ErrBadName (or answers false / an empty
// list where it has no error result). Key parts may contain 0xFF: only the
// first 0xFF separates, so they stay under their own name.
//
// Thread safety: a Kvdb is safe for concurrent use. LevelDB serialises its own
// writes; `mu_` guards the channel counters only. A gate (`gate_`, shared by
// every operation, exclusive for Close) keeps the LevelDB handle alive while
// operations run. Lock order: gate_, then mu_, then the expiry store's write
// gate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvo/object.h"

namespace leveldb {
class DB;
class Iterator;
class Cache;
class FilterPolicy;
class Status;
}  // namespace leveldb

namespace brontel::korvo {

class ttlRunner;

// The separator of two-part and channel keys.
inline constexpr char kSep = '\xff';

// Length limit for keys, prefixes and values: 256 MiB.
inline constexpr std::int64_t kMaxKV = 268435456;

// Errors of the library (texts are part of the contract).
inline const Error ErrOutOfLen{"out of len"};
inline const Error ErrNotPtr{"not ptr"};
inline const Error ErrOpError{"op error"};
inline const Error ErrLastOpError{"last op error"};
inline const Error ErrMustPositive{"must > 0"};
inline const Error ErrRecordsNotFound{"records not found"};
inline const Error ErrTtlNotEnable{"ttl not enable"};
inline const Error ErrTtlNotFound{"ttl not found"};
inline const Error ErrKvNotChan{"kv type not chan"};
// A name holding the separator byte 0xFF (it would cross into another name's records).
inline const Error ErrBadName{"name contains byte 0xff"};

// Errors of the store. Any other LevelDB failure passes through as an Error
// carrying LevelDB's status text ("Corruption: ...", "IO error: ...").
inline const Error ErrNotFound{"leveldb: not found"};
inline const Error ErrClosed{"leveldb: closed"};

// Turns a LevelDB status into our error: NotFound becomes ErrNotFound, the
// rest keep LevelDB's text. Requires: !s.ok().
Error StoreError(const leveldb::Status& s);

// Key helpers of the channel and two-part layouts.
// idToKey: name, 0xFF, id as 8 bytes big-endian.
std::string idToKey(std::string_view name, std::uint64_t id);
// keyName: the bytes before the first 0xFF; empty when the key has none.
std::string_view keyName(std::string_view key);
// keyToID: the 8 bytes after the first 0xFF read big-endian; 0 unless exactly 8 bytes follow.
std::uint64_t keyToID(std::string_view key);
// keyToIdMix: (bytes before the first 0xFF, bytes after it). A key without
// 0xFF gives (empty name, the whole key).
std::pair<std::string, std::string> keyToIdMix(std::string_view key);
// True when `name` can be used as the name part of a key (holds no 0xFF).
bool ValidName(std::string_view name);

// Precision: p = 10^prec; with round trunc((f + 0.5/p) * p) / p, else trunc(f * p) / p.
double Precision(double f, int prec, bool round);
// Bloom filter bits per key for an expected key length: Precision(len * 1.44, 0, true).
int BloomBits(int defaultKeyLen);

// One scan result (raw scans).
struct KvItem {
  std::string Key;
  std::string Value;
  friend bool operator==(const KvItem&, const KvItem&) = default;
};

// A record to write, borrowed from the caller for the duration of the call.
struct KvView {
  std::string_view Key;
  std::string_view Value;
};

// One scan result of an object or JSON scan: the value decoded into a T.
template <typename T>
struct ObjItem {
  std::string Key;
  T Object{};
};

// One batch operation: Op "put" or "del" (other texts are skipped).
struct BatItem {
  std::string Op;
  std::string Key;
  std::string Value;
  int Ttl = 0;  // seconds; > 0 sets an expiry for a "put"
};

// Iterator over the keys of a Kvdb (optionally limited to a prefix), in
// ascending order. Not thread-safe. Holds the database open: Close waits until
// every iterator is released, so release iterators before closing.
class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Positioning; each returns Valid().
  bool First();
  bool Last();
  bool Seek(std::string_view key);  // first key >= key (within the prefix)
  bool Next();
  bool Prev();
  bool Valid() const;
  // Requires: Valid(). Views stay valid until the iterator moves.
  std::string_view Key() const;
  std::string_view Value() const;
  // The iterator's error, if any.
  [[nodiscard]] Status Error() const;

 private:
  friend class Kvdb;
  Iterator(std::shared_lock<std::shared_mutex> gate, leveldb::Iterator* it, std::string prefix);
  bool inRange() const;
  std::shared_lock<std::shared_mutex> gate_;
  std::unique_ptr<leveldb::Iterator> it_;
  std::string prefix_;
};

// Transaction collects writes that Commit applies atomically in one batch.
// Reads see the transaction's own writes over the database. Not thread-safe;
// holds the database open like an Iterator.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] Status Put(std::string_view key, std::string_view value);
  [[nodiscard]] Status Delete(std::string_view key);
  [[nodiscard]] Result<std::string> Get(std::string_view key);
  // Writes every change at once; the transaction is done afterwards.
  [[nodiscard]] Status Commit();
  // Drops every change; the transaction is done afterwards.
  void Discard();

 private:
  friend class Kvdb;
  Transaction(std::shared_lock<std::shared_mutex> gate, leveldb::DB* db);
  std::shared_lock<std::shared_mutex> gate_;
  leveldb::DB* db_;
  bool done_ = false;
  std::map<std::string, std::pair<bool, std::string>, std::less<>>
      writes_;  // key -> (is put, value)
};

// Kvdb is an ordered persistent key-value database in one directory. Opened
// with OpenKvdb; owned by the caller; thread-safe.
class Kvdb {
 public:
  using ExpiryCallback = std::function<void(std::string_view key, std::string_view value)>;

  ~Kvdb();  // Closes if still open.
  Kvdb(const Kvdb&) = delete;
  Kvdb& operator=(const Kvdb&) = delete;

  // Directory of the database.
  const std::string DataDir;

  // Told about every record the sweeper removes, while it can still be read.
  // Runs on the sweeper thread. Set before records expire (not synchronised).
  ExpiryCallback OnExpirse;

  // ---- Opening and closing ----

  // Closes the store (with expiry: stops the sweeper first and closes the
  // expiry store). Waits for running operations and open iterators. A second
  // Close gives ErrClosed. Afterwards every operation answers ErrClosed.
  [[nodiscard]] Status Close();
  // Close (result ignored), then removes DataDir with everything in it.
  void Drop();
  // A write transaction on the main database.
  [[nodiscard]] Result<std::unique_ptr<Transaction>> OpenTransaction();

  // ---- Single records ----

  // Writes the record; with expiry and ttl > 0 then sets its expiry (seconds).
  // ttl <= 0 leaves an existing expiry as it was. ErrOutOfLen for long key/value.
  [[nodiscard]] Status Put(std::string_view key, std::string_view value, int ttl);
  // The record's value; ErrNotFound when missing.
  [[nodiscard]] Result<std::string> Get(std::string_view key);
  // True when the record exists (false for an over-long key or a closed db).
  bool Exists(std::string_view key);
  // Deletes the record and its expiry record; updates channel counters.
  [[nodiscard]] Status Del(std::string_view key);
  // Object (MessagePack) encoding of v, then Put.
  template <typename T>
  [[nodiscard]] Status PutObject(std::string_view key, const T& v, int ttl);
  // Get, then decodes into *target; ErrNotPtr when target is null.
  template <typename T>
  [[nodiscard]] Status GetObject(std::string_view key, T* target);
  // The same with JSON.
  template <typename T>
  [[nodiscard]] Status PutJson(std::string_view key, const T& v, int ttl);
  template <typename T>
  [[nodiscard]] Status GetJson(std::string_view key, T* target);

  // ---- Expiry controls ----

  // ttl > 0 sets a new expiry for an existing record; ttl <= 0 gives
  // ErrMustPositive; expiry off or record missing gives ErrRecordsNotFound.
  [[nodiscard]] Status SetTTL(std::string_view key, int ttl);
  // Remaining seconds (negative once past but not yet swept); ErrTtlNotEnable
  // with expiry off; ErrNotFound when the key has no expiry record.
  [[nodiscard]] Result<double> GetTTL(std::string_view key);
  // Removes the expiry record, so the record lives until deleted;
  // ErrTtlNotFound when expiry is off or there is none.
  [[nodiscard]] Status NilTTL(std::string_view key);

  // ---- First and last record ----

  // ErrOpError on an empty database.
  [[nodiscard]] Result<KvItem> GetFirst();
  [[nodiscard]] Result<KvItem> GetLast();
  // ErrLastOpError on an empty database.
  [[nodiscard]] Result<std::string> GetLastKey();
  // Key of the first/last record, its value decoded into *target;
  // ErrLastOpError when empty, ErrNotPtr when target is null.
  template <typename T>
  [[nodiscard]] Result<std::string> GetObjectFirst(T* target);
  template <typename T>
  [[nodiscard]] Result<std::string> GetObjectLast(T* target);
  // The same with JSON; ErrOpError when empty.
  template <typename T>
  [[nodiscard]] Result<std::string> GetJsonFirst(T* target);
  template <typename T>
  [[nodiscard]] Result<std::string> GetJsonLast(T* target);

  // ---- Scans (ascending key order, copies) ----

  std::vector<KvItem> AllByKV();
  std::vector<std::string> AllKeys();
  // Every record decoded as T; records that fail to decode are skipped.
  template <typename T>
  std::vector<ObjItem<T>> AllByObject();
  template <typename T>
  std::vector<ObjItem<T>> AllByJson();
  // Keys beginning with prefix; ErrOutOfLen for an over-long prefix.
  [[nodiscard]] Result<std::vector<KvItem>> KeyStart(std::string_view prefix);
  std::vector<std::string> KeyStartKeys(std::string_view prefix);
  // Deletes every key beginning with prefix in one batch (expiry records untouched).
  [[nodiscard]] Status KeyStartDels(std::string_view prefix);
  template <typename T>
  [[nodiscard]] Result<std::vector<ObjItem<T>>> KeyStartByObject(std::string_view prefix);
  // Keys k with min <= k <= max (bytewise).
  [[nodiscard]] Result<std::vector<KvItem>> KeyRange(std::string_view min, std::string_view max);
  template <typename T>
  [[nodiscard]] Result<std::vector<ObjItem<T>>> KeyRangeByObject(std::string_view min,
                                                                 std::string_view max);
  // Keys in which the RE2 expression matches anywhere; a compile error is returned.
  [[nodiscard]] Result<std::vector<std::string>> RegexpKeys(std::string_view expr);
  [[nodiscard]] Result<std::vector<KvItem>> RegexpByKV(std::string_view expr);
  template <typename T>
  [[nodiscard]] Result<std::vector<ObjItem<T>>> RegexpByObject(std::string_view expr);
  // Iterators; release them (IterRelease or destruction) before Close.
  [[nodiscard]] Result<std::unique_ptr<Iterator>> Iter();
  [[nodiscard]] Result<std::unique_ptr<Iterator>> IterStartWith(std::string_view prefix);
  static void IterRelease(std::unique_ptr<Iterator>& it) { it.reset(); }

  // ---- Batches ----

  // One atomic batch of "put"/"del" items in order; expiry changes are made at
  // once per item. An over-long item stops with ErrOutOfLen and writes nothing.
  [[nodiscard]] Status BatPutOrDel(std::span<const BatItem> items);

  // ---- Two-part keys: name 0xFF key ----

  [[nodiscard]] Status PutMix(std::string_view name, std::string_view key, std::string_view value,
                              int ttl);
  template <typename T>
  [[nodiscard]] Status PutObjectMix(std::string_view name, std::string_view key, const T& v,
                                    int ttl);
  [[nodiscard]] Result<std::string> GetMix(std::string_view name, std::string_view key);
  template <typename T>
  [[nodiscard]] Status GetObjectMix(std::string_view name, std::string_view key, T* target);
  bool ExistsMix(std::string_view name, std::string_view key);
  // Deletes one record and its expiry record.
  [[nodiscard]] Status DelColMix(std::string_view name, std::string_view key);
  // PutMix of several records of one name in one atomic batch, each then
  // with its expiry. An over-long value writes nothing and gives ErrOutOfLen.
  [[nodiscard]] Status PutMixAll(std::string_view name, std::span<const KvView> records, int ttl);
  // DelColMix of several keys of one name, the records in one atomic batch.
  [[nodiscard]] Status DelColMixAll(std::string_view name, std::span<const std::string_view> keys);
  // Deletes every record of the name (and their expiry records) in one batch.
  [[nodiscard]] Status DelMix(std::string_view name);
  // BatPutOrDel with each item's Key being the key part under name.
  [[nodiscard]] Status BatPutOrDelMix(std::string_view name, std::span<const BatItem> items);
  // Every record of the name; Key is the whole two-part key.
  std::vector<KvItem> AllByKVMix(std::string_view name);
  template <typename T>
  std::vector<ObjItem<T>> AllByObjectMix(std::string_view name);
  // For every record in key order, {name part: key part}.
  std::vector<std::map<std::string, std::string>> AllByMixKeys();

  // ---- Channels: name 0xFF id (8 bytes big-endian) ----

  // Writes value under the channel's next id (tail + 1; 1 for a new or emptied channel).
  [[nodiscard]] Status PutChan(std::string_view name, std::string_view value, int ttl);
  template <typename T>
  [[nodiscard]] Status PutObjectChan(std::string_view name, const T& v, int ttl);
  // BatPutOrDel over whole keys, keeping the counters; ErrKvNotChan without channels.
  [[nodiscard]] Status BatPutOrDelChan(std::string_view name, std::span<const BatItem> items);
  std::vector<KvItem> AllByKVChan(std::string_view name);
  template <typename T>
  std::vector<ObjItem<T>> AllByObjectChan(std::string_view name);
  // Records of the channel whose whole key the expression matches, decoded.
  template <typename T>
  [[nodiscard]] Result<std::vector<ObjItem<T>>> RegexpByObjectChan(std::string_view name,
                                                                   std::string_view expr);
  // Deletes every record of the channel in one batch; counters stay as they were.
  [[nodiscard]] Status Clear(std::string_view name);
  // The channel's (head, tail): record count and highest id; (0, 0) when unknown.
  std::pair<std::int64_t, std::int64_t> getmtinfo(std::string_view name) const;

  // The expiry store (null without expiry or once closed), for tests that
  // drive sweeps by hand.
  ttlRunner* ExpiryForTesting() { return ttldb.get(); }

 private:
  friend Result<std::unique_ptr<Kvdb>> OpenKvdb(std::string dataDir, bool enableChan,
                                                bool enableTtl, int defaultKeyLen);
  struct mat {
    std::string mixName;
    std::int64_t head = 0;
    std::int64_t tail = 0;
  };
  using Visit = std::function<bool(std::string_view key, std::string_view value)>;

  Kvdb(std::string dataDir, bool enableChan, bool enableTtl);

  // Runs fn(db) under the shared gate; ErrClosed when closed.
  template <typename F>
  auto withDb(F&& fn) -> decltype(fn(static_cast<leveldb::DB*>(nullptr)));
  void init();
  // Counter updates for a record added or removed under `key`.
  void addchanLocked(std::string_view key);  // requires mu_ held exclusively
  void delchanLocked(std::string_view key);  // requires mu_ held exclusively
  void onExp(std::string_view key, std::string_view value);
  // Writes key/value and, with expiry and ttl > 0, its expiry record, so that
  // a running sweep cannot remove the new record on the strength of an old expiry.
  [[nodiscard]] Status putRecord(leveldb::DB* db, std::string_view key, std::string_view value,
                                 int ttl);
  // `prefix` (name + 0xFF) is put before each item's key unless null.
  [[nodiscard]] Status batPutOrDel(std::span<const BatItem> items, const std::string* prefix,
                                   bool chan);
  // Visits records in [start, ...) while keys begin with prefix (all when
  // empty), stopping when visit returns false.
  [[nodiscard]] Status scan(std::string_view prefix, std::string_view start, const Visit& visit,
                            bool want_values = true);
  [[nodiscard]] Result<std::vector<KvItem>> regexpScan(std::string_view expr,
                                                       std::string_view prefix, bool want_values);
  [[nodiscard]] Result<KvItem> edge(bool last);

  template <typename T, typename Decode>
  static std::vector<ObjItem<T>> decodeAll(std::vector<KvItem> items, Decode decode);

  const bool enableTtl;
  const bool enableChan;
  const std::int64_t maxkv = kMaxKV;

  // Keeps the store alive: shared by operations and iterators, exclusive for Close.
  // Members below are set by OpenKvdb and released by Close under gate_
  // held exclusively; operations read them under gate_ held shared.
  mutable std::shared_mutex gate_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  std::unique_ptr<ttlRunner> ttldb;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_

  mutable std::shared_mutex mu_;
  std::map<std::string, mat, std::less<>> mats;  // guarded by mu_
};

// Opens or creates the database in dataDir (and, with enableTtl, its expiry
// store in dataDir + "/ttl", whose sweeper starts at once). With enableChan
// the channel counters are rebuilt from the keys. defaultKeyLen sets the bloom
// filter (BloomBits). Returns LevelDB's error on failure.
[[nodiscard]] Result<std::unique_ptr<Kvdb>> OpenKvdb(std::string dataDir, bool enableChan,
                                                     bool enableTtl, int defaultKeyLen);

// ---- Template implementations ----

template <typename T>
Status Kvdb::PutObject(std::string_view key, const T& v, int ttl) {
  auto enc = EncodeObject(v);
  if (!enc) return Fail(enc.error());
  return Put(key, *enc, ttl);
}

template <typename T>
Status Kvdb::GetObject(std::string_view key, T* target) {
  auto v = Get(key);
  if (!v) return Fail(v.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  return DecodeObject(*v, *target);
}

template <typename T>
Status Kvdb::PutJson(std::string_view key, const T& v, int ttl) {
  auto enc = EncodeJson(v);
  if (!enc) return Fail(enc.error());
  return Put(key, *enc, ttl);
}

template <typename T>
Status Kvdb::GetJson(std::string_view key, T* target) {
  auto v = Get(key);
  if (!v) return Fail(v.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  return DecodeJson(*v, *target);
}

template <typename T>
Result<std::string> Kvdb::GetObjectFirst(T* target) {
  auto it = edge(false);
  if (!it) return Fail(it.error() == ErrOpError ? ErrLastOpError : it.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  if (auto st = DecodeObject(it->Value, *target); !st) return Fail(st.error());
  return std::move(it->Key);
}

template <typename T>
Result<std::string> Kvdb::GetObjectLast(T* target) {
  auto it = edge(true);
  if (!it) return Fail(it.error() == ErrOpError ? ErrLastOpError : it.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  if (auto st = DecodeObject(it->Value, *target); !st) return Fail(st.error());
  return std::move(it->Key);
}

template <typename T>
Result<std::string> Kvdb::GetJsonFirst(T* target) {
  auto it = edge(false);
  if (!it) return Fail(it.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  if (auto st = DecodeJson(it->Value, *target); !st) return Fail(st.error());
  return std::move(it->Key);
}

template <typename T>
Result<std::string> Kvdb::GetJsonLast(T* target) {
  auto it = edge(true);
  if (!it) return Fail(it.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  if (auto st = DecodeJson(it->Value, *target); !st) return Fail(st.error());
  return std::move(it->Key);
}

template <typename T, typename Decode>
std::vector<ObjItem<T>> Kvdb::decodeAll(std::vector<KvItem> items, Decode decode) {
  std::vector<ObjItem<T>> out;
  out.reserve(items.size());
  for (auto& item : items) {
    ObjItem<T> o;
    if (!decode(item.Value, o.Object)) continue;  // records that do not decode are skipped
    o.Key = std::move(item.Key);
    out.push_back(std::move(o));
  }
  return out;
}

namespace internal {
template <typename T>
bool decodeObjectInto(std::string_view data, T& out) {
  return DecodeObject(data, out).has_value();
}
template <typename T>
bool decodeJsonInto(std::string_view data, T& out) {
  return DecodeJson(data, out).has_value();
}
}  // namespace internal

template <typename T>
std::vector<ObjItem<T>> Kvdb::AllByObject() {
  return decodeAll<T>(AllByKV(), internal::decodeObjectInto<T>);
}

template <typename T>
std::vector<ObjItem<T>> Kvdb::AllByJson() {
  return decodeAll<T>(AllByKV(), internal::decodeJsonInto<T>);
}

template <typename T>
Result<std::vector<ObjItem<T>>> Kvdb::KeyStartByObject(std::string_view prefix) {
  auto items = KeyStart(prefix);
  if (!items) return Fail(items.error());
  return decodeAll<T>(std::move(*items), internal::decodeObjectInto<T>);
}

template <typename T>
Result<std::vector<ObjItem<T>>> Kvdb::KeyRangeByObject(std::string_view min, std::string_view max) {
  auto items = KeyRange(min, max);
  if (!items) return Fail(items.error());
  return decodeAll<T>(std::move(*items), internal::decodeObjectInto<T>);
}

template <typename T>
Result<std::vector<ObjItem<T>>> Kvdb::RegexpByObject(std::string_view expr) {
  auto items = RegexpByKV(expr);
  if (!items) return Fail(items.error());
  return decodeAll<T>(std::move(*items), internal::decodeObjectInto<T>);
}

template <typename T>
Status Kvdb::PutObjectMix(std::string_view name, std::string_view key, const T& v, int ttl) {
  auto enc = EncodeObject(v);
  if (!enc) return Fail(enc.error());
  return PutMix(name, key, *enc, ttl);
}

template <typename T>
Status Kvdb::GetObjectMix(std::string_view name, std::string_view key, T* target) {
  if (!ValidName(name)) return Fail(ErrBadName);
  if (static_cast<std::int64_t>(name.size() + 1 + key.size()) > maxkv) return Fail(ErrOutOfLen);
  auto v = GetMix(name, key);
  if (!v) return Fail(v.error());
  if (target == nullptr) return Fail(ErrNotPtr);
  return DecodeObject(*v, *target);
}

template <typename T>
std::vector<ObjItem<T>> Kvdb::AllByObjectMix(std::string_view name) {
  return decodeAll<T>(AllByKVMix(name), internal::decodeObjectInto<T>);
}

template <typename T>
Status Kvdb::PutObjectChan(std::string_view name, const T& v, int ttl) {
  auto enc = EncodeObject(v);
  if (!enc) return Fail(enc.error());
  return PutChan(name, *enc, ttl);
}

template <typename T>
std::vector<ObjItem<T>> Kvdb::AllByObjectChan(std::string_view name) {
  return decodeAll<T>(AllByKVChan(name), internal::decodeObjectInto<T>);
}

template <typename T>
Result<std::vector<ObjItem<T>>> Kvdb::RegexpByObjectChan(std::string_view name,
                                                         std::string_view expr) {
  if (!ValidName(name)) return Fail(ErrBadName);
  std::string prefix(name);
  prefix.push_back(kSep);
  auto items = regexpScan(expr, prefix, true);
  if (!items) return Fail(items.error());
  return decodeAll<T>(std::move(*items), internal::decodeObjectInto<T>);
}

}  // namespace brontel::korvo
