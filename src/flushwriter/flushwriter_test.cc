/*
 * Tests flushwriter::Writer against Recorder, a connection that logs each write call as one string
 * and can be made to fail or to take only part of each write, and against a socket pair. The
 * Recorder tests follow the buffering rules one by one: zero delay, batching after the delay,
 * filling the 4096-byte buffer, direct large writes, explicit flushes, delay changes, and how
 * errors are reported and kept. Timing is observed through Recorder::arrived, which gets an item
 * on each write call, so a test can wait for a delayed flush. The socket tests check that a broken
 * pipe is latched and that concurrent writers never mix bytes within one packet.
 */
#include "flushwriter/flushwriter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/unique_fd.h"
#include "testutil/eventually.h"
#include "testutil/sockets.h"

namespace brontel::flushwriter {
namespace {

using namespace std::chrono_literals;
using deadline::IoResult;

// Views the characters as bytes without copying; valid only while `s`'s storage lives.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Recorder stands for the connection: it keeps every write it is given, as
// one entry per call, and can be told to fail.
class Recorder final : public deadline::Writer {
 public:
  // Takes `accept_` bytes if set, otherwise all, records exactly the taken bytes as one entry and
  // signals `arrived` before returning any configured error, so a failing write still shows in
  // writes() and wakes a waiting test.
  IoResult Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu_);
    const std::size_t n = accept_ ? std::min(*accept_, p.size()) : p.size();
    writes_.emplace_back(reinterpret_cast<const char*>(p.data()), n);
    arrived.TryPush(1);
    if (fail_) return {n, *fail_};
    return {n, std::nullopt};
  }
  // Later writes fail with `err` after taking `accept` bytes (all if unset).
  void Fail(Error err, std::optional<std::size_t> accept = std::nullopt) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
    accept_ = accept;
  }
  void ShortWrites(std::size_t accept) {
    std::lock_guard lock(mu_);
    accept_ = accept;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Gets an item on each write call, so PopFor in a test returns once a write, such as a delayed
  // flush, has reached the connection.
  Chan<int> arrived{1024};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::optional<Error> fail_;
  std::optional<std::size_t> accept_;
};

class WriterTest : public testing::Test {
 protected:
  // Every writer shares the fixture's Recorder through `rec`; reassigning `rec` before Make, as
  // the error cases do, gives the next writer a fresh recorder.
  std::unique_ptr<Writer> Make(std::chrono::nanoseconds delay) {
    return std::make_unique<Writer>(rec, delay);
  }
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

// With delay 0 each Write flushes its own bytes, so the recorder sees three separate calls
// matching the three inputs, no timer stays pending and no buffer is kept.
TEST_F(WriterTest, ZeroDelayFlushesEveryWrite) {
  auto w = Make(0ns);
  for (std::string_view p : {"abc", "de", "f"}) {
    IoResult r = w->Write(Bytes(p));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, p.size());
    EXPECT_EQ(w->Buffered(), 0u);
    EXPECT_FALSE(w->FlushPending());
  }
  EXPECT_EQ(rec->writes(), (std::vector<std::string>{"abc", "de", "f"}));
  EXPECT_FALSE(w->HoldsBuffer());
}

// Three 100-byte writes under a 200ms delay wait together (300 bytes) behind one timer; when it
// fires, one call carries all 300 bytes in order.
TEST_F(WriterTest, SmallWritesLeaveTogetherAfterTheDelay) {
  auto w = Make(200ms);
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  for (const auto& p : {a, b, c}) ASSERT_TRUE(w->Write(Bytes(p)).ok());
  EXPECT_EQ(w->Buffered(), 300u);
  EXPECT_TRUE(w->FlushPending());
  EXPECT_TRUE(w->HoldsBuffer());

  ASSERT_TRUE(rec->arrived.PopFor(5s).has_value());
  EXPECT_EQ(rec->writes(), std::vector<std::string>{a + b + c});
  // The timer is gone and the buffer went back to the pool.
  EXPECT_FALSE(w->FlushPending());
  EXPECT_FALSE(w->HoldsBuffer());
  EXPECT_EQ(w->Buffered(), 0u);
}

// 4000 bytes fit; the 200-byte write finds only 96 free, so 96 are copied to reach 4096 and the
// buffer is sent, then the other 104 are buffered behind a new timer. r.n is 200 because every
// byte was taken.
TEST_F(WriterTest, FullBufferIsFlushedAtOnce) {
  auto w = Make(1h);
  const std::string first(4000, 'x'), second(200, 'y');
  ASSERT_TRUE(w->Write(Bytes(first)).ok());
  IoResult r = w->Write(Bytes(second));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 200u);
  // The buffer was filled to 4096 bytes and sent; the rest waits.
  EXPECT_EQ(rec->writes(), std::vector<std::string>{first + second.substr(0, 96)});
  EXPECT_EQ(w->Buffered(), 104u);
  EXPECT_TRUE(w->FlushPending());
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(rec->writes().back(), second.substr(96));
  EXPECT_FALSE(w->FlushPending());
}

// 5000 bytes exceed the buffer while it is empty, so they go to the connection in one call, with
// no pool buffer taken and no timer started.
TEST_F(WriterTest, LargeWriteIntoEmptyBufferGoesStraightOut) {
  auto w = Make(1h);
  const std::string big(5000, 'z');
  IoResult r = w->Write(Bytes(big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 5000u);
  EXPECT_EQ(rec->writes(), std::vector<std::string>{big});
  EXPECT_FALSE(w->FlushPending());
  EXPECT_FALSE(w->HoldsBuffer());
}

// WriteAndFlush appends "connack" behind the 8 buffered bytes and sends all 15 in one call,
// cancelling the pending timer.
TEST_F(WriterTest, WriteAndFlushSendsEverythingInOrder) {
  auto w = Make(1h);
  ASSERT_TRUE(w->Write(Bytes("one,")).ok());
  ASSERT_TRUE(w->Write(Bytes("two,")).ok());
  EXPECT_TRUE(w->FlushPending());
  IoResult r = w->WriteAndFlush(Bytes("connack"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(rec->writes(), std::vector<std::string>{"one,two,connack"});
  EXPECT_FALSE(w->FlushPending());
  EXPECT_FALSE(w->HoldsBuffer());
  // Nothing buffered: a flush writes nothing.
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(rec->writes().size(), 1u);
}

// Under delay 0 "now" leaves at once. Under 1h "later" waits behind a timer; lowering the delay to
// 1ms does not restart that timer, and "!" joins the same buffer, so the explicit flush sends
// "later!" as one write.
TEST_F(WriterTest, SetMaxDelayAppliesToLaterWrites) {
  auto w = Make(1h);
  w->SetMaxDelay(0ns);
  ASSERT_TRUE(w->Write(Bytes("now")).ok());
  EXPECT_EQ(rec->writes(), std::vector<std::string>{"now"});

  w->SetMaxDelay(1h);
  ASSERT_TRUE(w->Write(Bytes("later")).ok());
  EXPECT_EQ(rec->writes().size(), 1u);
  EXPECT_TRUE(w->FlushPending());
  // The pending flush keeps its time; a shorter delay does not hurry it.
  w->SetMaxDelay(1ms);
  ASSERT_TRUE(w->Write(Bytes("!")).ok());
  EXPECT_EQ(rec->writes().size(), 1u);
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(rec->writes().back(), "later!");
}

// Case one buffers 10 bytes and the flush fails after the connection took 0, yet n is 10 because
// the bytes were accepted into the buffer. Case two sends 5000 bytes straight out; the connection
// takes 100 and fails, so n is 100. Either way later Write and Flush fail with the kept error
// without calling the connection, as the unchanged call count shows.
TEST_F(WriterTest, ErrorsOnTheCallersOwnPath) {
  const Error boom("boom");
  const struct {
    const char* name;
    std::size_t accept;  // bytes the connection takes before failing
    bool flush;
    std::size_t payload;
    std::size_t wantN;
  } cases[] = {
      // Buffered, then the flush fails: the bytes counted as taken.
      {"write and flush", 0, true, 10, 10},
      // Too large for the buffer: written straight, partly.
      {"large direct write", 100, false, 5000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<Recorder>();
    rec->Fail(boom, c.accept);
    auto w = Make(1h);
    const std::string p(c.payload, 'p');
    IoResult r = c.flush ? w->WriteAndFlush(Bytes(p)) : w->Write(Bytes(p));
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(r.err, boom);
    // The buffered writer keeps the error: later calls fail at once.
    const std::size_t calls = rec->writes().size();
    EXPECT_EQ(w->Write(Bytes("x")).err, boom);
    EXPECT_EQ(w->Flush().error(), boom);
    EXPECT_EQ(rec->writes().size(), calls);
  }
}

// The recorder takes 2 of 4 bytes without reporting an error; the immediate flush turns that
// shortfall into ErrShortWrite.
TEST_F(WriterTest, ShortWriteWithoutErrorIsAnError) {
  rec->ShortWrites(2);
  auto w = Make(0ns);
  IoResult r = w->Write(Bytes("abcd"));
  EXPECT_EQ(r.err, deadline::ErrShortWrite);
  EXPECT_EQ(r.err->text(), "short write");
}

// The 1ms delayed flush fails on the timer's side and stores boom. The next Write returns that
// stored error with n 0 and buffers nothing; the following WriteAndFlush fails from the error the
// buffered writer kept, so only "queued" ever reaches the recorder.
TEST_F(WriterTest, DelayedFlushErrorIsReportedOnceByTheNextCall) {
  const Error boom("boom");
  rec->Fail(boom);
  auto w = Make(1ms);
  ASSERT_TRUE(w->Write(Bytes("queued")).ok());
  ASSERT_TRUE(rec->arrived.PopFor(5s).has_value());  // the delayed flush ran and failed

  // The next call gets the stored error and writes nothing.
  IoResult r = w->Write(Bytes("next"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, boom);
  // The call after it fails with the buffered writer's kept error.
  IoResult again = w->WriteAndFlush(Bytes("more"));
  EXPECT_EQ(again.n, 0u);
  EXPECT_EQ(again.err, boom);
  EXPECT_EQ(rec->writes(), std::vector<std::string>{"queued"});
}

// Fifty writers with 1ms delays are destroyed right after buffering; destruction stops their
// timers and marks them dropped, so a flush already handed off writes nothing. The 20ms writer
// flushes after all their times, and seeing only "kept" shows no dropped bytes were written.
TEST_F(WriterTest, DroppedWriterNeverFlushesAgain) {
  for (int i = 0; i < 50; ++i) {
    auto w = Make(1ms);
    ASSERT_TRUE(w->Write(Bytes("dropped")).ok());
  }
  // A later writer's delayed flush runs after all the dropped writers' times.
  auto w = Make(20ms);
  ASSERT_TRUE(w->Write(Bytes("kept")).ok());
  ASSERT_TRUE(rec->arrived.PopFor(5s).has_value());
  EXPECT_EQ(rec->writes(), std::vector<std::string>{"kept"});
}

using testutil::Eventually;
using testutil::SocketPair;

// The 5ms flush of "lost" hits the closed peer and fails with EPIPE; once no flush is pending, the
// next Write reports that error with n 0, and every later call fails with the same error.
TEST(WriterOnSocket, ClosedPeerLatchesTheError) {
  auto [a, b] = SocketPair();
  auto conn = std::make_shared<deadline::TcpConn>(std::move(a));
  Writer w(conn, 5ms);
  b.reset();  // the peer goes away
  ASSERT_TRUE(w.Write(Bytes("lost")).ok());
  ASSERT_TRUE(Eventually([&] { return !w.FlushPending(); }));

  const Error pipe = ErrnoError("write", EPIPE);
  IoResult r = w.Write(Bytes("next"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, pipe);
  EXPECT_EQ(w.Write(Bytes("again")).err, pipe);
  EXPECT_EQ(w.Flush().error(), pipe);
}

// Four threads each write 2000 packets of 64 bytes filled with their own letter while a reader
// drains the other end until all 4 × 2000 × 64 = 512,000 bytes arrive. Since one lock orders whole
// writes, each 64-byte slot must hold a single letter and each letter must appear 2000 times.
TEST(WriterOnSocket, ConcurrentWritersKeepPacketsWhole) {
  auto [a, b] = SocketPair();
  auto conn = std::make_shared<deadline::TcpConn>(std::move(a));
  Writer w(conn, 1ms);
  constexpr int kThreads = 4, kPackets = 2000, kSize = 64;
  std::string received;
  std::thread reader([&, fd = b.get()] {
    char buf[65536];
    while (received.size() < std::size_t{kThreads} * kPackets * kSize) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, n);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string packet(kSize, static_cast<char>('A' + t));
      for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(w.Write(Bytes(packet)).ok());
    });
  }
  for (auto& th : writers) th.join();
  ASSERT_TRUE(w.Flush().has_value());
  reader.join();
  ASSERT_EQ(received.size(), std::size_t{kThreads} * kPackets * kSize);
  // Each Write is appended whole, so every packet starts at a multiple of 64 and its first byte
  // names the thread that wrote it.
  int counts[kThreads] = {};
  for (std::size_t off = 0; off < received.size(); off += kSize) {
    const char c = received[off];
    ASSERT_EQ(std::string(received, off, kSize), std::string(kSize, c)) << off;
    ++counts[c - 'A'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kPackets);
  EXPECT_FALSE(w.HoldsBuffer());
}

}  // namespace
}  // namespace brontel::flushwriter
