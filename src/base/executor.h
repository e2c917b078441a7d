#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brontel {

// Executor runs short tasks on a pool of threads that grows on demand.
//
// At most `core` threads run tasks at once. A task that must wait (socket
// write, CoAP answer, full queue, sleep) wraps the wait in a BlockingSection;
// while it is blocked it does not count against `core`, so the executor may
// lend another thread and runnable tasks never starve. Threads beyond the
// core retire after a short idle time.
class Executor {
 public:
  using Task = std::move_only_function<void()>;

  explicit Executor(int core);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Waits for running tasks; queued tasks that never started are dropped.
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

 private:
  friend class BlockingSection;
  void Worker();
  void SpawnLocked();
  bool NeedThreadLocked() const;
  void EnterBlocking();
  void LeaveBlocking();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  int core_;                // guarded by mu_
  int threads_ = 0;         // guarded by mu_
  int idle_ = 0;            // guarded by mu_
  int blocked_ = 0;         // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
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
