// Put/Get throughput of a korvo database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "korvo/kvdb.h"

namespace {

using brontel::korvo::Kvdb;

// Gives each benchmark run a fresh database in its own temporary directory and deletes that
// directory afterwards, so no run sees keys left by another.
class BenchDb {
 public:
  explicit BenchDb(bool ttl) {
    std::string templ = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside templ's own buffer and returns that same path.
    dir_ = mkdtemp(templ.data());
    auto r = brontel::korvo::OpenKvdb(dir_ + "/db", false, ttl, 18);
    if (!r) std::abort();
    db = std::move(*r);
  }
  ~BenchDb() {
    // Destroys the database before its directory is removed.
    db.reset();
    std::error_code ec;
    // Uses the error_code overload, so a failed removal cannot throw out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<Kvdb> db;

 private:
  std::string dir_;
};

std::string KeyOf(std::int64_t i) {
  char buf[32];
  // The 11-digit zero padding makes every key 18 bytes for i below 10^11; for example, i = 42
  // gives client-00000000042.
  std::snprintf(buf, sizeof buf, "client-%011lld", static_cast<long long>(i));
  return buf;  // 18 bytes, the broker's expected key length
}

void BM_Put(benchmark::State& state) {
  BenchDb b(state.range(1) != 0);
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  const int ttl = state.range(1) != 0 ? 3600 : 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    // The modulo cycles over 100000 keys, so after the first pass every Put overwrites an existing
    // key.
    if (!b.db->Put(KeyOf(i++ % 100000), value, ttl)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Put)->ArgsProduct({{16, 256, 4096}, {0, 1}})->ArgNames({"value", "ttl"});

void BM_Get(benchmark::State& state) {
  BenchDb b(false);
  constexpr std::int64_t kKeys = 20000;
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  for (std::int64_t i = 0; i < kKeys; ++i) (void)b.db->Put(KeyOf(i), value, 0);
  std::int64_t i = 0;
  for (auto _ : state) {
    // Because 7919 shares no factor with 20000, this stride visits all 20000 stored keys in
    // scattered order before any key repeats.
    auto v = b.db->Get(KeyOf((i++ * 7919) % kKeys));
    if (!v) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Arg(16)->Arg(256)->Arg(4096)->ArgName("value");

void BM_GetMissing(benchmark::State& state) {
  BenchDb b(false);
  for (std::int64_t i = 0; i < 20000; ++i) (void)b.db->Put(KeyOf(i), "v", 0);
  std::int64_t i = 0;
  // Only keys 0 to 19999 were stored, so every lookup from 1000000 upward misses.
  for (auto _ : state) benchmark::DoNotOptimize(b.db->Exists(KeyOf(1000000 + i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMissing);

void BM_PutMixParallel(benchmark::State& state) {
  // Set up and torn down by thread 0; the loop's start and end are barriers.
  static std::unique_ptr<BenchDb> shared;
  if (state.thread_index() == 0) shared = std::make_unique<BenchDb>(false);
  const std::string name = "c" + std::to_string(state.thread_index());
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!shared->db->PutMix(name, KeyOf(i++ % 10000), "payload-of-32-bytes-xxxxxxxxxxxx", 0)) {
      state.SkipWithError("put failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Thread 0 frees the shared database only after the loop's end barrier, when no thread still
  // uses it.
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_PutMixParallel)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
