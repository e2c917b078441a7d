#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace brontel {

class Executor;
class TimerService;

// Timer is a handle to a one-shot callback scheduled on a TimerService.
// Copies share the same timer. An empty handle does nothing.
class Timer {
 public:
  Timer() = default;

  // Cancels the timer. True when it was pending (the callback will not run).
  bool Stop();
  // Stops the timer and schedules it again `d` from now. True when it was pending.
  bool Reset(std::chrono::nanoseconds d);
  // Stops the timer for good and lets its callback go now (with what it
  // holds), not at the old deadline; the handle becomes empty. True when it
  // was pending. A callback already running is left alone.
  bool Cancel();
  bool valid() const { return state_ != nullptr; }

 private:
  friend class TimerService;
  struct State {
    TimerService* service;
    std::function<void()> fn;
    std::mutex mu;
    std::uint64_t generation = 0;  // guarded by mu; bumped by Stop/Reset
    bool pending = false;          // guarded by mu
  };
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// TimerService runs one thread holding a min-heap of deadlines. Callbacks are
// handed to an executor (they may block), never run on the timer thread; the
// thread hands them over after releasing mu_. Lock order: mu_ and a timer's
// State::mu are never held together. Thread-safe.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // `executor` runs the callbacks; nullptr means Executor::Default().
  explicit TimerService(Executor* executor = nullptr);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide timer service.
  static TimerService& Default();

  // Calls `fn` once, `d` from now.
  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

 private:
  friend class Timer;
  struct Entry {
    Clock::time_point when;
    std::uint64_t generation;
    std::shared_ptr<Timer::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Schedule(const std::shared_ptr<Timer::State>& s, std::uint64_t generation,
                std::chrono::nanoseconds d);
  void Loop();

  Executor* executor_;
  std::vector<Entry> due_;  // used by the loop thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;  // guarded by mu_
  bool stopping_ = false;                                                     // guarded by mu_
  std::jthread thread_;  // last: starts after the fields above exist
};

}  // namespace brontel
