#include "broker/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "base/executor.h"
#include "broker/client.h"

namespace brontel::broker {

// A block of one lane's waiting jobs. Only the message is kept per job: the
// lane holds the receiver once for all of them.
struct DeliveryLane::Segment {
  static constexpr std::uint32_t kSize = 63;  // about 1 KiB with the link
  MessagePtr jobs[kSize];
  std::unique_ptr<Segment> next;
};

DeliveryLane::DeliveryLane() = default;
DeliveryLane::~DeliveryLane() = default;

namespace {

// Jobs a worker takes from a lane at once, and how many it delivers to one
// lane before it serves the others.
constexpr std::size_t kRun = 64;
constexpr std::size_t kQuota = 512;
// Spare segments the pool keeps for lanes (about 256 KiB).
constexpr std::size_t kFreeSegments = 256;

void deliverToClient(const ClientPtr& c, std::span<const MessagePtr> msgs) {
  if (!c) {
    return;
  }
  c->DeliverRun(msgs);
}

DeliveryLane& clientLane(const Job& job) { return job.C->lane(); }

}  // namespace

std::size_t WorkerPool::DefaultCapacity(int workers) {
  return kJobsPerWorker * static_cast<std::size_t>(std::max(workers, 1));
}

WorkerPool::WorkerPool(int workers, Deliver deliver, LaneOf lane_of, std::size_t capacity)
    : workerlen_(std::max(workers, 1)),
      capacity_(capacity > 0 ? capacity : DefaultCapacity(workers)),
      deliver_(deliver ? std::move(deliver) : Deliver(deliverToClient)),
      lane_of_(lane_of ? std::move(lane_of) : LaneOf(clientLane)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  for (int i = 0; i < workerlen_; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), "pubworker");
  }
}

bool WorkerPool::tryReserve() {
  const auto cap = static_cast<std::int64_t>(capacity_);
  std::int64_t cur = outstanding_.load(std::memory_order_relaxed);
  while (cur < cap && !closed_.load()) {
    if (outstanding_.compare_exchange_weak(cur, cur + 1)) {
      return true;
    }
  }
  return false;
}

bool WorkerPool::reserve() {
  const auto cap = static_cast<std::int64_t>(capacity_);
  std::int64_t cur = outstanding_.load(std::memory_order_relaxed);
  for (;;) {
    if (closed_.load()) {
      return false;
    }
    if (cur < cap) {
      if (outstanding_.compare_exchange_weak(cur, cur + 1)) {
        return true;
      }
      continue;
    }
    // No BlockingSection: the workers that make room never wait for the
    // executor, and lending a thread per waiting publisher would let
    // clients grow the thread count without bound.
    std::unique_lock lock(space_mu_);
    // The waiter count is raised before the predicate reads the counter, and
    // release() lowers the counter before it reads the waiter count: one of
    // the two always sees the other, so no wake-up is lost.
    space_waiters_.fetch_add(1);
    space_cv_.wait(lock, [&] { return closed_.load() || outstanding_.load() < cap; });
    space_waiters_.fetch_sub(1);
    cur = outstanding_.load();
  }
}

void WorkerPool::release(std::size_t n) {
  outstanding_.fetch_sub(static_cast<std::int64_t>(n));
  if (space_waiters_.load() > 0) {
    std::lock_guard lock(space_mu_);
    space_cv_.notify_all();
  }
}

std::unique_ptr<DeliveryLane::Segment> WorkerPool::newSegment() {
  {
    std::lock_guard lock(seg_mu_);
    if (!free_segments_.empty()) {
      std::unique_ptr<DeliveryLane::Segment> seg = std::move(free_segments_.back());
      free_segments_.pop_back();
      return seg;
    }
  }
  return std::make_unique<DeliveryLane::Segment>();
}

void WorkerPool::freeSegment(std::unique_ptr<DeliveryLane::Segment> seg) {
  // Every job was moved out or reset; the link is cut so that the segment
  // does not drag a chain along.
  seg->next.reset();
  std::lock_guard lock(seg_mu_);
  if (free_segments_.size() < kFreeSegments) {
    free_segments_.push_back(std::move(seg));
  }
}

void WorkerPool::push(DeliveryLane& lane, MessagePtr msg) {
  using Segment = DeliveryLane::Segment;
  if (lane.tail_ == nullptr) {
    lane.head_ = newSegment();
    lane.tail_ = lane.head_.get();
    lane.head_pos_ = 0;
    lane.tail_pos_ = 0;
  } else if (lane.tail_pos_ == Segment::kSize) {
    lane.tail_->next = newSegment();
    lane.tail_ = lane.tail_->next.get();
    lane.tail_pos_ = 0;
  }
  lane.tail_->jobs[lane.tail_pos_++] = std::move(msg);
  ++lane.count_;
}

std::size_t WorkerPool::take(DeliveryLane& lane, MessagePtr* out, std::size_t max) {
  using Segment = DeliveryLane::Segment;
  std::size_t n = 0;
  while (n < max && lane.count_ > 0) {
    if (lane.head_pos_ == Segment::kSize) {
      std::unique_ptr<Segment> used = std::move(lane.head_);
      lane.head_ = std::move(used->next);
      lane.head_pos_ = 0;
      freeSegment(std::move(used));
    }
    out[n++] = std::move(lane.head_->jobs[lane.head_pos_++]);
    --lane.count_;
  }
  if (lane.count_ == 0 && lane.head_) {
    // Empty: the lane gives its memory back (head_ is the last segment).
    freeSegment(std::move(lane.head_));
    lane.tail_ = nullptr;
    lane.head_pos_ = 0;
    lane.tail_pos_ = 0;
  }
  return n;
}

void WorkerPool::clearLocked(DeliveryLane& lane, ClientPtr& owner) {
  for (DeliveryLane::Segment* seg = lane.head_.get(); seg != nullptr; seg = seg->next.get()) {
    for (MessagePtr& m : seg->jobs) {
      m.reset();
    }
  }
  while (lane.head_) {
    std::unique_ptr<DeliveryLane::Segment> seg = std::move(lane.head_);
    lane.head_ = std::move(seg->next);
    freeSegment(std::move(seg));
  }
  lane.tail_ = nullptr;
  lane.head_pos_ = 0;
  lane.tail_pos_ = 0;
  lane.count_ = 0;
  lane.scheduled_.store(false, std::memory_order_relaxed);
  owner = std::move(lane.owner_);
}

namespace {
thread_local WorkerPool::Cork* tls_cork = nullptr;
}  // namespace

WorkerPool::Cork::Cork(WorkerPool& pool) : pool_(pool), outer_(tls_cork) { tls_cork = this; }

WorkerPool::Cork::~Cork() {
  Deliver();
  tls_cork = outer_;
}

WorkerPool::Cork* WorkerPool::Cork::current(const WorkerPool& pool) {
  for (Cork* c = tls_cork; c != nullptr; c = c->outer_) {
    if (&c->pool_ == &pool) {
      return c;
    }
  }
  return nullptr;
}

void WorkerPool::Cork::Deliver() {
  // Taken out first: a delivery may submit again under this Cork.
  std::array<DeliveryLane*, kCorkLanes> lanes = lanes_;
  const std::size_t n = std::exchange(n_, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pool_.serve(*lanes[i])) {
      pool_.enqueue(*lanes[i]);
    }
  }
}

bool WorkerPool::Submit(Job job) {
  if (!job.Msg) {
    return !closed_.load();
  }
  Cork* cork = Cork::current(*this);
  bool reserved = false;
  if (cork != nullptr && cork->n_ > 0) {
    // Waiting for room while holding corked jobs could wait for this very
    // thread: deliver them first.
    reserved = tryReserve();
    if (!reserved) {
      cork->Deliver();
    }
  }
  if (!reserved && !reserve()) {
    return false;
  }
  return queue(std::move(job), cork);
}

bool WorkerPool::SubmitNow(Job job) {
  if (!job.Msg) {
    return !closed_.load();
  }
  if (closed_.load()) {
    return false;
  }
  outstanding_.fetch_add(1);
  return queue(std::move(job), nullptr);
}

bool WorkerPool::queue(Job job, Cork* cork) {
  DeliveryLane& lane = lane_of_(job);
  bool schedule = false;
  {
    std::lock_guard lock(lane.mu_);
    push(lane, std::move(job.Msg));
    if (!lane.scheduled_.load(std::memory_order_relaxed)) {
      lane.scheduled_.store(true, std::memory_order_relaxed);
      lane.owner_ = std::move(job.C);
      schedule = true;
    }
  }
  if (schedule) {
    if (cork != nullptr && cork->n_ < Cork::kCorkLanes) {
      cork->lanes_[cork->n_++] = &lane;
    } else {
      enqueue(lane);
    }
  }
  return true;
}

void WorkerPool::enqueue(DeliveryLane& lane) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    ClientPtr owner;  // dropped after the lane's lock: it may own the lane
    std::size_t n;
    {
      std::lock_guard lane_lock(lane.mu_);
      n = lane.count_;
      clearLocked(lane, owner);
    }
    release(n);
    return;
  }
  lane.next_ = nullptr;
  if (run_tail_ != nullptr) {
    run_tail_->next_ = &lane;
  } else {
    run_head_ = &lane;
  }
  run_tail_ = &lane;
  work_cv_.notify_one();
}

void WorkerPool::Stop() {
  closed_.store(true);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  {
    std::lock_guard lock(space_mu_);
    space_cv_.notify_all();
  }
  work_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  // Lanes still waiting are dropped with their jobs.
  DeliveryLane* lane;
  {
    std::lock_guard lock(mu_);
    lane = run_head_;
    run_head_ = nullptr;
    run_tail_ = nullptr;
  }
  while (lane != nullptr) {
    DeliveryLane* next = lane->next_;
    ClientPtr owner;
    std::size_t n;
    {
      std::lock_guard lane_lock(lane->mu_);
      lane->next_ = nullptr;
      n = lane->count_;
      clearLocked(*lane, owner);
    }
    release(n);
    lane = next;
  }
}

void WorkerPool::run() noexcept {
  for (;;) {
    DeliveryLane* lane;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopped_ || run_head_ != nullptr; });
      if (stopped_) {
        return;
      }
      lane = run_head_;
      run_head_ = lane->next_;
      if (run_head_ == nullptr) {
        run_tail_ = nullptr;
      }
      lane->next_ = nullptr;
    }
    if (serve(*lane)) {
      enqueue(*lane);
    }
  }
}

bool WorkerPool::serve(DeliveryLane& scheduled) noexcept {
  MessagePtr batch[kRun];
  DeliveryLane* lane = &scheduled;
  // While the lane is scheduled only this thread touches its owner_ and
  // takes its jobs; publishers only append.
  ClientPtr done;  // the receiver, let go after the lane is released
  bool requeue = false;
  std::size_t served = 0;
  for (;;) {
    std::size_t n;
    {
      std::lock_guard lock(lane->mu_);
      n = take(*lane, batch, kRun);
    }
    if (n > 0) {
      deliver_(lane->owner_, std::span<const MessagePtr>(batch, n));
      for (std::size_t i = 0; i < n; ++i) {
        batch[i].reset();
      }
      release(n);
      served += n;
    }
    std::size_t dropped = 0;
    {
      std::lock_guard lock(lane->mu_);
      if (closed_.load()) {
        // Jobs still queued are dropped, not delivered.
        dropped = lane->count_;
        clearLocked(*lane, done);
        lane = nullptr;
      } else if (lane->count_ == 0) {
        lane->scheduled_.store(false, std::memory_order_relaxed);
        done = std::move(lane->owner_);
        lane = nullptr;
      } else if (served >= kQuota) {
        requeue = true;
      }
    }
    if (dropped > 0) {
      release(dropped);
    }
    if (lane == nullptr || requeue) {
      return requeue;
    }
  }
}

}  // namespace brontel::broker
