// Writing 64-byte packets to a socket pair whose other end is drained by a
// thread: through the delayed-flush writer (the engine's 25 ms delay), through
// the writer with delay 0 (one send per packet), and with a plain send per
// packet. "sends/packet" counts the writes that reached the socket.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/unique_fd.h"
#include "deadline/conn.h"
#include "flushwriter/flushwriter.h"

namespace brontel::flushwriter {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPacket = 64;

// Counts the writes that reach the connection.
class Counting final : public deadline::Writer {
 public:
  explicit Counting(std::shared_ptr<deadline::Writer> w) : w_(std::move(w)) {}
  IoResult Write(std::span<const std::uint8_t> p) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    return w_->Write(p);
  }
  std::atomic<std::int64_t> writes{0};

 private:
  std::shared_ptr<deadline::Writer> w_;
};

// A socket pair whose far end a thread reads until it is closed.
struct DrainedPair {
  DrainedPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    near = UniqueFd(sv[0]);
    far = UniqueFd(sv[1]);
    drain = std::thread([fd = far.get()] {
      char buf[1 << 16];
      while (::read(fd, buf, sizeof(buf)) > 0) {
      }
    });
  }
  ~DrainedPair() {
    ::shutdown(near.get(), SHUT_WR);
    drain.join();
  }
  UniqueFd near, far;
  std::thread drain;
};

void WriterBench(benchmark::State& state, std::chrono::nanoseconds delay) {
  DrainedPair pair;
  int fd = ::fcntl(pair.near.get(), F_DUPFD_CLOEXEC, 0);
  auto conn = std::make_shared<deadline::TcpConn>(UniqueFd(fd));
  auto counting = std::make_shared<Counting>(conn);
  Writer w(counting, delay);
  const std::uint8_t packet[kPacket] = {0x30, 62};
  for (auto _ : state) {
    IoResult r = w.Write(packet);
    if (!r.ok()) state.SkipWithError(r.err->text().c_str());
  }
  (void)w.Flush();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
  state.counters["sends/packet"] =
      static_cast<double>(counting->writes.load()) / static_cast<double>(state.iterations());
}

void BM_WriterDelay25ms(benchmark::State& state) { WriterBench(state, 25ms); }
void BM_WriterDelay0(benchmark::State& state) { WriterBench(state, 0ns); }

void BM_PlainSendPerPacket(benchmark::State& state) {
  DrainedPair pair;
  const std::uint8_t packet[kPacket] = {0x30, 62};
  for (auto _ : state) {
    if (::send(pair.near.get(), packet, kPacket, MSG_NOSIGNAL) != kPacket) {
      state.SkipWithError("send");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
}

// Many writers to one connection, as publish workers delivering to one client.
void BM_WriterDelay25msShared(benchmark::State& state) {
  static DrainedPair* pair;
  static Writer* w;
  if (state.thread_index() == 0) {
    pair = new DrainedPair();
    int fd = ::fcntl(pair->near.get(), F_DUPFD_CLOEXEC, 0);
    w = new Writer(std::make_shared<deadline::TcpConn>(UniqueFd(fd)), 25ms);
  }
  const std::uint8_t packet[kPacket] = {0x30, 62};
  for (auto _ : state) {
    IoResult r = w->Write(packet);
    if (!r.ok()) state.SkipWithError(r.err->text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    (void)w->Flush();
    delete w;
    delete pair;
  }
}

BENCHMARK(BM_WriterDelay25ms);
BENCHMARK(BM_WriterDelay0);
BENCHMARK(BM_PlainSendPerPacket);
BENCHMARK(BM_WriterDelay25msShared)->Threads(2);

}  // namespace
}  // namespace brontel::flushwriter

BENCHMARK_MAIN();
