#pragma once

// The "$queue/" drain. A TopicQueueRunner owns one thread that waits 150 to
// 299 ms between passes until it is stopped; each pass lists the queued
// topics and drains each one on a task of its own: at most as many messages
// as the queue held when the task began, each to one idle connected
// subscriber (the first in match order with no delivery waiting or
// running), oldest first, through that subscriber's delivery lane. A
// message taken off a queue is gone even when its delivery fails.

#include <memory>
#include <thread>

#include "base/chan.h"

namespace brontel::store {
class Store;
}  // namespace brontel::store

namespace brontel::broker {

class Backend;

// Runs one pass over every queued topic and returns when all of them are
// done. Blocks the caller for the whole pass.
void TopicQueuePass(store::Store& store, Backend& backend);

// The runner's thread. Both references must outlive Stop.
class TopicQueueRunner {
 public:
  TopicQueueRunner(store::Store& store, Backend& backend);
  TopicQueueRunner(const TopicQueueRunner&) = delete;
  TopicQueueRunner& operator=(const TopicQueueRunner&) = delete;
  ~TopicQueueRunner();

  // Ends the waits and joins the thread after the pass under way. Idempotent.
  void Stop();

 private:
  void run() noexcept;

  store::Store& store_;
  Backend& backend_;
  Chan<bool> quit_{1};
  std::jthread thread_;
};

}  // namespace brontel::broker
