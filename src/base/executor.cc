#include "base/executor.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace brontel {
namespace {

thread_local Executor* current_executor = nullptr;
thread_local int blocking_depth = 0;

constexpr auto kIdleRetire = std::chrono::seconds(10);

// Moves the handles of retired threads that can be joined out of `retired`.
// A node whose start is still being recorded (not joinable yet) stays.
// Requires: the lock guarding `retired` is held.
std::list<std::jthread> takeJoinable(std::list<std::jthread>& retired) {
  std::list<std::jthread> out;
  for (auto it = retired.begin(); it != retired.end();) {
    auto next = std::next(it);
    if (it->joinable()) out.splice(out.end(), retired, it);
    it = next;
  }
  return out;
}

}  // namespace

int NumCPU() { return std::max(1u, std::thread::hardware_concurrency()); }

Executor::Executor(int core) : core_(std::max(1, core)) {}

Executor::~Executor() {
  std::deque<Task> dropped;
  std::list<std::jthread> all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0 && starting_ == 0; });
    all.splice(all.end(), retired_);
    all.splice(all.end(), live_);
  }
  // Task destructors may call back into Go (which then does nothing), so
  // they run without the lock; the joins also wait for the workers' last
  // steps after they released the lock.
  dropped.clear();
  all.clear();
}

Executor& Executor::Default() {
  // Never destroyed: tasks may still run while the process exits.
  static Executor* executor = new Executor(2 * NumCPU());
  return *executor;
}

void Executor::SetCore(int core) {
  std::list<Slot> slots;
  {
    std::lock_guard lock(mu_);
    core_ = std::max(1, core);
    while (NeedThreadLocked()) slots.push_back(ReserveLocked());
  }
  for (Slot slot : slots) Start(slot);
}

int Executor::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

int Executor::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

int Executor::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void Executor::SetThreadStartHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  start_hook_ = std::move(hook);
}

void Executor::Go(Task task) {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (NeedThreadLocked()) {
      slot = ReserveLocked();
    }
  }
  if (slot) Start(*slot);
}

// A new thread helps when tasks wait, nobody idles, and fewer than `core`
// threads are running (not blocked). Reserved slots count as running.
bool Executor::NeedThreadLocked() const {
  return !stopping_ && idle_ == 0 && !tasks_.empty() && threads_ - blocked_ < core_;
}

Executor::Slot Executor::ReserveLocked() {
  ++threads_;
  ++starting_;
  live_.emplace_back();
  return std::prev(live_.end());
}

void Executor::Start(Slot slot) {
  std::list<std::jthread> joined;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    joined = takeJoinable(retired_);
    hook = start_hook_;
  }
  joined.clear();

  std::jthread thread;
  std::string failure;
  try {
    if (hook) hook();
    thread = std::jthread([this, slot] { Worker(slot); });
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  std::size_t waiting = 0;
  int alive = 0;
  {
    std::lock_guard lock(mu_);
    --starting_;
    if (thread.joinable()) {
      // The worker may already have ended and moved its node to retired_;
      // the node is the same either way.
      *slot = std::move(thread);
    } else {
      live_.erase(slot);
      --threads_;
      // An idle thread, if any, can take the task this thread was meant for.
      if (idle_ > 0) cv_.notify_one();
      waiting = tasks_.size();
      alive = threads_;
    }
    if (stopping_) done_cv_.notify_all();
  }
  if (!failure.empty()) {
    Logf("executor: cannot start a thread ({}); {} queued tasks wait for one of the {} running",
         failure, waiting, alive);
  }
}

void Executor::Worker(Slot self) noexcept {
  current_executor = this;
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke =
          cv_.wait_for(lock, kIdleRetire, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woke && threads_ > core_) break;  // retire an idle extra thread
      continue;
    }
    if (threads_ - blocked_ > core_) {
      // Too many running: give the slot back. The wake-up this thread took
      // may have been meant for the waiting task, so pass it on.
      if (idle_ > 0) cv_.notify_one();
      break;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // Join the threads that retired before this one, so that at most the last
  // retired thread waits to be joined (by the next start or the destructor).
  std::list<std::jthread> joined = takeJoinable(retired_);
  --threads_;
  retired_.splice(retired_.end(), live_, self);
  done_cv_.notify_all();
  lock.unlock();
  current_executor = nullptr;
  joined.clear();
}

void Executor::EnterBlocking() {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(mu_);
    ++blocked_;
    if (NeedThreadLocked()) slot = ReserveLocked();
  }
  if (slot) Start(*slot);
}

void Executor::LeaveBlocking() {
  std::lock_guard lock(mu_);
  --blocked_;
}

BlockingSection::BlockingSection() : executor_(blocking_depth++ == 0 ? current_executor : nullptr) {
  if (executor_ != nullptr) executor_->EnterBlocking();
}

BlockingSection::~BlockingSection() {
  --blocking_depth;
  if (executor_ != nullptr) executor_->LeaveBlocking();
}

}  // namespace brontel
