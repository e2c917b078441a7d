/*
 * Implements Kvdb over one LevelDB store, with expiry handed to a ttlRunner that keeps its own
 * store, and with per-name channels of numbered records. Every operation reaches the store under
 * gate_. withDb, iterators and transactions hold it shared, and Close takes it exclusively before
 * releasing anything, so Close waits for all of them. Writes that set expiries hold the runner's
 * write lock across the main write and the expiry writes, so a sweep cannot judge a record between
 * the two. Two-part keys are name, kSep, key; channel keys end in an 8-byte big-endian id, and
 * mats keeps each channel's head and tail under mu_.
 */
#include "korvo/kvdb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "korvo/expiry.h"
#include "korvo/internal/options.h"

namespace brontel::korvo {

namespace {

leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view view(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }
bool tooLong(std::string_view s) { return static_cast<std::int64_t>(s.size()) > kMaxKV; }

// The prefix that every key belonging to name starts with.
std::string namePrefix(std::string_view name) {
  std::string p;
  p.reserve(name.size() + 1);
  p.append(name);
  p.push_back(kSep);
  return p;
}

std::string mixKey(std::string_view name, std::string_view key) {
  std::string k;
  k.reserve(name.size() + 1 + key.size());
  k.append(name);
  k.push_back(kSep);
  k.append(key);
  return k;
}

// The smallest key above every key that begins with prefix; empty when none.
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

[[nodiscard]] Status statusOf(const leveldb::Status& s) {
  if (!s.ok()) return Fail(StoreError(s));
  return {};
}

}  // namespace

// Not-found maps to the shared ErrNotFound value so callers can compare errors; any other status
// keeps LevelDB's text.
Error StoreError(const leveldb::Status& s) {
  if (s.IsNotFound()) return ErrNotFound;
  return Error(s.ToString());
}

// Adds nine bytes after the name: the separator, then the id in 8 bytes, most significant first,
// so a channel's keys sort by id. Id 1 under n becomes n, kSep, seven zero bytes and then a byte
// of 1.
std::string idToKey(std::string_view name, std::uint64_t id) {
  std::string key;
  key.reserve(name.size() + 9);
  key.append(name);
  key.push_back(kSep);
  for (int shift = 56; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((id >> shift) & 0xff));
  }
  return key;
}

// Returns the part before the first separator. A key without a separator gives empty, so init
// counts all such keys under the empty name.
std::string_view keyName(std::string_view key) {
  const auto pos = key.find(kSep);
  if (pos == std::string_view::npos) return {};
  return key.substr(0, pos);
}

// Reads the 8 bytes after the first separator as a big-endian id; a key without a separator, or
// with a tail of any other length, gives 0.
std::uint64_t keyToID(std::string_view key) {
  const auto pos = key.find(kSep);
  if (pos == std::string_view::npos || key.size() - pos - 1 != 8) return 0;
  std::uint64_t id = 0;
  for (std::size_t i = pos + 1; i < key.size(); ++i) {
    id = (id << 8) | static_cast<unsigned char>(key[i]);
  }
  return id;
}

// Splits at the first separator; a key without one comes back as an empty name and the whole key.
std::pair<std::string, std::string> keyToIdMix(std::string_view key) {
  const auto pos = key.find(kSep);
  if (pos == std::string_view::npos) return {std::string(), std::string(key)};
  return {std::string(key.substr(0, pos)), std::string(key.substr(pos + 1))};
}

// A name is valid only if it lacks the separator byte, since that byte marks where the name ends
// in every composed key.
bool ValidName(std::string_view name) { return name.find(kSep) == std::string_view::npos; }

// Truncates f to prec decimal places. With round set it first adds half a unit, so 25.92 at 0
// places becomes trunc(26.42) = 26.
double Precision(double f, int prec, bool round) {
  const double p = std::pow(10.0, prec);
  if (round) return std::trunc((f + 0.5 / p) * p) / p;
  return std::trunc(f * p) / p;
}

// Bloom bits per key, taken as 1.44 times the default key length and rounded; 18 gives 26.
int BloomBits(int defaultKeyLen) {
  return static_cast<int>(Precision(defaultKeyLen * 1.44, 0, true));
}

// ---- Iterator ----

Iterator::Iterator(std::shared_lock<std::shared_mutex> gate, leveldb::Iterator* it,
                   std::string prefix)
    : gate_(std::move(gate)), it_(it), prefix_(std::move(prefix)) {}

Iterator::~Iterator() { it_.reset(); }  // before the gate lets the database close

// The range is enforced only through starts_with, so an empty prefix admits every key.
bool Iterator::inRange() const { return view(it_->key()).starts_with(prefix_); }

bool Iterator::Valid() const { return it_->Valid() && inRange(); }

bool Iterator::First() {
  if (prefix_.empty()) {
    it_->SeekToFirst();
  } else {
    it_->Seek(prefix_);
  }
  return Valid();
}

// Seeks to the first key past the prefix range and steps back one. If nothing lies past the range,
// the store's last key is the candidate, and Valid still rejects it when it falls outside the
// prefix.
bool Iterator::Last() {
  const std::string end = prefixEnd(prefix_);
  if (end.empty()) {
    it_->SeekToLast();
  } else {
    it_->Seek(end);
    if (it_->Valid()) {
      it_->Prev();
    } else {
      it_->SeekToLast();
    }
  }
  return Valid();
}

bool Iterator::Seek(std::string_view key) {
  // A seek target below the prefix is raised to the prefix, so the iterator never starts before
  // the range.
  it_->Seek(slice(key < std::string_view(prefix_) ? std::string_view(prefix_) : key));
  return Valid();
}

bool Iterator::Next() {
  // Stepping is skipped on an invalid position, because LevelDB allows Next and Prev only on a
  // valid iterator.
  if (it_->Valid()) it_->Next();
  return Valid();
}

bool Iterator::Prev() {
  if (it_->Valid()) it_->Prev();
  return Valid();
}

std::string_view Iterator::Key() const { return view(it_->key()); }
std::string_view Iterator::Value() const { return view(it_->value()); }
Status Iterator::Error() const { return statusOf(it_->status()); }

// ---- Transaction ----

Transaction::Transaction(std::shared_lock<std::shared_mutex> gate, leveldb::DB* db)
    : gate_(std::move(gate)), db_(db) {}

Transaction::~Transaction() = default;

// Writes are buffered in writes_ by key, so a later Put or Delete of the same key replaces the
// earlier one; nothing reaches the store before Commit.
Status Transaction::Put(std::string_view key, std::string_view value) {
  if (done_) return Fail(ErrClosed);
  writes_.insert_or_assign(std::string(key), std::make_pair(true, std::string(value)));
  return {};
}

Status Transaction::Delete(std::string_view key) {
  if (done_) return Fail(ErrClosed);
  writes_.insert_or_assign(std::string(key), std::make_pair(false, std::string()));
  return {};
}

// Buffered writes are read first, and a buffered delete reads as not found; only keys without a
// buffered write fall through to the store.
Result<std::string> Transaction::Get(std::string_view key) {
  if (done_) return Fail(ErrClosed);
  if (auto it = writes_.find(key); it != writes_.end()) {
    if (!it->second.first) return Fail(ErrNotFound);
    return it->second.second;
  }
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), slice(key), &value);
  if (!s.ok()) return Fail(StoreError(s));
  return value;
}

// All buffered writes go into one WriteBatch. Discard runs whether the write succeeded or not, so
// the gate is released either way and a failed commit cannot be retried.
Status Transaction::Commit() {
  if (done_) return Fail(ErrClosed);
  leveldb::WriteBatch batch;
  for (const auto& [key, op] : writes_) {
    if (op.first) {
      batch.Put(key, op.second);
    } else {
      batch.Delete(key);
    }
  }
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
  Discard();
  return statusOf(s);
}

// Releases the shared gate so a waiting Close can proceed; every later call fails with ErrClosed.
void Transaction::Discard() {
  done_ = true;
  writes_.clear();
  if (gate_.owns_lock()) gate_.unlock();
}

// ---- Opening and closing ----

Kvdb::Kvdb(std::string dataDir, bool enableChan, bool enableTtl)
    : DataDir(std::move(dataDir)), enableTtl(enableTtl), enableChan(enableChan) {}

Kvdb::~Kvdb() { (void)Close(); }

// Opens the main store and, when expiry is enabled, a runner on the same database handle with the
// same bloom bits. Its callback is wired to onExp and the runner is started before channel
// counters are rebuilt. The callback holds a raw Kvdb pointer, which stays valid because Close
// stops the runner before the store is released.
Result<std::unique_ptr<Kvdb>> OpenKvdb(std::string dataDir, bool enableChan, bool enableTtl,
                                       int defaultKeyLen) {
  std::unique_ptr<Kvdb> kv(new Kvdb(std::move(dataDir), enableChan, enableTtl));
  const int bits = BloomBits(defaultKeyLen);
  auto store = internal::OpenStore(kv->DataDir, bits);
  if (!store) return Fail(store.error());
  kv->cache_ = std::move(store->cache);
  kv->filter_ = std::move(store->filter);
  kv->db_ = std::move(store->db);
  if (enableTtl) {
    auto runner = OpenTtlRunner(kv->db_.get(), kv->DataDir, bits);
    if (!runner) return Fail(runner.error());
    Kvdb* self = kv.get();
    (*runner)->HandleExpirse = [self](std::string_view key, std::string_view value) {
      self->onExp(key, value);
    };
    kv->ttldb = std::move(*runner);
    kv->ttldb->Run();
  }
  kv->init();
  return kv;
}

// Holds gate_ shared for the whole call, so Close cannot release the store while fn runs; once db_
// is gone it fails with ErrClosed.
template <typename F>
auto Kvdb::withDb(F&& fn) -> decltype(fn(static_cast<leveldb::DB*>(nullptr))) {
  std::shared_lock gate(gate_);
  if (!db_) return Fail(ErrClosed);
  return fn(db_.get());
}

Status Kvdb::Close() {
  {
    std::lock_guard lock(close_mu_);
    // closed_, guarded by close_mu_, makes a second Close fail with ErrClosed instead of closing
    // twice.
    if (closed_ || !db_) return Fail(ErrClosed);
    closed_ = true;
  }
  // Stop the sweeper before taking the gate: its callback may be calling
  // into this database right now.
  if (ttldb) ttldb->Close();
  // The exclusive gate waits for every withDb call, iterator and transaction still holding it
  // shared. The runner is released before db_ because it was given the main database handle.
  std::unique_lock gate(gate_);
  ttldb.reset();
  db_.reset();
  filter_.reset();
  cache_.reset();
  return {};
}

// Closes, then removes the whole data directory including everything under it; errors from both
// steps are ignored.
void Kvdb::Drop() {
  (void)Close();
  std::error_code ec;
  std::filesystem::remove_all(DataDir, ec);
}

// The transaction carries the shared gate, so the database stays open until the transaction
// commits or is discarded.
Result<std::unique_ptr<Transaction>> Kvdb::OpenTransaction() {
  std::shared_lock gate(gate_);
  if (!db_) return Fail(ErrClosed);
  leveldb::DB* db = db_.get();
  return std::unique_ptr<Transaction>(new Transaction(std::move(gate), db));
}

// Rebuilds channel counters from stored keys when channels are enabled. One pass collects every
// name, then a prefix scan per name counts its records as head and takes the id of the last key as
// tail, which is the highest because ids sort big-endian.
void Kvdb::init() {
  if (!enableChan) return;
  std::set<std::string, std::less<>> names;
  (void)scan(
      {}, {},
      [&](std::string_view key, std::string_view) {
        names.emplace(keyName(key));
        return true;
      },
      false);
  std::map<std::string, mat, std::less<>> found;
  for (const std::string& name : names) {
    mat m{name, 0, 0};
    (void)scan(
        namePrefix(name), {},
        [&](std::string_view key, std::string_view) {
          ++m.head;
          m.tail = static_cast<std::int64_t>(keyToID(key));
          return true;
        },
        false);
    found.emplace(name, std::move(m));
  }
  // mats is replaced under mu_ only after all the scans have finished.
  std::unique_lock lock(mu_);
  mats = std::move(found);
}

void Kvdb::onExp(std::string_view key, std::string_view value) {
  if (OnExpirse) OnExpirse(key, value);
}

// ---- Single records ----

Status Kvdb::putRecord(leveldb::DB* db, std::string_view key, std::string_view value, int ttl) {
  // Only a positive ttl with a runner present touches expiry; a ttl of 0 or below leaves any
  // existing expiry in place.
  if (ttldb && ttl > 0) {
    // The main write and the new expiry form one step for the sweeper.
    auto gate = ttldb->LockWrites();
    if (auto st = statusOf(db->Put(leveldb::WriteOptions(), slice(key), slice(value))); !st) {
      return st;
    }
    (void)ttldb->SetTTLHeld(ttl, key);  // a failed follow-up does not undo the write
    return {};
  }
  return statusOf(db->Put(leveldb::WriteOptions(), slice(key), slice(value)));
}

// Lengths are checked before the gate is taken.
Status Kvdb::Put(std::string_view key, std::string_view value, int ttl) {
  if (tooLong(key) || tooLong(value)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB* db) { return putRecord(db, key, value, ttl); });
}

Result<std::string> Kvdb::Get(std::string_view key) {
  if (tooLong(key)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB* db) -> Result<std::string> {
    std::string value;
    leveldb::Status s = db->Get(leveldb::ReadOptions(), slice(key), &value);
    if (!s.ok()) return Fail(StoreError(s));
    return value;
  });
}

// Both errors and a closed database read as false.
bool Kvdb::Exists(std::string_view key) {
  if (tooLong(key)) return false;
  std::shared_lock gate(gate_);
  if (!db_) return false;
  std::string value;
  return db_->Get(internal::IteratorOptions(), slice(key), &value).ok();
}

Status Kvdb::Del(std::string_view key) {
  if (tooLong(key)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB* db) -> Status {
    std::unique_lock lock(mu_, std::defer_lock);
    // Only a record that was there is taken off its channel's count, so
    // deleting a missing key cannot make the channel reuse live ids. A
    // missing record needs no delete at all: a read costs less than a write.
    if (enableChan) lock.lock();
    std::string value;
    const bool existed = db->Get(internal::IteratorOptions(), slice(key), &value).ok();
    if (existed) {
      if (auto st = statusOf(db->Delete(leveldb::WriteOptions(), slice(key))); !st) return st;
    }
    // The expiry is removed whether or not the record existed.
    if (ttldb) (void)ttldb->DelTTL(key);
    // delchanLocked runs while mu_ is still held from above, when channels are enabled.
    if (existed && enableChan) delchanLocked(key);
    return {};
  });
}

// ---- Expiry controls ----

Status Kvdb::SetTTL(std::string_view key, int ttl) {
  // Without a runner, or when the key is absent, the result is ErrRecordsNotFound; ttl is checked
  // only for a present record.
  if (tooLong(key)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB* db) -> Status {
    std::string value;
    if (ttldb && db->Get(internal::IteratorOptions(), slice(key), &value).ok()) {
      if (ttl > 0) return ttldb->SetTTL(ttl, key);
      return Fail(ErrMustPositive);
    }
    return Fail(ErrRecordsNotFound);
  });
}

Result<double> Kvdb::GetTTL(std::string_view key) {
  if (tooLong(key)) return Fail(ErrOutOfLen);
  // Checked before the gate is taken; with expiry enabled but the database closed, withDb reports
  // ErrClosed instead.
  if (!enableTtl) return Fail(ErrTtlNotEnable);
  return withDb([&](leveldb::DB*) { return ttldb->GetTTL(key); });
}

// Reports ErrTtlNotFound both when expiry is disabled and when the key has no expiry record.
Status Kvdb::NilTTL(std::string_view key) {
  if (tooLong(key)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB*) -> Status {
    if (ttldb && ttldb->Exists(key)) return ttldb->DelTTL(key);
    return Fail(ErrTtlNotFound);
  });
}

// ---- First and last ----

Result<KvItem> Kvdb::edge(bool last) {
  // Reads the first or last entry of the whole store. An empty store yields ErrOpError, while a
  // failing iterator yields its own error.
  return withDb([&](leveldb::DB* db) -> Result<KvItem> {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(internal::IteratorOptions()));
    if (last) {
      it->SeekToLast();
    } else {
      it->SeekToFirst();
    }
    if (!it->Valid()) {
      if (!it->status().ok()) return Fail(StoreError(it->status()));
      return Fail(ErrOpError);
    }
    return KvItem{std::string(view(it->key())), std::string(view(it->value()))};
  });
}

Result<KvItem> Kvdb::GetFirst() { return edge(false); }
Result<KvItem> Kvdb::GetLast() { return edge(true); }

Result<std::string> Kvdb::GetLastKey() {
  auto item = edge(true);
  // ErrOpError becomes ErrLastOpError, so callers of this method see a distinct error for an empty
  // store.
  if (!item) return Fail(item.error() == ErrOpError ? ErrLastOpError : item.error());
  return std::move(item->Key);
}

// ---- Scans ----

Status Kvdb::scan(std::string_view prefix, std::string_view start, const Visit& visit,
                  bool want_values) {
  // Walks keys in order and stops at the first key without the prefix, or as soon as visit returns
  // false. With want_values off, the visitor gets an empty value view.
  return withDb([&](leveldb::DB* db) -> Status {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(internal::IteratorOptions()));
    // Starting at the larger of start and prefix keeps the walk inside the prefix: prefix n with
    // start m begins at n, and with start p begins at p.
    const std::string_view from = std::max(start, prefix);
    if (from.empty()) {
      it->SeekToFirst();
    } else {
      it->Seek(slice(from));
    }
    for (; it->Valid(); it->Next()) {
      const std::string_view key = view(it->key());
      if (!key.starts_with(prefix)) break;
      if (!visit(key, want_values ? view(it->value()) : std::string_view())) break;
    }
    // Iteration errors surface only here, after the loop, so the visitor may already have seen
    // some keys.
    return statusOf(it->status());
  });
}

// Scan errors are dropped, so a closed database yields an empty list.
std::vector<KvItem> Kvdb::AllByKV() {
  std::vector<KvItem> out;
  (void)scan({}, {}, [&](std::string_view k, std::string_view v) {
    out.push_back({std::string(k), std::string(v)});
    return true;
  });
  return out;
}

std::vector<std::string> Kvdb::AllKeys() {
  std::vector<std::string> out;
  (void)scan(
      {}, {},
      [&](std::string_view k, std::string_view) {
        out.emplace_back(k);
        return true;
      },
      false);
  return out;
}

Result<std::vector<KvItem>> Kvdb::KeyStart(std::string_view prefix) {
  if (tooLong(prefix)) return Fail(ErrOutOfLen);
  std::vector<KvItem> out;
  auto st = scan(prefix, {}, [&](std::string_view k, std::string_view v) {
    out.push_back({std::string(k), std::string(v)});
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

std::vector<std::string> Kvdb::KeyStartKeys(std::string_view prefix) {
  std::vector<std::string> out;
  (void)scan(
      prefix, {},
      [&](std::string_view k, std::string_view) {
        out.emplace_back(k);
        return true;
      },
      false);
  return out;
}

// Deletes are collected under one hold of the gate and written under another, so a key written in
// between is left alone.
Status Kvdb::KeyStartDels(std::string_view prefix) {
  leveldb::WriteBatch batch;
  auto st = scan(
      prefix, {},
      [&](std::string_view k, std::string_view) {
        batch.Delete(slice(k));
        return true;
      },
      false);
  if (!st) return st;
  return withDb(
      [&](leveldb::DB* db) { return statusOf(db->Write(leveldb::WriteOptions(), &batch)); });
}

// Walks from min in key order and stops at the first key above max, so both ends are inclusive; a
// min above max gives an empty list.
Result<std::vector<KvItem>> Kvdb::KeyRange(std::string_view min, std::string_view max) {
  if (tooLong(min) || tooLong(max)) return Fail(ErrOutOfLen);
  std::vector<KvItem> out;
  auto st = scan({}, min, [&](std::string_view k, std::string_view v) {
    if (k > max) return false;
    out.push_back({std::string(k), std::string(v)});
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<KvItem>> Kvdb::regexpScan(std::string_view expr, std::string_view prefix,
                                             bool want_values) {
  // The expression is compiled once with error logging off. PartialMatch accepts a match anywhere
  // in the key unless the expression anchors itself, and the visitor never stops the scan, so
  // every key under the prefix is tested.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re.ok()) return Fail(Error("error parsing regexp: " + re.error()));
  std::vector<KvItem> out;
  auto st = scan(
      prefix, {},
      [&](std::string_view k, std::string_view v) {
        if (RE2::PartialMatch(re2::StringPiece(k.data(), k.size()), re)) {
          out.push_back({std::string(k), std::string(v)});
        }
        return true;
      },
      want_values);
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<std::string>> Kvdb::RegexpKeys(std::string_view expr) {
  auto items = regexpScan(expr, {}, false);
  if (!items) return Fail(items.error());
  std::vector<std::string> keys;
  keys.reserve(items->size());
  for (auto& item : *items) keys.push_back(std::move(item.Key));
  return keys;
}

Result<std::vector<KvItem>> Kvdb::RegexpByKV(std::string_view expr) {
  return regexpScan(expr, {}, true);
}

Result<std::unique_ptr<Iterator>> Kvdb::Iter() {
  std::shared_lock gate(gate_);
  if (!db_) return Fail(ErrClosed);
  leveldb::Iterator* it = db_->NewIterator(internal::IteratorOptions());
  return std::unique_ptr<Iterator>(new Iterator(std::move(gate), it, std::string()));
}

Result<std::unique_ptr<Iterator>> Kvdb::IterStartWith(std::string_view prefix) {
  if (tooLong(prefix)) return Fail(ErrOutOfLen);
  std::shared_lock gate(gate_);
  if (!db_) return Fail(ErrClosed);
  leveldb::Iterator* it = db_->NewIterator(internal::IteratorOptions());
  return std::unique_ptr<Iterator>(new Iterator(std::move(gate), it, std::string(prefix)));
}

// ---- Batches ----

Status Kvdb::BatPutOrDel(std::span<const BatItem> items) {
  return batPutOrDel(items, nullptr, false);
}

Status Kvdb::batPutOrDel(std::span<const BatItem> items, const std::string* prefix, bool chan) {
  // Every item is checked before anything is written or any expiry is
  // changed, so a refused batch leaves no trace at all.
  for (const BatItem& item : items) {
    if (item.Op == "del" && tooLong(item.Key)) return Fail(ErrOutOfLen);
    if (item.Op == "put" && (tooLong(item.Key) || tooLong(item.Value))) return Fail(ErrOutOfLen);
  }
  return withDb([&](leveldb::DB* db) -> Status {
    if (items.empty()) return {};  // nothing to write: spare the log a record
    // ExpiryOp and CountOp hold back expiry and counter changes until the batch write has
    // succeeded.
    struct ExpiryOp {
      std::string key;
      int ttl;  // > 0: set; -1: delete
    };
    struct CountOp {
      std::string key;
      bool added;
    };
    std::vector<ExpiryOp> expiry;
    std::vector<CountOp> counts;
    leveldb::WriteBatch batch;

    // For channel batches, mu_ is held from the first presence read until the counters change, so
    // no other channel write can land in between.
    std::unique_lock lock(mu_, std::defer_lock);
    if (chan) lock.lock();
    // Whether each key holds a record, as of the items before: only records
    // that appear or disappear change their channel's count.
    std::map<std::string, bool, std::less<>> present;
    auto isPresent = [&](const std::string& key) {
      if (auto it = present.find(key); it != present.end()) return it->second;
      std::string value;
      return db->Get(internal::IteratorOptions(), slice(key), &value).ok();
    };

    // Items whose Op is neither put nor del are skipped silently.
    for (const BatItem& item : items) {
      const bool del = item.Op == "del";
      if (!del && item.Op != "put") continue;
      std::string key = prefix ? *prefix + item.Key : item.Key;
      if (del) {
        batch.Delete(key);
        // A del queues an expiry removal for its key; a put queues an expiry only for a positive
        // ttl, so ttl 0 leaves an existing expiry unchanged.
        if (ttldb) expiry.push_back({key, -1});
      } else {
        batch.Put(key, item.Value);
        if (ttldb && item.Ttl > 0) expiry.push_back({key, item.Ttl});
      }
      if (chan) {
        const bool was = isPresent(key);
        // A count changes only when presence flips. For put x, del x, del x on an absent x, the
        // put adds, the first del removes, and the second del changes nothing.
        if (was == del) counts.push_back({key, !del});
        present.insert_or_assign(std::move(key), !del);
      }
    }

    // The runner's write lock is taken only when some expiry changes, and it is held from before
    // the main write until the last expiry write.
    std::shared_lock<std::shared_mutex> ttl_gate;
    if (!expiry.empty()) ttl_gate = ttldb->LockWrites();
    if (auto st = statusOf(db->Write(leveldb::WriteOptions(), &batch)); !st) return st;
    for (const ExpiryOp& op : expiry) {
      // Follow-up expiry failures do not undo the batch.
      if (op.ttl > 0) {
        (void)ttldb->SetTTLHeld(op.ttl, op.key);
      } else {
        (void)ttldb->DelTTLHeld(op.key);
      }
    }
    for (const CountOp& op : counts) {
      if (op.added) {
        addchanLocked(op.key);
      } else {
        delchanLocked(op.key);
      }
    }
    return {};
  });
}

// ---- Two-part keys ----

Status Kvdb::PutMix(std::string_view name, std::string_view key, std::string_view value, int ttl) {
  // Only the value is length-checked; the composed key is not measured against kMaxKV.
  if (!ValidName(name)) return Fail(ErrBadName);
  if (tooLong(value)) return Fail(ErrOutOfLen);
  return withDb([&](leveldb::DB* db) { return putRecord(db, mixKey(name, key), value, ttl); });
}

Result<std::string> Kvdb::GetMix(std::string_view name, std::string_view key) {
  if (!ValidName(name)) return Fail(ErrBadName);
  return withDb([&](leveldb::DB* db) -> Result<std::string> {
    std::string value;
    leveldb::Status s = db->Get(leveldb::ReadOptions(), mixKey(name, key), &value);
    if (!s.ok()) return Fail(StoreError(s));
    return value;
  });
}

bool Kvdb::ExistsMix(std::string_view name, std::string_view key) {
  // Checks the key part alone before composing; Exists then checks the full composed key.
  if (!ValidName(name) || tooLong(key)) return false;
  return Exists(mixKey(name, key));
}

// Deletes without checking that the record exists and clears its expiry; channel counters are not
// touched.
Status Kvdb::DelColMix(std::string_view name, std::string_view key) {
  if (!ValidName(name)) return Fail(ErrBadName);
  return withDb([&](leveldb::DB* db) -> Status {
    const std::string k = mixKey(name, key);
    if (auto st = statusOf(db->Delete(leveldb::WriteOptions(), k)); !st) return st;
    if (ttldb) (void)ttldb->DelTTL(k);
    return {};
  });
}

namespace {

// A write batch kept per thread, so that batched writes allocate nothing
// once it has grown; one that grew large is let go after use.
class ThreadBatch {
 public:
  // Each use starts from an empty batch.
  ThreadBatch() { batch().Clear(); }
  ~ThreadBatch() {
    // A batch grown past 1 MiB is replaced, so its large buffer is freed rather than kept for the
    // thread's lifetime.
    if (batch().ApproximateSize() > (std::size_t{1} << 20)) batch() = leveldb::WriteBatch();
    batch().Clear();
  }
  ThreadBatch(const ThreadBatch&) = delete;
  ThreadBatch& operator=(const ThreadBatch&) = delete;
  leveldb::WriteBatch& operator*() { return batch(); }

 private:
  // One batch per thread, so two ThreadBatch objects alive at once on the same thread share it.
  static leveldb::WriteBatch& batch() {
    thread_local leveldb::WriteBatch b;
    return b;
  }
};

// name 0xFF key, composed into `out` (which keeps its storage between uses).
void composeMix(std::string& out, std::string_view name, std::string_view key) {
  out.assign(name);
  out.push_back(kSep);
  out.append(key);
}

}  // namespace

// All values are length-checked before any write, so one overlong value refuses the whole set. The
// thread-local key buffer is reused for every composed key, and WriteBatch::Put copies each one
// into the batch.
Status Kvdb::PutMixAll(std::string_view name, std::span<const KvView> records, int ttl) {
  if (!ValidName(name)) return Fail(ErrBadName);
  for (const KvView& r : records) {
    if (tooLong(r.Value)) return Fail(ErrOutOfLen);
  }
  return withDb([&](leveldb::DB* db) -> Status {
    thread_local std::string key;
    ThreadBatch batch;
    for (const KvView& r : records) {
      composeMix(key, name, r.Key);
      (*batch).Put(slice(key), slice(r.Value));
    }
    if (ttldb && ttl > 0) {
      // The main write and the new expiries form one step for the sweeper.
      auto gate = ttldb->LockWrites();
      if (auto st = statusOf(db->Write(leveldb::WriteOptions(), &*batch)); !st) return st;
      for (const KvView& r : records) {
        // Keys are composed a second time for the expiry writes, since the buffer holds only the
        // last one.
        composeMix(key, name, r.Key);
        (void)ttldb->SetTTLHeld(ttl, key);  // a failed follow-up does not undo the write
      }
      return {};
    }
    return statusOf(db->Write(leveldb::WriteOptions(), &*batch));
  });
}

// Missing keys are deleted without error. Expiries are cleared one by one after the batch write
// succeeds, outside the runner's write lock, and channel counters are not changed.
Status Kvdb::DelColMixAll(std::string_view name, std::span<const std::string_view> keys) {
  if (!ValidName(name)) return Fail(ErrBadName);
  return withDb([&](leveldb::DB* db) -> Status {
    thread_local std::string key;
    ThreadBatch batch;
    for (std::string_view k : keys) {
      composeMix(key, name, k);
      (*batch).Delete(slice(key));
    }
    if (auto st = statusOf(db->Write(leveldb::WriteOptions(), &*batch)); !st) return st;
    if (ttldb) {
      for (std::string_view k : keys) {
        composeMix(key, name, k);
        (void)ttldb->DelTTL(key);
      }
    }
    return {};
  });
}

// Lists the name's keys first and then deletes them in a separate batch call; the listed keys
// already carry the name prefix, so no prefix is passed on.
Status Kvdb::DelMix(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrBadName);
  std::vector<BatItem> items;
  for (std::string& key : KeyStartKeys(namePrefix(name))) {
    items.push_back({"del", std::move(key), {}, 0});
  }
  return BatPutOrDel(items);
}

// Prefixes every item's key with the name and the separator before the shared batch path runs;
// channel counters stay untouched.
Status Kvdb::BatPutOrDelMix(std::string_view name, std::span<const BatItem> items) {
  if (!ValidName(name)) return Fail(ErrBadName);
  const std::string prefix = namePrefix(name);
  return batPutOrDel(items, &prefix, false);
}

std::vector<KvItem> Kvdb::AllByKVMix(std::string_view name) {
  if (!ValidName(name)) return {};
  std::vector<KvItem> out;
  (void)scan(namePrefix(name), {}, [&](std::string_view k, std::string_view v) {
    out.push_back({std::string(k), std::string(v)});
    return true;
  });
  return out;
}

// Yields one single-entry map per stored key, from the part before the first separator to the
// rest; a key without a separator maps from an empty name.
std::vector<std::map<std::string, std::string>> Kvdb::AllByMixKeys() {
  std::vector<std::map<std::string, std::string>> out;
  (void)scan(
      {}, {},
      [&](std::string_view k, std::string_view) {
        auto [name, key] = keyToIdMix(k);
        out.push_back({{std::move(name), std::move(key)}});
        return true;
      },
      false);
  return out;
}

// ---- Channels ----

void Kvdb::addchanLocked(std::string_view key) {
  // The caller holds mu_, and ids above INT64_MAX are clamped. A new name gets head 1 and a tail
  // of at least 1. Otherwise head grows by one and tail becomes the larger of the old tail and id,
  // while an id of 0 still advances tail by one. With tail 5, id 0 gives 6, id 9 gives 9, and id 3
  // leaves 5.
  const std::string_view name = keyName(key);
  const std::uint64_t raw = keyToID(key);
  const std::int64_t id =
      raw > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(raw);
  auto it = mats.find(name);
  if (it == mats.end()) {
    mats.emplace(std::string(name), mat{std::string(name), 1, std::max<std::int64_t>(id, 1)});
    return;
  }
  // The highest id issued never falls behind a stored id, so the channel's
  // next id cannot land on a live record.
  it->second.head += 1;
  it->second.tail = std::max(it->second.tail + (id == 0 ? 1 : 0), id);
}

void Kvdb::delchanLocked(std::string_view key) {
  // The caller holds mu_. Nothing changes for an unknown name, an id above tail, a negative tail
  // or a non-positive head. Removing the last counted record resets tail to 0, so the next PutChan
  // starts again at id 1.
  if (!enableChan) return;
  auto it = mats.find(keyName(key));
  if (it == mats.end()) return;
  mat& m = it->second;
  const std::uint64_t id = keyToID(key);
  if (m.tail < 0 || id > static_cast<std::uint64_t>(m.tail) || m.head <= 0) return;
  if (m.head == 1) m.tail = 0;
  m.head -= 1;
}

Status Kvdb::PutChan(std::string_view name, std::string_view value, int ttl) {
  if (!ValidName(name)) return Fail(ErrBadName);
  if (tooLong(value)) return Fail(ErrOutOfLen);
  // mu_ is held across choosing the id and writing, so two writers on one name never get the same
  // id, and the counters move only after putRecord succeeds. The next id is tail+1, or 1 for a new
  // name: tail 7 gives id 8.
  return withDb([&](leveldb::DB* db) -> Status {
    std::unique_lock lock(mu_);
    auto it = mats.find(name);
    const std::int64_t id = it == mats.end() ? 1 : it->second.tail + 1;
    if (auto st = putRecord(db, idToKey(name, static_cast<std::uint64_t>(id)), value, ttl); !st) {
      return st;
    }
    if (it == mats.end()) {
      mats.emplace(std::string(name), mat{std::string(name), 1, 1});
    } else {
      it->second.head += 1;
      it->second.tail = id;
    }
    return {};
  });
}

Status Kvdb::BatPutOrDelChan(std::string_view name, std::span<const BatItem> items) {
  if (!enableChan) return Fail(ErrKvNotChan);
  if (!ValidName(name)) return Fail(ErrBadName);
  // Counters change only after the batch is written, so a failed write
  // leaves them as they were.
  return batPutOrDel(items, nullptr, true);
}

std::vector<KvItem> Kvdb::AllByKVChan(std::string_view name) { return AllByKVMix(name); }

// Follows the same steps as DelMix: list the name's keys, then delete them and their expiries in
// one batch.
Status Kvdb::Clear(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrBadName);
  std::vector<BatItem> items;
  for (std::string& key : KeyStartKeys(namePrefix(name))) {
    items.push_back({"del", std::move(key), {}, 0});
  }
  return BatPutOrDel(items);
}

// Reads head and tail while holding mu_ shared; an unknown name gives 0, 0.
std::pair<std::int64_t, std::int64_t> Kvdb::getmtinfo(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = mats.find(name);
  if (it == mats.end()) return {0, 0};
  return {it->second.head, it->second.tail};
}

}  // namespace brontel::korvo
