#include "flushwriter/flushwriter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/executor.h"
#include "bufpool/bufpool.h"

namespace brontel::flushwriter {
namespace {

// The buffers of all writers: one size class of kBufferSize bytes.
bufpool::SyncPool& BufferPool() {
  // Never destroyed: delayed flushes may run while the process exits.
  static auto* pool = new bufpool::SyncPool(kBufferSize, kBufferSize, 2);
  return *pool;
}

// Takes `mu`; a wait for it (a slow peer holds it for up to the write
// deadline) is a blocking section, so executor tasks do not starve others.
std::unique_lock<std::mutex> Lock(std::mutex& mu) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    BlockingSection blocking;
    lock.lock();
  }
  return lock;
}

// BufWriter is a buffered writer of kBufferSize bytes over `wr`:
// - bytes collect in the buffer; Flush writes them to `wr`;
// - a write larger than the free space fills the buffer and flushes it,
//   repeatedly; once the buffer is empty, a rest larger than the buffer goes
//   straight to `wr`;
// - after the first failed write to `wr` it keeps that error: every later
//   write and flush fails with it at once, and unwritten bytes stay at the
//   front of the buffer.
// The buffer memory is held only while bytes are buffered. Not thread-safe.
class BufWriter {
 public:
  explicit BufWriter(std::shared_ptr<deadline::Writer> wr) : wr_(std::move(wr)) {}
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  ~BufWriter() {
    if (buf_.data() != nullptr) BufferPool().Free(std::move(buf_));
  }

  std::size_t Buffered() const { return n_; }
  std::size_t Available() const { return kBufferSize - n_; }
  bool HoldsBuffer() const { return buf_.data() != nullptr; }

  IoResult Write(std::span<const std::uint8_t> p) {
    std::size_t nn = 0;
    while (p.size() > Available() && !err_) {
      std::size_t n;
      if (n_ == 0) {
        // Large write, empty buffer: straight to the connection, no copy.
        IoResult r = wr_->Write(p);
        n = std::min(r.n, p.size());
        if (r.ok() && n < p.size()) r.err = deadline::ErrShortWrite;
        if (!r.ok()) err_ = std::move(r.err);
      } else {
        n = Copy(p.first(Available()));
        (void)Flush();
      }
      nn += n;
      p = p.subspan(n);
    }
    if (err_) return {nn, err_};
    nn += Copy(p);
    return {nn, std::nullopt};
  }

  [[nodiscard]] Status Flush() {
    if (err_) return Fail(*err_);
    if (n_ == 0) return {};
    IoResult r = wr_->Write({buf_.data(), n_});
    if (r.ok() && r.n < n_) r.err = deadline::ErrShortWrite;
    if (!r.ok()) {
      const std::size_t n = std::min(r.n, n_);
      if (n > 0 && n < n_) std::memmove(buf_.data(), buf_.data() + n, n_ - n);
      n_ -= n;
      err_ = std::move(r.err);
      if (n_ == 0) Release();
      return Fail(*err_);
    }
    n_ = 0;
    Release();
    return {};
  }

 private:
  std::size_t Copy(std::span<const std::uint8_t> p) {
    if (p.empty()) return 0;
    if (buf_.data() == nullptr) buf_ = BufferPool().Alloc(kBufferSize);
    std::memcpy(buf_.data() + n_, p.data(), p.size());
    n_ += p.size();
    return p.size();
  }
  void Release() { BufferPool().Free(std::move(buf_)); }

  std::shared_ptr<deadline::Writer> wr_;
  bufpool::Buffer buf_;  // held while n_ > 0
  std::size_t n_ = 0;
  std::optional<Error> err_;
};

}  // namespace

struct Writer::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<deadline::Writer> w, std::chrono::nanoseconds d, TimerService* t)
      : delay(d.count()), timers(t), writer(std::move(w)) {}

  IoResult write(std::span<const std::uint8_t> p, bool flush);
  void flush();

  std::atomic<std::int64_t> delay;  // nanoseconds
  TimerService* const timers;

  mutable std::mutex mutex;
  BufWriter writer;          // guarded by mutex
  Timer timer;               // pending delayed flush; guarded by mutex
  std::optional<Error> err;  // unreported error of a delayed flush; guarded by mutex
  // Set when the Writer goes: a delayed flush already handed to the executor
  // when Stop came too late must then write nothing. Guarded by mutex.
  bool dropped = false;
};

IoResult Writer::State::write(std::span<const std::uint8_t> p, bool flushNow) {
  std::unique_lock lock = Lock(mutex);
  if (err) {
    Error e = std::move(*err);
    err.reset();
    return {0, std::move(e)};
  }
  std::size_t n = 0;
  if (!p.empty()) {
    IoResult r = writer.Write(p);
    if (!r.ok()) return r;
    n = r.n;
  }
  const std::chrono::nanoseconds d(delay.load(std::memory_order_relaxed));
  if (flushNow || d.count() == 0) {
    if (Status s = writer.Flush(); !s) return {n, s.error()};
  }
  if (writer.Buffered() > 0 && !timer.valid()) {
    timer = timers->AfterFunc(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }
  if (writer.Buffered() == 0 && timer.valid()) {
    timer.Stop();
    timer = Timer();
  }
  return {n, std::nullopt};
}

void Writer::State::flush() {
  std::unique_lock lock = Lock(mutex);
  if (dropped) {
    return;
  }
  timer = Timer();
  if (Status s = writer.Flush(); !s && !err) err = s.error();
}

Writer::Writer(std::shared_ptr<deadline::Writer> w, std::chrono::nanoseconds delay,
               TimerService* timers)
    : s_(std::make_shared<State>(std::move(w), delay,
                                 timers != nullptr ? timers : &TimerService::Default())) {}

Writer::~Writer() {
  std::unique_lock lock = Lock(s_->mutex);
  s_->dropped = true;
  s_->timer.Stop();
  s_->timer = Timer();
}

IoResult Writer::Write(std::span<const std::uint8_t> p) { return s_->write(p, false); }

IoResult Writer::WriteAndFlush(std::span<const std::uint8_t> p) { return s_->write(p, true); }

Status Writer::Flush() {
  IoResult r = s_->write({}, true);
  if (!r.ok()) return Fail(*r.err);
  return {};
}

void Writer::SetMaxDelay(std::chrono::nanoseconds delay) {
  s_->delay.store(delay.count(), std::memory_order_relaxed);
}

std::size_t Writer::Buffered() const {
  std::lock_guard lock(s_->mutex);
  return s_->writer.Buffered();
}

bool Writer::FlushPending() const {
  std::lock_guard lock(s_->mutex);
  return s_->timer.valid();
}

bool Writer::HoldsBuffer() const {
  std::lock_guard lock(s_->mutex);
  return s_->writer.HoldsBuffer();
}

}  // namespace brontel::flushwriter
