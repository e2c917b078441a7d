#pragma once

// WorkerPool carries the deliveries of routed messages: one Job per receiving
// client. Publishers put jobs on a bounded JobQueue; `workerlen` worker
// threads take them in queue order, each running one delivery at a time, so
// at most `workerlen` deliveries run at once and a slow receiver holds up its
// publisher only while the queue is full. Idle workers wait on the queue
// itself rather than being handed jobs one by one by a dispatcher thread:
// the order and the bounds are the same, at a fraction of the thread
// hand-offs per job. The pool owns its threads; the destructor stops and
// joins them. Thread-safe.

#include <functional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "broker/backend.h"

namespace brontel::broker {

// Job is one delivery: message Msg to client C.
struct Job {
  ClientPtr C;
  MessagePtr Msg;
};

class WorkerPool {
 public:
  // Runs one job; the default calls the receiving client's Publish and
  // ignores its result.
  using Deliver = std::function<void(const Job&)>;

  // A pool of `workers` workers (at least 1). Up to 2 x workers + 1 jobs
  // wait behind the running ones. Nothing runs before Start.
  explicit WorkerPool(int workers, Deliver deliver = nullptr);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool: jobs still queued are dropped, running ones finish.
  ~WorkerPool();

  // Starts the workers. Call once.
  void Start();

  // Queues a job, waiting while the JobQueue is full. False once stopped.
  bool Submit(Job job);

  // Stops taking jobs and joins the threads. Idempotent.
  void Stop();

  int workerlen() const { return workerlen_; }

 private:
  void run() noexcept;

  const int workerlen_;
  const Deliver deliver_;
  Chan<Job> job_queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace brontel::broker
