/*
 * Keeps one connection's outgoing bytes in a list of heap blocks and runs the epoll thread that
 * drains them. Writers call Reserve and then Commit or Abandon (Write wraps the pair). The lock
 * taken in Reserve is moved into reservation_ and stays held until Commit or Abandon, so no other
 * append or drain touches the blocks in between. drainLocked sends from head_ with non-blocking
 * sendmsg; when the socket refuses bytes, the Outbox registers with the WriteWatcher, whose thread
 * calls onWritable on EPOLLOUT and checkStall once a second. failLocked latches the first error
 * and shuts the socket down, and Close drops the queue and unregisters.
 */
#include "broker/outbox.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"

namespace brontel::broker {
namespace {

// At most this many blocks go into one sendmsg; blocks after the sixteenth wait for the next pass
// of the drain loop.
constexpr int kMaxIov = 16;

}  // namespace

// progress_ starts at construction, so the first no-progress check measures from then.
Outbox::Outbox(int fd, OutboxLimits limits, WriteWatcher& watcher)
    : fd_(fd), limits_(limits), watcher_(watcher), progress_(Clock::now()) {}

Outbox::~Outbox() = default;

Result<std::span<std::uint8_t>> Outbox::Reserve(std::size_t n) {
  // On success this lock is not released here: it moves into reservation_ and is released by
  // Commit or Abandon. Every failing return releases it on exit.
  std::unique_lock lock(mu_);
  if (err_) {
    return Fail(*err_);
  }
  if (closed_) {
    return Fail(ErrOutboxClosed);
  }
  // The queued_ > 0 test lets one packet larger than the hard cap into an empty queue: with hard
  // 128 KiB and nothing queued, a 512 KiB Reserve passes.
  if (queued_ > 0 && queued_ + n > limits_.hard) {
    failLocked(ErrSlowConsumer);
    return Fail(ErrSlowConsumer);
  }
  // The first Reserve over the soft cap only records the time; a later Reserve fails once the
  // queue has stayed over it for stall. drainLocked clears the mark when the queue drops to soft
  // or below.
  if (queued_ + n > limits_.soft) {
    const auto now = Clock::now();
    if (!over_soft_since_) {
      over_soft_since_ = now;
    } else if (now - *over_soft_since_ >= limits_.stall) {
      failLocked(ErrSlowConsumer);
      return Fail(ErrSlowConsumer);
    }
  }
  // The reserved span must be contiguous, so a new block is added when the last one lacks n free
  // bytes.
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().end < n) {
    if (head_ == blocks_.size() && !blocks_.empty()) {
      // Every block is drained: start over instead of growing the list.
      blocks_.clear();
      head_ = 0;
    }
    Block b;
    // A reply or two fit a small first block; a burst gets larger ones.
    b.cap = std::max(blocks_.empty() ? kFirstBlock : kBlock, n);
    // The bytes are left uninitialised; only the range from begin to end is ever sent.
    b.data = std::make_unique_for_overwrite<std::uint8_t[]>(b.cap);
    blocks_.push_back(std::move(b));
  }
  Block& last = blocks_.back();
  // reserved_ lets Commit clamp its count; the span stays valid because the lock keeps every other
  // append and drain out until Commit or Abandon.
  reserved_ = n;
  reservation_ = std::move(lock);
  return std::span<std::uint8_t>(last.data.get() + last.end, n);
}

void Outbox::Commit(std::size_t n, bool flush) {
  std::unique_lock lock = std::move(reservation_);
  Block& last = blocks_.back();
  // Commit(4) after Reserve(10) appends 4 bytes; the other 6 remain free space at the block's tail
  // for the next Reserve.
  n = std::min(n, reserved_);
  last.end += n;
  queued_ += n;
  reserved_ = 0;
  if (flush) {
    drainLocked();
  }
}

void Outbox::Abandon() {
  // Nothing is appended: last.end is unchanged, so the next Reserve reuses the space.
  std::unique_lock lock = std::move(reservation_);
  reserved_ = 0;
}

// Write passes through Reserve, so even a zero-length write is checked against the caps and the
// latched error, and can flush.
Status Outbox::Write(std::span<const std::uint8_t> bytes, bool flush) {
  Result<std::span<std::uint8_t>> room = Reserve(bytes.size());
  if (!room) {
    return Fail(room.error());
  }
  if (!bytes.empty()) {
    std::memcpy(room->data(), bytes.data(), bytes.size());
  }
  Commit(bytes.size(), flush);
  return {};
}

// The error is checked again after draining because drainLocked may latch one through failLocked.
// A socket that is full is not an error: Flush then succeeds with bytes still queued.
Status Outbox::Flush() {
  std::scoped_lock lock(mu_);
  if (err_) {
    return Fail(*err_);
  }
  if (closed_) {
    return Fail(ErrOutboxClosed);
  }
  drainLocked();
  if (err_) {
    return Fail(*err_);
  }
  return {};
}

std::size_t Outbox::Queued() const {
  std::scoped_lock lock(mu_);
  return queued_;
}

void Outbox::drainLocked() {
  // Each pass gathers non-empty blocks from head_. EINTR retries at once; EAGAIN registers with
  // the watcher once, as watching_ stays set until onWritable clears it.
  while (queued_ > 0 && !err_ && !closed_) {
    iovec iov[kMaxIov];
    int cnt = 0;
    for (std::size_t i = head_; i < blocks_.size() && cnt < kMaxIov; ++i) {
      Block& b = blocks_[i];
      if (b.end > b.begin) {
        iov[cnt].iov_base = b.data.get() + b.begin;
        iov[cnt].iov_len = b.end - b.begin;
        ++cnt;
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!watching_) {
          watching_ = true;
          // Passing the stored token lets Watch re-arm the existing registration. shared_from_this
          // requires that the Outbox is owned by a shared_ptr.
          token_ = watcher_.Watch(fd_, token_, shared_from_this());
        }
        return;
      }
      failLocked(ErrnoError("write", errno));
      return;
    }
    // Any write that took bytes resets the clock that checkStall compares with the deadline.
    progress_ = Clock::now();
    std::size_t left = static_cast<std::size_t>(w);
    queued_ -= left;
    // Consumes whole blocks from the head. With 2048 bytes pending in the first block, 16384 in
    // the second and w = 3000, the first block is freed, head_ becomes 1 and the second block's
    // begin moves up by 952.
    while (left > 0 && head_ < blocks_.size()) {
      Block& b = blocks_[head_];
      const std::size_t take = std::min(left, b.end - b.begin);
      b.begin += take;
      left -= take;
      if (b.begin == b.end) {
        // The last block stays even when empty, so later Reserves append into its spare capacity
        // instead of allocating.
        if (head_ + 1 == blocks_.size()) {
          break;  // the last block keeps taking bytes
        }
        b.data.reset();
        ++head_;
      }
    }
    // Once the queue is back at or below the soft cap, the soft-cap timer starts over on its next
    // crossing.
    if (queued_ <= limits_.soft) {
      over_soft_since_.reset();
    }
  }
  // A pending reservation's span points into the last block, so the blocks are freed only when
  // none is reserved.
  if (queued_ == 0 && reserved_ == 0) {
    // An idle connection holds no buffer.
    std::vector<Block>().swap(blocks_);
    head_ = 0;
  } else if (head_ > 8 && head_ * 2 > blocks_.size()) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Only the first error is latched. Blocks stay while a reservation is pending because the caller's
// span points into them; queued_ is zeroed either way, which ends any drain loop.
void Outbox::failLocked(const Error& err) {
  if (!err_) {
    err_ = err;
  }
  if (err == ErrSlowConsumer) {
    // Logged before queued_ is zeroed below, so the count is the queue that was dropped.
    Logf("slow consumer: {} bytes waiting, connection ended", queued_);
  }
  if (reserved_ == 0) {
    blocks_.clear();
    head_ = 0;
  }
  queued_ = 0;
  // The reading side sees the hang-up and ends the connection as broken.
  ::shutdown(fd_, SHUT_RDWR);
}

// watching_ is cleared first because the watch is one-shot: if this drain meets EAGAIN again,
// drainLocked asks Watch to re-arm.
void Outbox::onWritable() {
  std::scoped_lock lock(mu_);
  watching_ = false;
  if (closed_ || err_) {
    return;
  }
  drainLocked();
}

// Acts only on boxes waiting for the watcher. Either deadline ends the connection: no write took
// bytes for stall, or the queue stayed over the soft cap for stall.
void Outbox::checkStall(Clock::time_point now) {
  std::scoped_lock lock(mu_);
  if (!watching_ || closed_ || err_ || queued_ == 0) {
    return;
  }
  if (now - progress_ >= limits_.stall ||
      (over_soft_since_ && now - *over_soft_since_ >= limits_.stall)) {
    failLocked(ErrSlowConsumer);
  }
}

// The token is taken and cleared under mu_, but Forget runs after mu_ is released; a second Close
// returns at the closed_ check.
void Outbox::Close() {
  std::uint64_t token;
  {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    if (reserved_ == 0) {
      blocks_.clear();
      head_ = 0;
    }
    queued_ = 0;
    token = token_;
    token_ = 0;
  }
  if (token != 0) {
    watcher_.Forget(fd_, token);
  }
}

// --- WriteWatcher ---

Result<std::unique_ptr<WriteWatcher>> WriteWatcher::New() {
  // The eventfd is registered with data 0, which loop reads as a wake-up; tokens start at 1, so no
  // box shares that key.
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) {
    return Fail(ErrnoError("epoll_create1", errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return Fail(ErrnoError("eventfd", errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return Fail(ErrnoError("epoll_ctl", errno));
  }
  std::unique_ptr<WriteWatcher> w(new WriteWatcher(std::move(ep), std::move(wake)));
  WriteWatcher* raw = w.get();
  // The thread holds a raw pointer; the destructor joins it before the members are destroyed, and
  // returning w moves the pointer, not the object.
  w->thread_ = std::jthread([raw] { raw->loop(); });
  pthread_setname_np(w->thread_.native_handle(), "writewatch");
  return w;
}

WriteWatcher::WriteWatcher(UniqueFd epoll_fd, UniqueFd wake_fd)
    : epfd_(std::move(epoll_fd)), wake_(std::move(wake_fd)) {}

// The eventfd write wakes epoll_wait at once instead of after up to 1000 ms, so the stop flag is
// seen promptly.
WriteWatcher::~WriteWatcher() {
  stop_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::size_t WriteWatcher::Waiting() const {
  std::scoped_lock lock(mu_);
  return boxes_.size();
}

// A nonzero token is first re-armed with MOD. Otherwise, or when MOD fails, a new token is
// allocated and mapped to a weak_ptr, which does not keep the Outbox alive, and the fd is added,
// or modified if epoll reports it already registered.
std::uint64_t WriteWatcher::Watch(int fd, std::uint64_t token, const std::shared_ptr<Outbox>& box) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  if (token != 0) {
    ev.data.u64 = token;
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0) {
      return token;
    }
  }
  {
    std::scoped_lock lock(mu_);
    token = next_token_++;
    boxes_[token] = box;
  }
  ev.data.u64 = token;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
    (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  return token;
}

// Removes the fd from epoll before erasing the token, so no new event for it is reported
// afterwards.
void WriteWatcher::Forget(int fd, std::uint64_t token) {
  (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::scoped_lock lock(mu_);
  boxes_.erase(token);
}

// epoll_wait times out after 1000 ms, so stall checks run even when no socket becomes writable.
void WriteWatcher::loop() noexcept {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  auto last_check = Outbox::Clock::now();
  std::vector<std::shared_ptr<Outbox>> ready;
  while (!stop_.load()) {
    const int n = ::epoll_wait(epfd_.get(), events, kEvents, 1000);
    // On EINTR n is negative, so the event loop below runs zero times.
    if (n < 0 && errno != EINTR) {
      Logf("write watcher: {}", ErrnoError("epoll_wait", errno).text());
      return;
    }
    {
      std::scoped_lock lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          continue;  // the wake-up
        }
        auto it = boxes_.find(events[i].data.u64);
        if (it != boxes_.end()) {
          // An expired entry means its Outbox is gone; it is erased rather than kept.
          if (auto box = it->second.lock()) {
            ready.push_back(std::move(box));
          } else {
            boxes_.erase(it);
          }
        }
      }
    }
    // Drained outside the watcher's lock: an Outbox takes its own lock first
    // and may call Watch.
    for (const auto& box : ready) {
      box->onWritable();
    }
    ready.clear();
    const auto now = Outbox::Clock::now();
    // Every live registered box is checked once a second; checkStall returns early for boxes that
    // are no longer waiting.
    if (now - last_check >= std::chrono::seconds(1)) {
      last_check = now;
      {
        std::scoped_lock lock(mu_);
        for (auto it = boxes_.begin(); it != boxes_.end();) {
          if (auto box = it->second.lock()) {
            ready.push_back(std::move(box));
            ++it;
          } else {
            it = boxes_.erase(it);
          }
        }
      }
      for (const auto& box : ready) {
        box->checkStall(now);
      }
      ready.clear();
    }
  }
}

}  // namespace brontel::broker
