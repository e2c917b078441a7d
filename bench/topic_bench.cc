// Tree::Match on the publish path: a tree of subscribed filters, as the
// backend keeps it (one shared client reference per subscription), matched
// against published topic names.
//
// Stored filters mimic a device fleet: tenants own devices with sensors; most
// subscriptions name one sensor exactly, others use "+" for a device or a
// sensor, a few take a whole tenant with "#", and a few watch one sensor kind
// across all tenants. Published names hit existing tenants, devices and sensors,
// so most publishes match a handful of filters.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "topic/topic.h"
#include "topic/tree.h"

namespace {

using brontel::topic::Tree;

struct Client {
  int id;
};
using ClientRef = std::shared_ptr<Client>;

constexpr int kDevicesPerTenant = 50;
constexpr int kSensorsPerDevice = 8;
constexpr int kNames = 4096;

struct Fixture {
  Tree<ClientRef> tree;
  std::vector<std::string> names;
};

std::string sensorTopic(int tenant, int device, int sensor) {
  return "fleet/t" + std::to_string(tenant) + "/d" + std::to_string(device) + "/s" +
         std::to_string(sensor);
}

std::unique_ptr<Fixture> build(int filters) {
  auto f = std::make_unique<Fixture>();
  const int tenants = filters / 100 + 1;
  std::mt19937 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<ClientRef> clients;
  for (int i = 0; i < filters; ++i) {
    // Three subscriptions per client on average.
    if (i % 3 == 0) {
      clients.push_back(std::make_shared<Client>(Client{i}));
    }
    const int t = pick(tenants);
    const int d = pick(kDevicesPerTenant);
    const int s = pick(kSensorsPerDevice);
    const std::string tenant = "fleet/t" + std::to_string(t);
    std::string filter;
    const int kind = pick(1000);
    if (kind < 700) {
      filter = sensorTopic(t, d, s);
    } else if (kind < 850) {
      filter = tenant + "/d" + std::to_string(d) + "/+";
    } else if (kind < 950) {
      filter = tenant + "/+/s" + std::to_string(s);
    } else if (kind < 999) {
      filter = tenant + "/#";
    } else {
      filter = "fleet/+/+/s" + std::to_string(s);
    }
    f->tree.Add(filter, clients.back());
  }
  for (int i = 0; i < kNames; ++i) {
    f->names.push_back(
        sensorTopic(pick(tenants), pick(kDevicesPerTenant), pick(kSensorsPerDevice)));
  }
  return f;
}

// Built once per size; static initialisation keeps concurrent benchmark
// threads from building twice.
Fixture& fixture(int filters) {
  if (filters == 10000) {
    static const std::unique_ptr<Fixture> f = build(10000);
    return *f;
  }
  static const std::unique_ptr<Fixture> f = build(100000);
  return *f;
}

void BM_Match(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::vector<ClientRef> out;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  std::size_t matched = 0;
  for (auto _ : state) {
    f.tree.Match(f.names[i++ % f.names.size()], out);
    matched += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["matches/op"] =
      benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Match)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Match)->Arg(10000)->Arg(100000)->Threads(2);

void BM_MatchFirst(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.tree.MatchFirst(f.names[i++ % f.names.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchFirst)->Arg(10000)->Arg(100000);

void BM_Check(benchmark::State& state) {
  const std::string name = sensorTopic(1234, 42, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brontel::topic::Check(name, true));
  }
}
BENCHMARK(BM_Check);

}  // namespace

BENCHMARK_MAIN();
