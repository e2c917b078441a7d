#include "korvo/chanqueue.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "korvo/kvdb.h"

namespace brontel::korvo {
namespace {

// The channel key of (name, id), built on the stack for the usual short
// names so that Enqueue and Dequeue need no allocation for it.
class ChanKey {
 public:
  ChanKey(std::string_view name, std::int64_t id) {
    const std::size_t n = name.size() + 9;
    char* p = n <= sizeof(small_) ? small_ : (large_.resize(n), large_.data());
    name.copy(p, name.size());
    p[name.size()] = kSep;
    auto v = static_cast<std::uint64_t>(id);
    for (int i = 7; i >= 0; --i) {
      p[name.size() + 1 + i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    view_ = std::string_view(p, n);
  }
  ChanKey(const ChanKey&) = delete;
  ChanKey& operator=(const ChanKey&) = delete;

  leveldb::Slice slice() const { return {view_.data(), view_.size()}; }
  std::string str() const { return std::string(view_); }

 private:
  char small_[128];
  std::string large_;
  std::string_view view_;
};

std::string prefixOf(std::string_view name) {
  std::string p(name);
  p.push_back(kSep);
  return p;
}

std::string_view toView(const leveldb::Slice& s) { return {s.data(), s.size()}; }

leveldb::ReadOptions iteratorOpts() {
  leveldb::ReadOptions o;
  o.fill_cache = false;  // scans must not evict the blocks point reads keep hot
  return o;
}

}  // namespace

ChanQueue::ChanQueue(std::string data_dir) : data_dir_(std::move(data_dir)) {}

ChanQueue::~ChanQueue() {
  // The database must go before the cache and filter it uses.
  db_.reset();
}

Result<std::unique_ptr<ChanQueue>> ChanQueue::Open(std::string_view data_dir, int default_key_len) {
  std::unique_ptr<ChanQueue> q(new ChanQueue(std::string(data_dir)));
  q->filter_.reset(leveldb::NewBloomFilterPolicy(default_key_len + 12));
  q->cache_.reset(leveldb::NewLRUCache(4 << 20));

  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.block_cache = q->cache_.get();
  opts.filter_policy = q->filter_.get();
  opts.compression = leveldb::kSnappyCompression;
  opts.block_size = 4096;
  opts.write_buffer_size = 4 << 20;
  opts.max_open_files = 1024;
  opts.max_file_size = 32 << 20;
  // LevelDB's level-0 slowdown and stop triggers are compile-time constants
  // (8 and 12 files) in its C++ library and cannot be set per database.

  std::error_code ec;
  std::filesystem::create_directories(q->data_dir_, ec);  // LevelDB creates only the last level
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(opts, q->data_dir_, &db);
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  q->db_.reset(db);
  if (Status st = q->init(); !st) {
    return Fail(st.error());
  }
  return q;
}

// Rebuilds the positions from the stored keys. The records of one channel
// form one contiguous key range (its name followed by 0xFF, which sorts above
// every byte a name holds), so a single ordered pass finds each channel's
// first and last element: head is the first id minus 1, tail the last id.
Status ChanQueue::init() {
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(iteratorOpts()));
  Mat* cur = nullptr;
  std::string cur_name;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string_view key = toView(it->key());
    const std::string_view name = keyName(key);
    const auto id = static_cast<std::int64_t>(keyToID(key));
    if (cur == nullptr || name != cur_name) {
      cur_name.assign(name);
      cur = &mats_[cur_name];
      cur->head = id - 1;
    }
    cur->tail = id;
  }
  const leveldb::Status s = it->status();
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  return {};
}

Result<QueueItem> ChanQueue::getItemByID(std::string_view name, const Mat& m, std::int64_t id) {
  if (m.head == m.tail) {
    return Fail(ErrEmpty);
  }
  if (id <= m.head || id > m.tail) {
    return Fail(ErrOutOfBounds);
  }
  const ChanKey key(name, id);
  QueueItem item;
  const leveldb::Status s = db_->Get(leveldb::ReadOptions(), key.slice(), &item.Value);
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  item.ID = id;
  item.Key = key.str();
  return item;
}

Result<QueueItem> ChanQueue::Enqueue(std::string_view name, std::string_view value) {
  if (static_cast<std::int64_t>(value.size()) > kMaxKv) {
    std::shared_lock lock(mu_);
    return Fail(db_ ? ErrQueueOutOfLen : ErrDBClosed);
  }
  return enqueue(name, std::string(value));
}

Result<QueueItem> ChanQueue::enqueue(std::string_view name, std::string value) {
  std::unique_lock lock(mu_);
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  if (static_cast<std::int64_t>(value.size()) > kMaxKv) {
    return Fail(ErrQueueOutOfLen);
  }
  if (!ValidName(name)) {
    return Fail(ErrBadName);
  }
  auto m = mats_.find(name);
  const std::int64_t id = m == mats_.end() ? 1 : m->second.tail + 1;
  const ChanKey key(name, id);
  // The write happens under the lock so that the positions never run ahead
  // of (or behind) the records.
  const leveldb::Status s =
      db_->Put(leveldb::WriteOptions(), key.slice(), leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  if (m == mats_.end()) {
    mats_.emplace(std::string(name), Mat{0, 1});
  } else {
    m->second.tail = id;
  }
  return QueueItem{id, key.str(), std::move(value)};
}

Result<QueueItem> ChanQueue::Dequeue(std::string_view name) {
  std::unique_lock lock(mu_);
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  auto m = mats_.find(name);
  if (m == mats_.end()) {
    return Fail(ErrChanNotExist);
  }
  Mat& mat = m->second;
  Result<QueueItem> item = getItemByID(name, mat, mat.head + 1);
  if (!item) {
    return item;
  }
  const leveldb::Status s = db_->Delete(leveldb::WriteOptions(), item->Key);
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  if (++mat.head == mat.tail) {
    mat.head = 0;
    mat.tail = 0;
  }
  return item;
}

Result<QueueItem> ChanQueue::Peek(std::string_view name) {
  std::shared_lock lock(mu_);
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  auto m = mats_.find(name);
  if (m == mats_.end()) {
    return Fail(ErrChanNotExist);
  }
  return getItemByID(name, m->second, m->second.head + 1);
}

// Deletes every record under the channel's prefix in one batch, collecting
// them into *taken when given. The positions are reset only once the batch is
// written: resetting them first would, after a failed write, let the next
// Enqueue overwrite the element that still holds id 1.
Status ChanQueue::deleteAll(std::string_view name, std::vector<QueueItem>* taken) {
  const std::string prefix = prefixOf(name);
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(iteratorOpts()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const std::string_view key = toView(it->key());
    if (taken != nullptr) {
      taken->push_back(QueueItem{static_cast<std::int64_t>(keyToID(key)), std::string(key),
                                 std::string(toView(it->value()))});
    }
    batch.Delete(it->key());
  }
  leveldb::Status s = it->status();
  it.reset();
  if (s.ok()) {
    s = db_->Write(leveldb::WriteOptions(), &batch);
  }
  if (!s.ok()) {
    return Fail(StoreError(s));
  }
  Mat& mat = mats_.find(name)->second;
  mat.head = 0;
  mat.tail = 0;
  return {};
}

Result<ChanQueue::Mat*> ChanQueue::findChan(std::string_view name) {
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  if (static_cast<std::int64_t>(name.size()) > kMaxKv) {
    return Fail(ErrOutOfLen);
  }
  auto m = mats_.find(name);
  if (m == mats_.end()) {
    return Fail(ErrChanNotExist);
  }
  return &m->second;
}

Result<std::vector<QueueItem>> ChanQueue::PeekStart(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto m = findChan(name); !m) {
    return Fail(m.error());
  }
  std::vector<QueueItem> items;
  if (Status st = deleteAll(name, &items); !st) {
    return Fail(st.error());
  }
  return items;
}

Result<std::int64_t> ChanQueue::Length(std::string_view name) {
  std::shared_lock lock(mu_);
  auto m = findChan(name);
  if (!m) {
    return Fail(m.error());
  }
  return (*m)->tail - (*m)->head;
}

std::pair<std::int64_t, std::int64_t> ChanQueue::GetMetal(std::string_view name) {
  std::shared_lock lock(mu_);
  if (!db_) {
    return {0, 0};
  }
  auto m = mats_.find(name);
  if (m == mats_.end()) {
    return {0, 0};
  }
  return {m->second.head, m->second.tail};
}

Result<std::vector<std::string>> ChanQueue::GetChans() {
  std::shared_lock lock(mu_);
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  std::vector<std::string> names;
  names.reserve(mats_.size());
  for (const auto& [name, mat] : mats_) {
    names.push_back(name);
  }
  return names;
}

Status ChanQueue::Clear(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto m = findChan(name); !m) {
    return Fail(m.error());
  }
  return deleteAll(name, nullptr);
}

Status ChanQueue::Close() {
  std::unique_lock lock(mu_);
  if (!db_) {
    return Fail(ErrDBClosed);
  }
  db_.reset();  // LevelDB flushes nothing here and reports no error on close
  return {};
}

void ChanQueue::Drop() {
  (void)Close();
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
}

}  // namespace brontel::korvo
