#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/timer.h"
#include "deadline/conn.h"

namespace brontel::flushwriter {

using deadline::IoResult;

// Size of the buffered writer under every Writer.
inline constexpr std::size_t kBufferSize = 4096;

// Writer collects small writes to one connection and sends them together:
// buffered bytes go out once `delay` has passed since the first of them was
// buffered, when the 4096-byte buffer fills, or with the next flush. A delay
// of 0 flushes every write at once.
//
// The buffered writer keeps the first error of the connection: every later
// write and flush fails with it at once. An error of a delayed flush is
// reported once, by the next Write, WriteAndFlush or Flush, without writing
// that call's bytes.
//
// The 4096-byte buffer is taken from a shared pool when bytes must wait and
// given back once it is empty, so an idle connection holds no buffer.
//
// Thread-safe: one lock orders every write and flush, and is held while bytes
// go to the connection. The pending delayed flush holds no reference to the
// Writer; dropping the Writer drops bytes still waiting.
class Writer final : public deadline::Writer {
 public:
  // `timers` runs the delayed flushes (nullptr: TimerService::Default()).
  Writer(std::shared_ptr<deadline::Writer> w, std::chrono::nanoseconds delay,
         TimerService* timers = nullptr);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() override;

  // Buffers `p`; returns how many bytes were taken.
  IoResult Write(std::span<const std::uint8_t> p) override;
  // Buffers `p` and flushes everything at once.
  IoResult WriteAndFlush(std::span<const std::uint8_t> p);
  // Flushes everything at once.
  [[nodiscard]] Status Flush();
  // Changes the delay for later writes; a pending flush keeps its time.
  void SetMaxDelay(std::chrono::nanoseconds delay);

  // Bytes waiting in the buffer.
  std::size_t Buffered() const;
  // Whether a delayed flush is pending.
  bool FlushPending() const;
  // Whether the writer holds a buffer now.
  bool HoldsBuffer() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace brontel::flushwriter
