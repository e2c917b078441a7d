#pragma once

// WorkerPool carries the deliveries of routed messages: one Job per receiving
// client.
//
// DESIGN. Every receiver owns a DeliveryLane, the queue of its jobs in the
// order they were submitted. A lane that holds jobs sits once in the pool's
// run queue, or is being drained by exactly one worker; so the messages of
// one receiver are delivered one after another and in submission order,
// while `workerlen` workers serve different receivers in parallel. A worker
// takes a lane's jobs in runs (one writer lock and one store batch per run
// instead of per message) and, after a quota, puts a busy lane back at the
// end of the run queue so that one flooded receiver does not starve the
// others. A lane holds memory (segments from the pool's free list) only while
// jobs wait in it, so an idle receiver costs a few words.
//
// Corking: a reading task routes the messages of one read burst under a
// Cork. A lane that Submit finds idle is then kept by that task (up to
// kCorkLanes of them) instead of being queued for a worker, and the Cork's
// end delivers it on the task's own thread: a burst's messages to an idle
// receiver still go out as one run, and no worker has to be woken for them.
// Further lanes go to the workers as usual, so a fan-out keeps its
// parallelism.
//
// Back-pressure: Submit waits while `capacity` deliveries are outstanding
// (submitted and not yet done), so a slow receiver holds its publishers up
// only once that many jobs are behind it. The pool owns its threads; the
// destructor stops and joins them. Thread-safe.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "broker/backend.h"

namespace brontel::broker {

// Job is one delivery: message Msg to client C.
struct Job {
  ClientPtr C;
  MessagePtr Msg;
};

class WorkerPool;

// DeliveryLane is one receiver's queue of jobs waiting for a worker. Its
// fields belong to the WorkerPool that fills it; the receiver only owns it.
// A lane must outlive its jobs: the pool keeps the receiver's reference (the
// first job's C) while the lane holds any.
class DeliveryLane {
 public:
  DeliveryLane();
  DeliveryLane(const DeliveryLane&) = delete;
  DeliveryLane& operator=(const DeliveryLane&) = delete;
  ~DeliveryLane();

  friend class WorkerPool;
  struct Segment;

  // True while jobs wait in the lane or a worker drains it; read without the
  // lock as a hint by choosers of idle receivers.
  bool Busy() const { return scheduled_.load(std::memory_order_relaxed); }

 private:
  // A lane is held for a few instructions (append, take a run). A plain
  // mutex: uncontended it costs one atomic exchange, like a spinlock, and a
  // contended waiter sleeps instead of spinning on a processor that the
  // holder may need.
  std::mutex mu_;
  // True while the lane is in the run queue or being drained; then owner_
  // holds the receiver. Written under mu_.
  std::atomic<bool> scheduled_{false};
  std::uint32_t head_pos_ = 0;     // guarded by mu_; next job to take in head_
  std::uint32_t tail_pos_ = 0;     // guarded by mu_; next free slot in tail_
  std::uint32_t count_ = 0;        // guarded by mu_
  std::unique_ptr<Segment> head_;  // guarded by mu_; oldest jobs
  Segment* tail_ = nullptr;        // guarded by mu_; last segment of the chain
  ClientPtr owner_;
  DeliveryLane* next_ = nullptr;  // run-queue link; guarded by the pool's mu_
};

class WorkerPool {
 public:
  class Cork;

  // Delivers a run of messages to one receiver, in order. The default calls
  // the receiver's Publish for each and ignores the results.
  using Deliver = std::function<void(const ClientPtr&, std::span<const MessagePtr>)>;
  // The lane of a job's receiver; the default is the client's own lane.
  using LaneOf = std::function<DeliveryLane&(const Job&)>;

  // Most deliveries outstanding by default for `workers` workers:
  // kJobsPerWorker each. A worker delivers a run of jobs in microseconds, so
  // a bound of only a few jobs would put a publisher to sleep and wake it
  // again every few messages; this one still caps what a stalled receiver
  // can hold (a few hundred KiB of references).
  static constexpr std::size_t kJobsPerWorker = 512;
  static std::size_t DefaultCapacity(int workers);

  // A pool of `workers` workers (at least 1) that lets at most `capacity`
  // deliveries (at least 1; 0: DefaultCapacity) be outstanding. Nothing runs
  // before Start.
  explicit WorkerPool(int workers, Deliver deliver = nullptr, LaneOf lane_of = nullptr,
                      std::size_t capacity = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool: jobs still queued are dropped, running ones finish.
  ~WorkerPool();

  // Starts the workers. Call once.
  void Start();

  // Queues a job behind the earlier jobs of the same receiver, waiting while
  // `capacity` deliveries are outstanding. False once stopped. Under a Cork
  // of this pool on the calling thread, an idle receiver's lane is kept for
  // the Cork; the corked lanes are delivered first whenever Submit would
  // have to wait, so a corking thread never waits for its own jobs.
  bool Submit(Job job);

  // Queues a job like Submit but never waits for room: for deliveries made
  // on a publish worker or on a reading task that must not stall (retained
  // and offline messages, a login's backlog). They still count as
  // outstanding, so publishers wait for them.
  bool SubmitNow(Job job);

  // Stops taking jobs and joins the threads. Idempotent.
  void Stop();

  int workerlen() const { return workerlen_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void run() noexcept;
  // Delivers a scheduled lane's jobs until it is empty (then releases it)
  // or the quota is used; true when the lane must go back to the run queue.
  bool serve(DeliveryLane& lane) noexcept;
  // Waits for room for one more delivery; false once stopped.
  bool reserve();
  // Takes room for one more delivery if there is some now.
  bool tryReserve();
  bool queue(Job job, Cork* cork);
  // Marks `n` deliveries done and wakes publishers waiting for room.
  void release(std::size_t n);
  // Appends a scheduled lane to the run queue (or clears it once stopped).
  void enqueue(DeliveryLane& lane);
  // Drops every job of a lane and its receiver reference. Requires lane.mu_.
  void clearLocked(DeliveryLane& lane, ClientPtr& owner);
  void push(DeliveryLane& lane, MessagePtr msg);
  std::size_t take(DeliveryLane& lane, MessagePtr* out, std::size_t max);
  std::unique_ptr<DeliveryLane::Segment> newSegment();
  void freeSegment(std::unique_ptr<DeliveryLane::Segment> seg);

  const int workerlen_;
  const std::size_t capacity_;
  const Deliver deliver_;
  const LaneOf lane_of_;

  std::atomic<std::int64_t> outstanding_{0};  // submitted, not yet delivered
  std::atomic<int> space_waiters_{0};
  std::atomic<bool> closed_{false};
  std::mutex space_mu_;  // pairs with space_cv_ for publishers waiting for room
  std::condition_variable space_cv_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  DeliveryLane* run_head_ = nullptr;  // guarded by mu_
  DeliveryLane* run_tail_ = nullptr;  // guarded by mu_
  bool stopped_ = false;              // guarded by mu_

  std::mutex seg_mu_;
  std::vector<std::unique_ptr<DeliveryLane::Segment>> free_segments_;  // guarded by seg_mu_

  std::vector<std::jthread> threads_;
};

// The corking of one thread's submissions to one pool; see WorkerPool. Lives
// on the stack of the thread that submits; corks nest (the inner one
// delivers first).
class WorkerPool::Cork {
 public:
  // Lanes one Cork keeps at most; the others go to the workers.
  static constexpr std::size_t kCorkLanes = 2;

  explicit Cork(WorkerPool& pool);
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  // Delivers the corked lanes.
  ~Cork();

  // Delivers the corked lanes now, on this thread.
  void Deliver();

 private:
  friend class WorkerPool;
  // The innermost Cork of this thread for `pool`, or null.
  static Cork* current(const WorkerPool& pool);

  WorkerPool& pool_;
  Cork* outer_;
  std::array<DeliveryLane*, kCorkLanes> lanes_{};
  std::size_t n_ = 0;
};

}  // namespace brontel::broker
