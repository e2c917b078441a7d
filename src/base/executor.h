#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brontel {

// Executor runs short tasks on a pool of threads that grows on demand.
//
// At most `core` threads run tasks at once. A task that must wait (socket
// write, CoAP answer, full queue, sleep) wraps the wait in a BlockingSection;
// while it is blocked it does not count against `core`, so the executor may
// lend another thread and runnable tasks never starve. Threads beyond the
// core retire after a short idle time.
//
// The executor owns its threads and joins them: a retired thread is joined by
// the next call that starts a thread, the rest by the destructor. Threads are
// always started and joined outside mu_. When the system refuses a new thread
// the task stays queued for a thread that is already running, and a log line
// says so. Thread-safe.
class Executor {
 public:
  using Task = std::move_only_function<void()>;

  explicit Executor(int core);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Waits for running tasks and joins every thread; queued tasks that never
  // started are dropped. Requires: not called from one of its own tasks.
  ~Executor();

  // The process-wide executor, sized by SetCore (default: 2 x processors).
  static Executor& Default();

  // Changes how many threads may run tasks at once (at least 1).
  void SetCore(int core);
  int core() const;

  // Starts `task` as soon as a thread is free. Never blocks.
  void Go(Task task);

  // Number of threads alive, for tests and statistics.
  int threads() const;
  // Number of threads waiting for a task, for tests and statistics.
  int idle_threads() const;

  // Called before each thread start, outside any lock; a std::system_error
  // it throws counts as a failed start.
  void SetThreadStartHookForTesting(std::function<void()> hook);

 private:
  friend class BlockingSection;
  using Slot = std::list<std::jthread>::iterator;

  void Worker(Slot self) noexcept;
  bool NeedThreadLocked() const;
  // Reserves a slot in live_ for a thread about to start. Requires: mu_ held.
  Slot ReserveLocked();
  // Starts a thread in a reserved slot (after joining retired ones); on
  // failure gives the slot back and logs. Requires: mu_ not held.
  void Start(Slot slot);
  void EnterBlocking();
  void LeaveBlocking();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  int core_;                // guarded by mu_
  int threads_ = 0;         // guarded by mu_; includes reserved slots
  int starting_ = 0;        // guarded by mu_; reserved slots whose start is in progress
  int idle_ = 0;            // guarded by mu_
  int blocked_ = 0;         // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  // Handles of running threads; a thread moves its own node to retired_
  // (list splice, so iterators stay valid) when it ends.
  std::list<std::jthread> live_;      // guarded by mu_
  std::list<std::jthread> retired_;   // guarded by mu_
  std::function<void()> start_hook_;  // guarded by mu_
};

// BlockingSection marks a wait on the current executor thread, letting the
// executor lend a replacement thread. No effect outside executor threads.
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  Executor* executor_;
};

// Number of processors of the machine (at least 1).
int NumCPU();

}  // namespace brontel
