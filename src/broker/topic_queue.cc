/*
 * Runs the periodic drain of queued topics: TopicQueueRunner's thread waits a jittered interval
 * and calls TopicQueuePass, which starts one executor task per queued topic and blocks on a latch
 * until all finish. Each task hands messages one at a time to the first matching subscriber whose
 * working() is false.
 */
#include "broker/topic_queue.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <vector>

#include "base/executor.h"
#include "broker/backend.h"
#include "broker/client.h"
#include "packet/message.h"
#include "store/store.h"

namespace brontel::broker {
namespace {

// Hands at most the queue's current length of messages to idle subscribers.
void drainTopic(store::Store& store, Backend& backend, const std::string& topic) {
  // The length read here bounds the pass, so messages queued during the drain wait for the next
  // pass.
  auto length = store.GetTopicQueueLength(topic);
  if (!length) {
    return;
  }
  // Each iteration delivers at most one message; subscribers are fetched again each time, so a
  // subscriber made busy by the previous delivery is skipped.
  for (std::int64_t i = 0; i < *length; ++i) {
    auto clients = backend.GetMatchTopicClients(topic);
    if (!clients) {
      return;  // nobody subscribes now; the messages wait for the next pass
    }
    for (const ClientPtr& c : *clients) {
      if (c->working()) {
        continue;
      }
      auto msg = store.TopicDequeueObject(topic);
      if (!msg) {
        continue;
      }
      // Taken off the queue: gone even when this delivery fails.
      (void)c->Deliver(std::make_shared<const packet::Message>(std::move(*msg)));
      break;
    }
  }
}

}  // namespace

void TopicQueuePass(store::Store& store, Backend& backend) {
  auto topics = store.GetTopicQueueChans();
  if (!topics || topics->empty()) {
    return;
  }
  // The latch counts topics; each task captures its topic by reference into *topics, which lives
  // until done.wait() returns.
  std::latch done(static_cast<std::ptrdiff_t>(topics->size()));
  for (const std::string& topic : *topics) {
    Executor::Default().Go([&store, &backend, &done, &topic]() noexcept {
      drainTopic(store, backend, topic);
      done.count_down();
    });
  }
  BlockingSection blocking;
  done.wait();
}

TopicQueueRunner::TopicQueueRunner(store::Store& store, Backend& backend)
    : store_(store), backend_(backend) {
  thread_ = std::jthread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "topicqueue");
}

TopicQueueRunner::~TopicQueueRunner() { Stop(); }

void TopicQueueRunner::Stop() {
  quit_.Close();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TopicQueueRunner::run() noexcept {
  // Seeded from the clock; with the distribution below each wait is 150 to 299 ms.
  std::mt19937 rng(
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> jitter(0, 149);
  for (;;) {
    const auto wait = std::chrono::milliseconds(150 + jitter(rng));
    (void)quit_.PopFor(wait);
    if (quit_.closed()) {
      return;
    }
    TopicQueuePass(store_, backend_);
  }
}

}  // namespace brontel::broker
