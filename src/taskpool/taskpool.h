#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace brontel::taskpool {

inline const Error ErrScheduleTimeout{"schedule error: timed out"};

// Pool is a bounded set of worker threads fed by a bounded work queue. Workers
// are started on demand, up to the most allowed, and then live as long as the
// pool; each runs one task after another. Safe for any number of schedulers.
class Pool {
 public:
  using Task = std::move_only_function<void()>;

  // Prefer NewPool, which refuses impossible configurations.
  Pool(int size, int queue, int spawn);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Lets the workers finish the running and queued tasks, then joins them.
  ~Pool();

  // Waits as long as needed until the task is queued or a worker is started
  // for it.
  void Schedule(Task task);
  // As Schedule, but gives up after `timeout` with ErrScheduleTimeout.
  [[nodiscard]] Status ScheduleTimeout(std::chrono::nanoseconds timeout, Task task);

  // Workers started so far.
  int workers() const;

 private:
  // Returns the task back when the deadline passed before it could be placed.
  std::optional<Task> schedule(Task task,
                               std::optional<std::chrono::steady_clock::time_point> deadline);
  bool QueueHasRoomLocked() const;
  void StartWorkerLocked(Task first);
  void Worker(Task first);

  const std::size_t size_;   // most workers: capacity of the worker slots
  const std::size_t queue_;  // capacity of the work queue

  mutable std::mutex mu_;
  std::condition_variable work_;      // a task was queued, or the pool is stopping
  std::condition_variable room_;      // a slot or queue room may have appeared
  std::deque<Task> tasks_;            // guarded by mu_
  std::size_t workers_ = 0;           // guarded by mu_
  std::size_t idle_ = 0;              // workers waiting for a task; guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// NewPool makes a pool of at most `size` workers with a work queue of `queue`
// tasks and starts `spawn` workers at once. A pool that could never run a
// queued task (`spawn` <= 0 with `queue` > 0) stops the process with "dead
// queue configuration detected"; `spawn` > `size` with "spawn > workers".
std::unique_ptr<Pool> NewPool(int size, int queue, int spawn);

}  // namespace brontel::taskpool
