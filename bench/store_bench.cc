// Throughput of the persistent queues: korvo's ChanQueue on its own, and the
// session store's offline-queue path (enqueue, peek, dequeue) on top of it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "korvo/chanqueue.h"
#include "packet/message.h"
#include "store/session_level_store.h"

namespace {

using brontel::Bytes;
using brontel::korvo::ChanQueue;
using brontel::packet::Message;

std::string tempDir(const char* what) {
  return (std::filesystem::temp_directory_path() /
          (std::string("store_bench_") + what + "_" + std::to_string(::getpid())))
      .string();
}

Message message(std::size_t payload) {
  return Message{"devices/42/telemetry", Bytes(std::string(payload, 'p')), 1, false};
}

// Opens the queue or store `open` gives in a fresh directory `dir`; marks the
// benchmark failed and returns null when that fails.
template <typename Open>
typename std::invoke_result_t<Open, const std::string&>::value_type openFresh(
    benchmark::State& state, const std::string& dir, Open open) {
  std::filesystem::remove_all(dir);
  auto opened = open(dir);
  if (!opened) {
    state.SkipWithError("open failed");
    return nullptr;
  }
  return std::move(*opened);
}

std::unique_ptr<ChanQueue> openQueue(benchmark::State& state, const char* what) {
  return openFresh(state, tempDir(what),
                   [](const std::string& dir) { return brontel::korvo::OpenChanQueue(dir, 24); });
}

// EnqueueObject of one message per iteration; the queue grows.
void BM_ChanQueueEnqueueObject(benchmark::State& state) {
  auto q = openQueue(state, "enqueue");
  if (!q) {
    return;
  }
  const Message m = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto item = q->EnqueueObject("client-0001", m);
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
  q->Drop();
}
BENCHMARK(BM_ChanQueueEnqueueObject)->Arg(16)->Arg(1024);

// Dequeue of one element per iteration; the queue is refilled, untimed, in
// batches whenever it runs dry.
void BM_ChanQueueDequeue(benchmark::State& state) {
  auto q = openQueue(state, "dequeue");
  if (!q) {
    return;
  }
  const Message m = message(static_cast<std::size_t>(state.range(0)));
  std::int64_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      for (int i = 0; i < 10000; ++i) {
        (void)q->EnqueueObject("client-0001", m);
      }
      left = 10000;
      state.ResumeTiming();
    }
    auto item = q->Dequeue("client-0001");
    benchmark::DoNotOptimize(item);
    --left;
  }
  state.SetItemsProcessed(state.iterations());
  q->Drop();
}
BENCHMARK(BM_ChanQueueDequeue)->Arg(16)->Arg(1024);

// The offline queue of the session store: per iteration, `batch` messages of
// `payload` bytes are queued while the client is away, then peeked and
// dequeued one by one as the reconnected client is served. Items are
// messages.
void offlineQueue(benchmark::State& state, const char* what, std::size_t payload, int batch) {
  const std::string dir = tempDir(what);
  auto store = openFresh(
      state, dir, [](const std::string& d) { return brontel::store::NewSessionLevelStore(d); });
  if (!store) {
    return;
  }
  const Message m = message(payload);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      (void)store->AddOfflineQueue("client-0001", m);
    }
    for (int i = 0; i < batch; ++i) {
      auto got = store->OfflineQueuesPeek("client-0001");
      benchmark::DoNotOptimize(got);
      (void)store->OfflineDeQueues("client-0001");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  store->Close();
  std::filesystem::remove_all(dir);
}

// One message through the offline queue per iteration: a whole round trip.
void BM_OfflineQueueRoundTrip(benchmark::State& state) {
  offlineQueue(state, "offline", static_cast<std::size_t>(state.range(0)), 1);
}
BENCHMARK(BM_OfflineQueueRoundTrip)->Arg(16)->Arg(1024);

// A backlog drained, as a client that was away for a while reconnects.
void BM_OfflineQueueBacklog(benchmark::State& state) {
  offlineQueue(state, "backlog", 64, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_OfflineQueueBacklog)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
