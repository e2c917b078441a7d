#pragma once

// ChanQueue is a persistent store of independent FIFO queues ("channels"),
// each named by a text and kept in one LevelDB database. An element is
// stored under the channel key: the name, the byte 0xFF, then its id as 8
// bytes big-endian, so a prefix scan of a channel returns its elements oldest
// first. Positions are kept in memory only and rebuilt from the keys at open.
//
// Thread-safe: one reader/writer lock guards the positions and is held across
// the database write of each change, so a channel's positions always agree
// with its records. Operations on different channels share the lock.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvo/kvdb.h"
#include "korvo/object.h"

namespace leveldb {
class Cache;
class DB;
class FilterPolicy;
}  // namespace leveldb

namespace brontel::korvo {

inline const Error ErrEmpty{"queue is empty"};
inline const Error ErrOutOfBounds{"ID used is outside range of queue"};
inline const Error ErrDBClosed{"Database is closed"};
inline const Error ErrQueueOutOfLen{"out of len 512M"};
inline const Error ErrChanNotExist{"ch not ext"};

// QueueItem is one queue element as read or written.
struct QueueItem {
  std::int64_t ID = 0;
  std::string Key;    // the element's channel key
  std::string Value;  // the element's bytes

  std::string ToString() const { return Value; }
  // Decodes the value (object encoding) into *target; ErrNotPtr when null.
  template <typename T>
  [[nodiscard]] Status ToObject(T* target) const {
    if (target == nullptr) {
      return Fail(ErrNotPtr);
    }
    return DecodeObject(Value, *target);
  }
};

class ChanQueue {
 public:
  // Longest element value, and longest name where a limit applies: 512 MiB.
  static constexpr std::int64_t kMaxKv = 536870912;

  ~ChanQueue();
  ChanQueue(const ChanQueue&) = delete;
  ChanQueue& operator=(const ChanQueue&) = delete;

  // Opens or creates the queue database in data_dir, with bloom filters of
  // default_key_len + 12 bits per key, and rebuilds every channel's positions
  // from its stored elements. Fails with the database's error, or with the
  // error of the rebuild scan.
  [[nodiscard]] static Result<std::unique_ptr<ChanQueue>> Open(std::string_view data_dir,
                                                               int default_key_len);

  // Appends value to the channel, creating the channel if unknown, and
  // returns the new element. Errors: ErrDBClosed, ErrQueueOutOfLen for a
  // value above kMaxKv, ErrBadName for a name holding 0xFF, or the
  // database's write error (nothing changed).
  [[nodiscard]] Result<QueueItem> Enqueue(std::string_view name, std::string_view value);
  // Enqueue of the object (MessagePack) encoding of value.
  template <typename T>
  [[nodiscard]] Result<QueueItem> EnqueueObject(std::string_view name, const T& value) {
    Result<std::string> enc = EncodeObject(value);
    if (!enc) {
      return Fail(enc.error());
    }
    return enqueue(name, std::move(*enc));
  }
  // Removes and returns the oldest element. Errors: ErrDBClosed,
  // ErrChanNotExist, ErrEmpty, or the database's read or delete error
  // (nothing changed).
  [[nodiscard]] Result<QueueItem> Dequeue(std::string_view name);
  // The oldest element, left in place. Errors as Dequeue.
  [[nodiscard]] Result<QueueItem> Peek(std::string_view name);
  // Removes and returns every element of the channel, oldest first, in one
  // batch. Errors: ErrDBClosed, ErrOutOfLen, ErrChanNotExist, or the
  // database's error (nothing changed).
  [[nodiscard]] Result<std::vector<QueueItem>> PeekStart(std::string_view name);
  // Number of queued elements. Errors: ErrDBClosed, ErrOutOfLen,
  // ErrChanNotExist.
  [[nodiscard]] Result<std::int64_t> Length(std::string_view name);
  // The channel's positions (id of the last removed element, id of the
  // newest); 0 and 0 when closed or unknown.
  std::pair<std::int64_t, std::int64_t> GetMetal(std::string_view name);
  // Every known channel, empty ones included, in no particular order.
  [[nodiscard]] Result<std::vector<std::string>> GetChans();
  // Deletes every element of the channel in one batch; the channel stays
  // known. Errors: ErrDBClosed, ErrOutOfLen, ErrChanNotExist, or the
  // database's error (nothing changed).
  [[nodiscard]] Status Clear(std::string_view name);
  // Closes the database; ErrDBClosed when already closed.
  [[nodiscard]] Status Close();
  // Closes, then removes data_dir and everything below it.
  void Drop();

  const std::string& DataDir() const { return data_dir_; }

  // The queue's lock, for callers that group several reads. Never call a
  // queue operation while holding it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // A lockable (lock/unlock) that takes the lock shared.
  class ReadLocker {
   public:
    explicit ReadLocker(std::shared_mutex& mu) : mu_(mu) {}
    void lock() { mu_.lock_shared(); }
    void unlock() { mu_.unlock_shared(); }

   private:
    std::shared_mutex& mu_;
  };
  ReadLocker RLocker() { return ReadLocker(mu_); }

 private:
  // Positions of one channel: head is the id of the last removed element,
  // tail the id of the newest; the channel holds tail - head elements and
  // both are 0 when it is empty.
  struct Mat {
    std::int64_t head = 0;
    std::int64_t tail = 0;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Mats = std::unordered_map<std::string, Mat, NameHash, std::equal_to<>>;

  explicit ChanQueue(std::string data_dir);
  [[nodiscard]] Status init();
  // Enqueue, handing the value over to the returned item.
  [[nodiscard]] Result<QueueItem> enqueue(std::string_view name, std::string value);
  // REQUIRES: mu_ held (shared suffices).
  [[nodiscard]] Result<QueueItem> getItemByID(std::string_view name, const Mat& m, std::int64_t id);
  // REQUIRES: mu_ held (shared suffices). The channel's positions, or the
  // error of a closed queue, an over-long name or an unknown channel.
  [[nodiscard]] Result<Mat*> findChan(std::string_view name);
  // REQUIRES: mu_ held exclusively. Deletes every record of the channel.
  [[nodiscard]] Status deleteAll(std::string_view name, std::vector<QueueItem>* taken);

  const std::string data_dir_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;

  std::shared_mutex mu_;
  std::unique_ptr<leveldb::DB> db_;  // guarded by mu_; null once closed
  Mats mats_;                        // guarded by mu_
};

// OpenChanQueue is ChanQueue::Open.
[[nodiscard]] inline Result<std::unique_ptr<ChanQueue>> OpenChanQueue(std::string_view data_dir,
                                                                      int default_key_len) {
  return ChanQueue::Open(data_dir, default_key_len);
}

}  // namespace brontel::korvo
