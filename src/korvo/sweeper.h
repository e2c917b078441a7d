#pragma once

// One expiry sweeper for every expiring database of the process.
//
// Each Kvdb opened with expiry owns an expiry store (ttlRunner). Rather than a
// thread per store, the stores register with a Sweeper, whose single thread
// sweeps each registered store once per interval, one after the other. The
// thread runs only while at least one store is registered: the first Join
// starts it, and it ends once the last store has left.
//
// Leave (called when a store closes) removes the store and waits for a sweep
// of that store in progress on the sweeper thread, so the store's databases
// can be closed as soon as it returns. The Leave of the last store also waits
// for the thread to end and joins it.
//
// Locks: start_mu_ serialises starting and joining the thread; it is taken
// before mu_ and never by the sweeper thread. mu_ is never held during a sweep.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brontel::korvo {

class ttlRunner;

// Sweeper runs the sweeps of the registered expiry stores on one thread.
// Thread-safe.
class Sweeper {
 public:
  explicit Sweeper(std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Stops and joins the thread. Requires: every store has left.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // The process-wide sweeper (one sweep per second per store); never
  // destroyed.
  static Sweeper& Default();

  // Registers `store`; its first sweep comes within one interval. Starts the
  // thread if none runs; if the system refuses a thread, logs it and the
  // next Join tries again. Requires: `store` is not registered.
  void Join(ttlRunner* store);
  // Unregisters `store` and waits for a sweep of it in progress. Afterwards
  // the sweeper never touches `store`. Does nothing for a store that is not
  // registered. Requires: not called from a sweep of `store` (its expiry
  // callback).
  void Leave(ttlRunner* store);

  // Registered stores and whether the thread runs, for tests and statistics.
  int stores() const;
  bool running() const;

 private:
  void loop() noexcept;

  const std::chrono::milliseconds interval_;
  std::mutex start_mu_;  // taken before mu_
  std::jthread thread_;  // guarded by start_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ttlRunner*> stores_;  // guarded by mu_
  ttlRunner* current_ = nullptr;    // guarded by mu_; the store being swept
  std::thread::id loop_id_;         // guarded by mu_; the running thread's id
  bool running_ = false;            // guarded by mu_; a thread runs or is starting
  bool stopping_ = false;           // guarded by mu_
};

}  // namespace brontel::korvo
