#include "korvo/sweeper.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "korvo/expiry.h"

namespace brontel::korvo {

Sweeper::Sweeper(std::chrono::milliseconds interval) : interval_(interval) {}

Sweeper::~Sweeper() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Sweeper& Sweeper::Default() {
  // Never destroyed: a database may still close while the process exits.
  static Sweeper* sweeper = new Sweeper();
  return *sweeper;
}

void Sweeper::Join(ttlRunner* store) {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    stores_.push_back(store);
    if (running_) return;
    running_ = true;
  }
  // A previous thread, if any, has already decided to end (running_ was
  // false), so this join is short.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::jthread([this] { loop(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    Logf("korvo: cannot start the expiry sweeper ({}); expired records stay until a database opens",
         e.what());
  }
}

void Sweeper::Leave(ttlRunner* store) {
  {
    std::unique_lock lock(mu_);
    const auto it = std::find(stores_.begin(), stores_.end(), store);
    if (it == stores_.end()) return;
    stores_.erase(it);
    if (stores_.empty()) cv_.notify_all();  // lets the thread end
    // A sweep of this store in progress on the sweeper thread ends first.
    cv_.wait(lock, [&] { return current_ != store; });
    // The sweeper thread cannot join itself (a callback closing another
    // database); the next Join or Leave joins it then.
    if (!stores_.empty() || std::this_thread::get_id() == loop_id_) return;
  }
  // The last store left: wait for the thread to end and join it, so no
  // finished thread stays unjoined while no store needs one. A Join that
  // came in meanwhile keeps the thread.
  std::lock_guard start(start_mu_);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_ || !stores_.empty(); });
    if (running_) return;
  }
  if (thread_.joinable()) thread_.join();
}

int Sweeper::stores() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(stores_.size());
}

bool Sweeper::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Sweeper::loop() noexcept {
  using Clock = std::chrono::steady_clock;
  std::vector<ttlRunner*> round;
  std::unique_lock lock(mu_);
  loop_id_ = std::this_thread::get_id();
  auto next = Clock::now() + interval_;
  while (true) {
    if (cv_.wait_until(lock, next, [&] { return stopping_ || stores_.empty(); })) break;
    // Like a ticker, skip ticks that were missed while sweeps ran long.
    const auto now = Clock::now();
    while (next <= now) next += interval_;
    round = stores_;
    for (ttlRunner* store : round) {
      // A store that left since the round began is skipped; one whose sweep
      // is already running (a caller's Sweep) skips this tick.
      if (stopping_ || std::find(stores_.begin(), stores_.end(), store) == stores_.end()) continue;
      if (store->IsWorking.load()) continue;
      current_ = store;
      lock.unlock();
      store->Sweep(std::chrono::system_clock::now());
      lock.lock();
      current_ = nullptr;
      cv_.notify_all();
    }
  }
  running_ = false;
  loop_id_ = {};
  cv_.notify_all();  // a Leave may wait for the end
}

}  // namespace brontel::korvo
