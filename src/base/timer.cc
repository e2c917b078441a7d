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
  static TimerService* service = new TimerService();
  return *service;
}

Timer TimerService::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->service = this;
  s->fn = std::move(fn);
  s->pending = true;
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
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto when = heap_.top().when;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    Entry e = heap_.top();
    heap_.pop();
    bool fire = false;
    {
      std::lock_guard slock(e.state->mu);
      if (e.state->pending && e.state->generation == e.generation) {
        e.state->pending = false;
        fire = true;
      }
    }
    if (fire) {
      executor_->Go([s = std::move(e.state)] { s->fn(); });
    }
  }
}

}  // namespace brontel
