/*
 * Runs one-shot callbacks from a single background thread: each Timer shares a State with heap
 * entries that carry the generation current when they were pushed. Stop, Cancel and Reset only
 * change that State under its own mutex and bump the generation, so older entries go stale rather
 * than being removed. The loop pops due entries under mu_, then, with mu_ released, hands to the
 * executor only those still pending with a matching generation.
 */
#include "base/timer.h"

#include "base/executor.h"

namespace brontel {

bool Timer::Stop() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  const bool was = state_->pending;
  state_->pending = false;
  ++state_->generation;
  return was;
}

bool Timer::Cancel() {
  if (!state_) return false;
  // Swapping fn out lets what it captured be released once the lock drops, even while stale heap
  // entries still hold the State.
  std::function<void()> fn;  // destroyed outside the lock
  bool was;
  {
    std::lock_guard lock(state_->mu);
    was = state_->pending;
    state_->pending = false;
    ++state_->generation;
    if (was) fn.swap(state_->fn);
  }
  state_.reset();
  return was;
}

bool Timer::Reset(std::chrono::nanoseconds d) {
  if (!state_) return false;
  std::uint64_t generation;
  bool was;
  {
    std::lock_guard lock(state_->mu);
    was = state_->pending;
    state_->pending = true;
    generation = ++state_->generation;
  }
  // Called after State::mu is released, since Schedule takes mu_ and the two locks are never held
  // together.
  state_->service->Schedule(state_, generation, d);
  return was;
}

TimerService::TimerService(Executor* executor)
    : executor_(executor != nullptr ? executor : &Executor::Default()),
      thread_([this] { Loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Default() {
  // Never deleted, so its destructor, and the join in it, never runs at process exit.
  static TimerService* service = new TimerService();
  return *service;
}

Timer TimerService::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->service = this;
  s->fn = std::move(fn);
  s->pending = true;
  // Generation 0 matches the new State, so this entry stays live until Stop, Cancel or Reset bumps
  // it.
  Schedule(s, 0, d);
  return Timer(std::move(s));
}

void TimerService::Schedule(const std::shared_ptr<Timer::State>& s, std::uint64_t generation,
                            std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  const auto when = Clock::now() + d;
  const bool earliest = heap_.empty() || when < heap_.top().when;
  heap_.push(Entry{when, generation, s});
  if (earliest) cv_.notify_one();
}

void TimerService::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !heap_.empty(); });
    if (stopping_) return;
    // Sleep until the earliest deadline; a new earlier deadline or stop ends
    // the wait sooner and the loop starts over.
    const auto when = heap_.top().when;
    if (cv_.wait_until(lock, when, [&] { return stopping_ || heap_.top().when < when; })) {
      continue;
    }
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.top().when <= now) {
      due_.push_back(heap_.top());
      heap_.pop();
    }
    // Hand the due callbacks over without mu_: Go may start a thread, and a
    // stopped or reset timer is judged under its own lock only.
    lock.unlock();
    for (Entry& e : due_) {
      bool fire = false;
      {
        std::lock_guard slock(e.state->mu);
        // A stale entry is skipped: after one Reset the State's generation is 1, so the earlier
        // entry pushed with 0 no longer fires.
        if (e.state->pending && e.state->generation == e.generation) {
          e.state->pending = false;
          fire = true;
        }
      }
      if (fire) {
        executor_->Go([s = std::move(e.state)] { s->fn(); });
      }
    }
    due_.clear();
    lock.lock();
  }
}

}  // namespace brontel
