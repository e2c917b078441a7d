#include "broker/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "broker/client.h"

namespace brontel::broker {
namespace {

void deliverToClient(const Job& job) {
  if (job.C && job.Msg) {
    (void)job.C->Publish(*job.Msg);
  }
}

}  // namespace

WorkerPool::WorkerPool(int workers, Deliver deliver)
    : workerlen_(std::max(workers, 1)),
      deliver_(deliver ? std::move(deliver) : Deliver(deliverToClient)),
      job_queue_(static_cast<std::size_t>(workerlen_) * 2 + 1) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  for (int i = 0; i < workerlen_; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), "pubworker");
  }
}

bool WorkerPool::Submit(Job job) { return job_queue_.Push(std::move(job)); }

void WorkerPool::Stop() {
  job_queue_.Close();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void WorkerPool::run() noexcept {
  for (;;) {
    std::optional<Job> job = job_queue_.Pop();
    // After Stop the jobs left in the queue are dropped, not delivered.
    if (!job || job_queue_.closed()) {
      return;
    }
    deliver_(*job);
  }
}

}  // namespace brontel::broker
