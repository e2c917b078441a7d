#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/executor.h"

namespace brontel {

// Chan is a bounded blocking FIFO shared by producers and consumers.
// Capacity 0 is a hand-over: Push returns only once a consumer has taken the
// value. After Close, Push fails and Pop drains what is left, then returns
// nullopt. Waits are wrapped in BlockingSection so executor tasks that block
// here do not starve others.
template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room (or, for capacity 0, until taken). False when closed.
  bool Push(T v) {
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoom()) {
      BlockingSection blocking;
      not_full_.wait(lock, [&] { return closed_ || HasRoom(); });
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    const std::uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      BlockingSection blocking;
      taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    }
    return true;
  }

  // Pushes only when there is room (for capacity 0: a consumer is waiting).
  bool TryPush(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoom()) return false;
    items_.push_back(std::move(v));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiting_;
    not_full_.notify_one();
    if (items_.empty() && !closed_) {
      BlockingSection blocking;
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    }
    --waiting_;
    return TakeLocked();
  }

  // Like Pop, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_;
    not_full_.notify_one();
    if (items_.empty() && !closed_) {
      BlockingSection blocking;
      not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    }
    --waiting_;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  bool HasRoom() const {
    if (capacity_ == 0) return items_.size() < waiting_;
    return items_.size() < capacity_;
  }
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_cv_;
  std::deque<T> items_;       // guarded by mu_
  std::size_t waiting_ = 0;   // consumers blocked in Pop; guarded by mu_
  std::uint64_t pushed_ = 0;  // guarded by mu_
  std::uint64_t taken_ = 0;   // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace brontel
