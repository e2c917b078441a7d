/*
 * Runs tasks on a bounded set of worker threads fed by a bounded queue, all state guarded by mu_.
 * schedule either starts a worker for the task, queues it, or waits on room_ until one of these is
 * possible. Workers run their first task, then take queued tasks in order, counting themselves in
 * idle_ while they wait on work_. With a zero-size queue a task is only queued when an idle worker
 * is waiting to take it. The destructor sets stopping_ and joins every thread once the queue is
 * drained.
 */
#include "taskpool/taskpool.h"

#include <pthread.h>

#include <random>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "base/log.h"

namespace brontel::taskpool {
namespace {

// When a task could both be queued and start a worker, either is picked at
// random, so neither way is starved.
bool CoinFlip() {
  // Each thread has its own generator, so the flip needs no lock and shares no state.
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() >> 8) & 1;
}

}  // namespace

std::unique_ptr<Pool> NewPool(int size, int queue, int spawn) {
  // A queue with no initial workers is refused; spawn and queue both zero is allowed.
  if (spawn <= 0 && queue > 0) Fatal(Error("dead queue configuration detected"));
  if (spawn > size) Fatal(Error("spawn > workers"));
  return std::make_unique<Pool>(size, queue, spawn);
}

Pool::Pool(int size, int queue, int spawn)
    : size_(size > 0 ? static_cast<std::size_t>(size) : 0),
      queue_(queue > 0 ? static_cast<std::size_t>(queue) : 0) {
  std::lock_guard lock(mu_);
  // Initial workers get an empty first task, so they go straight to waiting for queued work.
  for (int i = 0; i < spawn && workers_ < size_; ++i) StartWorkerLocked([] {});
}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Threads are moved out under the lock and joined without it, since exiting workers need mu_.
    threads.swap(threads_);
  }
  work_.notify_all();
  room_.notify_all();
  for (auto& t : threads) t.join();
}

int Pool::workers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_);
}

void Pool::Schedule(Task task) { (void)schedule(std::move(task), std::nullopt); }

Status Pool::ScheduleTimeout(std::chrono::nanoseconds timeout, Task task) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A returned task means the deadline passed first; the task is dropped without running.
  if (schedule(std::move(task), deadline).has_value()) return Fail(ErrScheduleTimeout);
  return {};
}

bool Pool::QueueHasRoomLocked() const {
  // Without a queue a task is only handed to a worker that waits for one.
  if (queue_ == 0) return tasks_.size() < idle_;
  return tasks_.size() < queue_;
}

std::optional<Pool::Task> Pool::schedule(
    Task task, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    const bool canQueue = QueueHasRoomLocked();
    const bool canSpawn = workers_ < size_;
    // With both ways possible CoinFlip picks one; with no queue room a free slot always starts a
    // worker.
    if (canSpawn && (!canQueue || CoinFlip())) {
      StartWorkerLocked(std::move(task));
      return std::nullopt;
    }
    if (canQueue) {
      tasks_.push_back(std::move(task));
      work_.notify_one();
      return std::nullopt;
    }
    BlockingSection blocking;
    if (!deadline) {
      room_.wait(lock);
    } else if (room_.wait_until(lock, *deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= *deadline) {
      // One last look: room that appeared together with the time-out is used.
      if (!QueueHasRoomLocked() && workers_ >= size_) return task;
    }
  }
}

void Pool::StartWorkerLocked(Task first) {
  // The worker is counted before its thread exists; if the thread cannot start, the process stops,
  // so the count is never undone.
  ++workers_;
  try {
    threads_.emplace_back([this, first = std::move(first)]() mutable { Worker(std::move(first)); });
  } catch (const std::system_error& e) {
    Fatal(Errorf("taskpool: cannot start a worker: {}", e.what()));
  }
}

void Pool::Worker(Task first) {
  ::pthread_setname_np(::pthread_self(), "taskpool");
  first();
  first = nullptr;
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      // With no queue, an idle worker is itself the room a blocked scheduler waits for.
      room_.notify_one();  // a hand-over became possible
      work_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    room_.notify_one();
    lock.unlock();
    task();
    // Clearing the task destroys its captured state before mu_ is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace brontel::taskpool
