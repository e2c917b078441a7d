/*
 * Encodes and decodes expiry records and implements ttlRunner on top of the expiry database.
 * SetTTL and DelTTL write or delete a record under the key of its main record, holding the write
 * gate shared. Sweep scans the expiry store without the gate, collecting expired and undecodable
 * records, then takes the gate exclusively and checks every candidate again. Expired main records
 * and their expiry records are removed with one shared batch, applied first to the main database
 * and then to the expiry database.
 */
#include "korvo/expiry.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <vector>

#include "korvo/internal/options.h"
#include "korvo/kvdb.h"

namespace brontel::korvo {

void TtlItem::touch(std::chrono::nanoseconds d, Time now) {
  std::unique_lock lock(RWMutex);
  Expires = now + std::chrono::duration_cast<Time::duration>(d);
}

bool TtlItem::expired(Time now) const {
  std::shared_lock lock(RWMutex);
  // A record without an instant counts as expired, so a stored nil "Expires" is swept at the next
  // pass.
  return !Expires.has_value() || now > *Expires;
}

std::string EncodeTtlItem(const TtlItem& item) {
  std::string out;
  // 32 bytes is only a size estimate for the map header, the three names and the instant.
  out.reserve(32 + item.Dukey.size());
  MsgWriter w(out);
  w.Map(3);
  w.Str("RWMutex");
  // "RWMutex" is written as an empty map so that the three entries keep the order the positional
  // decoder expects.
  w.Map(0);
  w.Str("Dukey");
  w.Bin(item.Dukey);
  w.Str("Expires");
  // Only Expires is guarded, so the lock is taken just for that entry.
  std::shared_lock lock(item.RWMutex);
  if (item.Expires) {
    w.Instant(*item.Expires);
  } else {
    w.Nil();
  }
  return out;
}

namespace {

// Decodes one named entry of an expiry record; other names are skipped.
[[nodiscard]] Status decodeTtlEntry(std::string_view name, const msgpack::object& v,
                                    TtlItem& item) {
  if (name == "Dukey") {
    if (v.type == msgpack::type::NIL) {
      item.Dukey.clear();
      return {};
    }
    return internal::DecodeText(v, item.Dukey);
  }
  if (name == "Expires") {
    // The item's lock is taken because Expires may be read through expired() from another thread.
    std::unique_lock lock(item.RWMutex);
    if (v.type == msgpack::type::NIL) {
      item.Expires.reset();
      return {};
    }
    Time t;
    if (auto st = internal::DecodeInstant(v, t); !st) return st;
    item.Expires = t;
    return {};
  }
  return {};
}

Error storeError(const leveldb::Status& s) { return StoreError(s); }

}  // namespace

Status DecodeTtlItem(std::string_view data, TtlItem& item) {
  msgpack::object_handle oh;
  if (auto st = internal::Unpack(data, oh); !st) return st;
  // "Expires" is the one entry a record needs; without it nothing says
  // when the record expires, so it counts as undecodable.
  const msgpack::object& o = oh.get();
  bool has_expires = false;
  if (o.type == msgpack::type::MAP) {
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      auto name = internal::KeyText(o.via.map.ptr[i].key);
      if (!name) return Fail(ErrMsgpackDecode);
      if (auto st = decodeTtlEntry(*name, o.via.map.ptr[i].val, item); !st) return st;
      // A nil "Expires" still counts as present; such a record decodes but is always expired.
      has_expires = has_expires || *name == "Expires";
    }
  } else if (o.type == msgpack::type::ARRAY) {
    static constexpr std::string_view kOrder[] = {"RWMutex", "Dukey", "Expires"};
    // Entries past the third are ignored, and a shorter array never reaches "Expires".
    for (std::uint32_t i = 0; i < o.via.array.size && i < 3; ++i) {
      if (auto st = decodeTtlEntry(kOrder[i], o.via.array.ptr[i], item); !st) return st;
    }
    has_expires = o.via.array.size >= 3;
  }
  // A value that is neither a map nor an array also ends here.
  if (!has_expires) return Fail(ErrMsgpackDecode);
  return {};
}

Result<std::unique_ptr<ttlRunner>> OpenTtlRunner(leveldb::DB* masterdb, std::string_view dbname,
                                                 int defaultBloomBits) {
  auto store = internal::OpenStore(std::string(dbname) + "/ttl", defaultBloomBits);
  if (!store) return Fail(store.error());
  // The constructor is private, hence new instead of make_unique.
  return std::unique_ptr<ttlRunner>(new ttlRunner(masterdb, std::move(store->cache),
                                                  std::move(store->filter), std::move(store->db)));
}

ttlRunner::ttlRunner(leveldb::DB* masterdb, std::unique_ptr<leveldb::Cache> cache,
                     std::unique_ptr<const leveldb::FilterPolicy> filter,
                     std::unique_ptr<leveldb::DB> db)
    : masterdb(masterdb), cache_(std::move(cache)), filter_(std::move(filter)), db(std::move(db)) {
  leveldb::ReadOptions ro;
  // fill_cache is off so that this one probe does not load blocks into the cache.
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(this->db->NewIterator(ro));
  it->SeekToFirst();
  // A failed probe counts as "may hold", so DelTTL never skips a delete because of a read error.
  may_hold_.store(it->Valid() || !it->status().ok());
}

ttlRunner::~ttlRunner() {
  Close();
  db.reset();  // before the cache and the filter it uses
}

Status ttlRunner::SetTTL(std::int64_t expires, std::string_view masterDbKey) {
  auto gate = LockWrites();
  return SetTTLHeld(expires, masterDbKey);
}

Status ttlRunner::SetTTLHeld(std::int64_t expires, std::string_view masterDbKey) {
  // Example: 0 leaves any existing record as it is, and -1 removes it.
  if (expires == 0) return {};
  if (expires < 0) return DelTTLHeld(masterDbKey);
  TtlItem item;
  item.Dukey = std::string(masterDbKey);
  item.touch(std::chrono::seconds(expires));
  const std::string value = EncodeTtlItem(item);
  if (write_hook_) write_hook_();
  // Set before the Put, so a DelTTL running after this point cannot skip the delete of the new
  // record.
  may_hold_.store(true);
  leveldb::Status s = db->Put(leveldb::WriteOptions(),
                              leveldb::Slice(masterDbKey.data(), masterDbKey.size()), value);
  if (!s.ok()) return Fail(storeError(s));
  return {};
}

// Reads without the gate, so a concurrent SetTTL may give either the old or the new expiry; a
// missing record returns the Get error.
Result<double> ttlRunner::GetTTL(std::string_view key) {
  std::string value;
  leveldb::Status s =
      db->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return Fail(storeError(s));
  TtlItem item;
  if (auto st = DecodeTtlItem(value, item); !st) return Fail(st.error());
  if (!item.Expires) return 0.0;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      *item.Expires - std::chrono::system_clock::now());
  // Example: an expiry 1.5 s ahead gives 1500000000 ns, returned as 1.5.
  return static_cast<double>(left.count()) / 1e9;
}

bool ttlRunner::Exists(std::string_view key) {
  std::string value;
  // Any failed Get, read errors included, reports false.
  return db->Get(internal::IteratorOptions(), leveldb::Slice(key.data(), key.size()), &value).ok();
}

Status ttlRunner::DelTTL(std::string_view key) {
  auto gate = LockWrites();
  return DelTTLHeld(key);
}

Status ttlRunner::DelTTLHeld(std::string_view key) {
  // A record written by a concurrent SetTTL after this check simply counts
  // as written after this delete.
  if (!may_hold_.load()) return {};
  leveldb::Status s = db->Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()));
  if (!s.ok()) return Fail(storeError(s));
  return {};
}

void ttlRunner::SetSweepHookForTesting(std::function<void()> hook) {
  // Taking sweep_mu_ keeps the hook from being replaced during a running sweep.
  std::lock_guard running(sweep_mu_);
  sweep_hook_ = std::move(hook);
}

void ttlRunner::Run(Sweeper& sweeper) {
  // Stored before Join, so a Close racing with Run can still find the sweeper.
  sweeper_.store(&sweeper);
  sweeper.Join(this);
}

void ttlRunner::Close() {
  // The exchange lets only the first Close call Leave.
  if (Sweeper* sweeper = sweeper_.exchange(nullptr)) sweeper->Leave(this);
}

void ttlRunner::Sweep(Time now) {
  // Serialises sweeps started directly with the sweeper's own.
  std::lock_guard running(sweep_mu_);
  IsWorking.store(true);

  // Scan: collect the expired and the undecodable expiry records. The
  // callback sees each expired record while it is still readable.
  std::vector<std::string> expired;
  std::vector<std::string> corrupt;
  {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(internal::IteratorOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const leveldb::Slice k = it->key();
      const leveldb::Slice v = it->value();
      TtlItem item;
      if (!DecodeTtlItem(std::string_view(v.data(), v.size()), item)) {
        corrupt.emplace_back(k.data(), k.size());
        continue;
      }
      if (!item.expired(now)) continue;
      expired.emplace_back(k.data(), k.size());
      if (!HandleExpirse) continue;
      std::string value;
      // A missing or unreadable main record only skips the callback; the key stays a candidate.
      if (!masterdb->Get(leveldb::ReadOptions(), k, &value).ok()) continue;
      HandleExpirse(std::string_view(k.data(), k.size()), value);
    }
  }
  // Runs outside the gate, so writers can still change expiries between scan and commit.
  if (sweep_hook_) sweep_hook_();

  if (!expired.empty() || !corrupt.empty()) {
    // Commit: writers that change expiries wait, and every candidate is
    // checked again, so a record whose expiry was rewritten or removed since
    // the scan is left alone.
    auto gate = std::unique_lock(write_gate_);
    // Expiry and main records share keys, so one batch serves both databases.
    leveldb::WriteBatch batch;
    int ops = 0;
    std::string value;
    for (const std::string& key : expired) {
      // The record was deleted after the scan, for example by DelTTL, so it is left out.
      if (!db->Get(leveldb::ReadOptions(), key, &value).ok()) continue;
      TtlItem item;
      if (!DecodeTtlItem(value, item)) {
        corrupt.push_back(key);
        continue;
      }
      // Judged with the same now as the scan; a rewritten, later expiry drops the key from the
      // batch.
      if (!item.expired(now)) continue;
      batch.Delete(key);
      ++ops;
    }
    for (const std::string& key : corrupt) {
      // An expiry record that does not decode is removed; its main record stays.
      if (!db->Get(leveldb::ReadOptions(), key, &value).ok()) continue;
      TtlItem item;
      // It decodes now, so it was rewritten after the scan and is kept.
      if (DecodeTtlItem(value, item)) continue;
      leveldb::Status s = db->Delete(leveldb::WriteOptions(), key);
      if (!s.ok()) std::printf("%s\n", storeError(s).text().c_str());
    }
    if (ops > 0) {
      leveldb::Status s = masterdb->Write(leveldb::WriteOptions(), &batch);
      if (!s.ok()) {
        // Keep the expiry records, so the next sweep retries.
        std::printf("%s\n", storeError(s).text().c_str());
      } else {
        // If this write fails, the expiry records remain expired and the next sweep repeats the
        // batch, without the callback, since the main records are gone.
        s = db->Write(leveldb::WriteOptions(), &batch);
        if (!s.ok()) std::printf("%s\n", storeError(s).text().c_str());
      }
      std::fflush(stdout);
    }
  }
  IsWorking.store(false);
}

}  // namespace brontel::korvo
