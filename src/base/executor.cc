#include "base/executor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace brontel {
namespace {

thread_local Executor* current_executor = nullptr;
thread_local int blocking_depth = 0;

constexpr auto kIdleRetire = std::chrono::seconds(10);

}  // namespace

int NumCPU() { return std::max(1u, std::thread::hardware_concurrency()); }

Executor::Executor(int core) : core_(std::max(1, core)) {}

Executor::~Executor() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  tasks_.clear();
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

Executor& Executor::Default() {
  // Never destroyed: tasks may still run while the process exits.
  static Executor* executor = new Executor(2 * NumCPU());
  return *executor;
}

void Executor::SetCore(int core) {
  std::lock_guard lock(mu_);
  core_ = std::max(1, core);
  while (NeedThreadLocked()) SpawnLocked();
}

int Executor::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

int Executor::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Executor::Go(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (NeedThreadLocked()) {
    SpawnLocked();
  }
}

// A new thread helps when tasks wait, nobody idles, and fewer than `core`
// threads are running (not blocked).
bool Executor::NeedThreadLocked() const {
  return !stopping_ && idle_ == 0 && !tasks_.empty() && threads_ - blocked_ < core_;
}

void Executor::SpawnLocked() {
  ++threads_;
  std::thread([this] { Worker(); }).detach();
}

void Executor::Worker() {
  current_executor = this;
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, kIdleRetire, [&] { return stopping_ || !tasks_.empty(); });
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
  --threads_;
  current_executor = nullptr;
  done_cv_.notify_all();
}

void Executor::EnterBlocking() {
  std::lock_guard lock(mu_);
  ++blocked_;
  if (NeedThreadLocked()) SpawnLocked();
}

void Executor::LeaveBlocking() {
  std::lock_guard lock(mu_);
  --blocked_;
}

BlockingSection::BlockingSection()
    : executor_(blocking_depth++ == 0 ? current_executor : nullptr) {
  if (executor_ != nullptr) executor_->EnterBlocking();
}

BlockingSection::~BlockingSection() {
  --blocking_depth;
  if (executor_ != nullptr) executor_->LeaveBlocking();
}

}  // namespace brontel
