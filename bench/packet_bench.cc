// Codec micro-benchmarks: PUBLISH encode and decode with small and 1 KiB
// payloads, and DetectPacket on a fixed header.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "packet/publish.h"

// Counts heap allocations so that each benchmark reports how many it makes
// per iteration (the codec should make none beyond a decoded payload).
namespace {
std::atomic<std::int64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
// GCC cannot tell that these replace the global pair and warns about free()
// on memory from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brontel::packet {
namespace {

void ReportAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - before) /
                         static_cast<double>(state.iterations()));
}

Publish MakePublish(std::size_t payload_size) {
  Publish p;
  p.Message.Topic = "sensors/building-7/floor-3/temperature";
  p.Message.Payload = Bytes(std::string(payload_size, 'p'));
  p.Message.QOS = 1;
  p.ID = 4242;
  return p;
}

void BM_PublishEncode(benchmark::State& state) {
  const Publish p = MakePublish(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> buf(p.Len());
  const std::int64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Len() is part of the writer's work: it sizes the buffer first.
    const std::size_t len = p.Len();
    auto n = p.Encode(std::span<std::uint8_t>(buf.data(), len));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_PublishEncode)->Arg(64)->Arg(1024);

// Decoding into one reused record, as the connection reader does with its
// pooled records.
void BM_PublishDecode(benchmark::State& state) {
  const Publish p = MakePublish(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> wire(p.Len());
  if (!p.Encode(wire)) {
    state.SkipWithError("encode failed");
    return;
  }
  Publish rec;
  const std::int64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto n = rec.Decode(wire);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(rec.Message.Payload.data());
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_PublishDecode)->Arg(64)->Arg(1024);

void BM_DetectPacket(benchmark::State& state) {
  // A 1 KiB PUBLISH needs a two-byte remaining length; the reader detects
  // from at most five bytes.
  const std::uint8_t header[] = {0x32, 0xB2, 0x08, 0x00, 0x26};
  const std::int64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(header);
    const Detection d = DetectPacket(header);
    benchmark::DoNotOptimize(d);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DetectPacket);

}  // namespace
}  // namespace brontel::packet

BENCHMARK_MAIN();
