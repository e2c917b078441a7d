// The outgoing side of a client connection: a queue of bytes that never
// blocks its writers.
//
// DESIGN. Replies and deliveries are encoded straight into the Outbox
// (Reserve/Commit) and leave with the next Flush, which writes what the
// socket takes without waiting. Bytes the socket refuses stay queued and the
// connection is handed to the WriteWatcher, whose thread waits for the socket
// to become writable and drains the queue then. A reader that does not read
// can therefore hold only its own queue, never a thread: a queue above the
// hard cap, or above the soft cap for the whole write deadline, or one that
// makes no progress for the write deadline, ends the connection as a broken
// one (the socket is shut down; the reading side then sees the hang-up and
// cleans up).
//
// Producers that write many packets in one piece of work (a read burst, a
// publish worker's run) append them all and flush once at the end, so they
// leave together in one write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brontel::broker {

class WriteWatcher;

// The connection ended because its peer did not take what was sent.
inline const Error ErrSlowConsumer{"slow consumer"};
// A write to a connection already ended.
inline const Error ErrOutboxClosed{"use of closed network connection"};

struct OutboxLimits {
  std::size_t soft = 8u << 20;   // may be exceeded for at most `stall`
  std::size_t hard = 64u << 20;  // never exceeded, except by one packet into an empty queue
  std::chrono::nanoseconds stall{std::chrono::seconds(60)};  // the write deadline
};

// Outbox is one connection's queue of outgoing bytes. Thread-safe: one lock
// orders every append and every write to the socket; the socket is
// non-blocking, so the lock is never held while waiting.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` stays owned by the caller and must outlive the Outbox's use
  // (Close ends that use).
  Outbox(int fd, OutboxLimits limits, WriteWatcher& watcher);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Space for `n` bytes at the end of the queue, valid until Commit. Fails
  // with ErrSlowConsumer when the bytes would break a cap (the connection is
  // then shut down) and with the connection's first error once it failed.
  // Requires: no other Reserve pending on this Outbox, which the lock held
  // from Reserve to Commit guarantees.
  [[nodiscard]] Result<std::span<std::uint8_t>> Reserve(std::size_t n);
  // Appends the first `n` reserved bytes (n <= the reserved size) and ends
  // the reservation. `flush` writes the queue at once.
  void Commit(std::size_t n, bool flush);
  // Ends a reservation without appending anything.
  void Abandon();

  // Appends `bytes`; `flush` as with Commit.
  [[nodiscard]] Status Write(std::span<const std::uint8_t> bytes, bool flush);

  // Writes what the socket takes now. Returns the connection's error once it
  // failed (ErrSlowConsumer, or the socket's error).
  [[nodiscard]] Status Flush();

  // Stops all writing: queued bytes are dropped and the watcher forgets the
  // connection. Later writes fail with ErrOutboxClosed.
  void Close();

  // Bytes waiting in the queue.
  std::size_t Queued() const;

 private:
  friend class WriteWatcher;
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  static constexpr std::size_t kFirstBlock = 2048;
  static constexpr std::size_t kBlock = 16384;

  // Writes from the head of the queue until it is empty or the socket is
  // full. Requires mu_.
  void drainLocked();
  // Latches `err`, drops the queue and shuts the socket down. Requires mu_.
  void failLocked(const Error& err);
  // Called by the watcher when the socket is writable (or its wait was
  // broken): drains, and asks to be watched again while bytes remain.
  void onWritable();
  // Called by the watcher about a connection waiting to write: ends it when
  // it made no progress for the write deadline or stayed above the soft cap.
  void checkStall(Clock::time_point now);

  const int fd_;
  const OutboxLimits limits_;
  WriteWatcher& watcher_;

  mutable std::mutex mu_;
  std::vector<Block> blocks_;   // guarded by mu_; only the last one takes bytes
  std::size_t head_ = 0;        // guarded by mu_; first block with bytes
  std::size_t queued_ = 0;      // guarded by mu_
  std::size_t reserved_ = 0;    // guarded by mu_; bytes of the pending reservation
  bool watching_ = false;       // guarded by mu_; waiting for the watcher
  bool closed_ = false;         // guarded by mu_
  std::optional<Error> err_;    // guarded by mu_; the first error, latched
  Clock::time_point progress_;  // guarded by mu_; last write that took bytes
  std::optional<Clock::time_point> over_soft_since_;  // guarded by mu_
  std::uint64_t token_ = 0;                           // guarded by mu_; the watcher's key, 0 = none
  std::unique_lock<std::mutex> reservation_;          // held from Reserve to Commit
};

// WriteWatcher waits, on a thread of its own, for the sockets of outboxes
// whose bytes the socket refused, and drains each when it becomes writable.
// Once a second it ends connections that made no progress for their write
// deadline. Thread-safe; the destructor stops and joins the thread.
class WriteWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<WriteWatcher>> New();
  WriteWatcher(const WriteWatcher&) = delete;
  WriteWatcher& operator=(const WriteWatcher&) = delete;
  ~WriteWatcher();

  // Connections waiting to write now.
  std::size_t Waiting() const;

 private:
  friend class Outbox;
  WriteWatcher(UniqueFd epoll_fd, UniqueFd wake_fd);
  // Watches `fd` for writability on behalf of `box`; returns the key to
  // pass to Forget. `token` 0 registers anew, otherwise re-arms.
  std::uint64_t Watch(int fd, std::uint64_t token, const std::shared_ptr<Outbox>& box);
  void Forget(int fd, std::uint64_t token);
  void loop() noexcept;

  UniqueFd epfd_;
  UniqueFd wake_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::uint64_t next_token_ = 1;                                    // guarded by mu_
  std::unordered_map<std::uint64_t, std::weak_ptr<Outbox>> boxes_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace brontel::broker
