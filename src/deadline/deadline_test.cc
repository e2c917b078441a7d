/*
 * Tests the deadline wrapper in two ways: against FakeConn, an in-memory connection that records
 * the deadlines it is given and can refuse them, and against real loopback TCP pairs where
 * time-outs, peer endings and closing can be seen. The fake tests check that each Read and Write
 * sets a fresh deadline on its own side only, that a refused deadline stops the operation before
 * it reaches the wrapped connection, and that the other calls pass through. The socket tests check
 * TcpConn itself: expired deadlines, partial writes to a stalled peer, end of stream, broken
 * pipes, Close, and address text.
 */
#include "deadline/deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "testutil/sockets.h"

namespace brontel::deadline {
namespace {

using namespace std::chrono_literals;
using testutil::TcpPair;

// Views the characters as bytes without copying; the span is valid only while `s`'s storage lives.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test moves one or both ends out of the pair into a Deadliner, which leaves that pointer
// null.
struct Pair {
  Pair() {
    auto [a, b] = TcpPair();
    server = std::make_unique<TcpConn>(std::move(a));
    client = std::make_unique<TcpConn>(std::move(b));
  }
  std::unique_ptr<TcpConn> server;
  std::unique_ptr<TcpConn> client;
};

// Records the deadlines it is given; can be told to refuse them.
class FakeConn final : public Conn {
 public:
  // Claims the whole buffer is filled without touching it, so a 4-byte buffer yields 4 and the
  // call counters show whether the wrapper reached this method.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    ++reads;
    return p.size();
  }
  IoResult Write(std::span<const std::uint8_t> p) override {
    ++writes;
    return {p.size(), std::nullopt};
  }
  // Close and File fail with their own distinct errors, so the pass-through test can tell that the
  // wrapper returned this connection's result unchanged.
  [[nodiscard]] Status Close() override { return Fail(Error("close called")); }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  [[nodiscard]] Status SetDeadline(Deadline t) override {
    both = t;
    return refuse();
  }
  [[nodiscard]] Status SetReadDeadline(Deadline t) override {
    read = t;
    return refuse();
  }
  [[nodiscard]] Status SetWriteDeadline(Deadline t) override {
    write = t;
    return refuse();
  }
  [[nodiscard]] Result<UniqueFd> File() override { return Fail(Error("no file")); }

  // Each setter stores its argument before asking this, so a refused deadline is still recorded;
  // with `refusal` unset every setter succeeds.
  [[nodiscard]] Status refuse() const {
    if (refusal) return Fail(*refusal);
    return {};
  }

  std::optional<Error> refusal;
  // Value-initialized, so a setter that was never called is detectable, as the first test's check
  // on `both` needs.
  Deadline read{}, write{}, both{};
  int reads = 0, writes = 0;
};

// The round runs twice, and each deadline must lie in [before + 60s, after + 60s]; the second
// round passes only if the deadline is computed from Clock::now() at each call, not once at
// construction.
TEST(Deadliner, EveryReadAndWriteGetsAFreshDeadline) {
  auto fake = std::make_unique<FakeConn>();
  FakeConn* f = fake.get();
  Deadliner d(std::move(fake), 60s);
  std::uint8_t buf[4];
  for (int i = 0; i < 2; ++i) {
    const auto before = Clock::now();
    ASSERT_EQ(d.Read(buf), 4u);
    ASSERT_TRUE(d.Write(Bytes("ab")).ok());
    const auto after = Clock::now();
    EXPECT_GE(f->read, before + 60s);
    EXPECT_LE(f->read, after + 60s);
    EXPECT_GE(f->write, before + 60s);
    EXPECT_LE(f->write, after + 60s);
  }
  EXPECT_EQ(f->both, Deadline{});  // only the matching deadline is set
  EXPECT_EQ(f->reads, 2);
  EXPECT_EQ(f->writes, 2);
}

// With `refusal` set, Read returns the setter's error and Write a zero count with it; both
// counters stay 0 because the wrapped Read and Write are never called.
TEST(Deadliner, DeadlineFailureStopsTheOperation) {
  auto fake = std::make_unique<FakeConn>();
  FakeConn* f = fake.get();
  f->refusal = Error("cannot set");
  Deadliner d(std::move(fake), 1s);
  std::uint8_t buf[4];
  EXPECT_EQ(d.Read(buf).error(), Error("cannot set"));
  IoResult w = d.Write(Bytes("ab"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, Error("cannot set"));
  EXPECT_EQ(f->reads, 0);
  EXPECT_EQ(f->writes, 0);
}

TEST(Deadliner, PassesTheRestThrough) {
  auto fake = std::make_unique<FakeConn>();
  FakeConn* f = fake.get();
  Deadliner d(std::move(fake), 1s);
  const Deadline t = Clock::now() + 5s;
  EXPECT_TRUE(d.SetDeadline(t).has_value());
  EXPECT_EQ(f->both, t);
  EXPECT_EQ(d.LocalAddr(), "local");
  EXPECT_EQ(d.RemoteAddr(), "remote");
  EXPECT_EQ(d.Close().error(), Error("close called"));
  EXPECT_EQ(d.File().error(), Error("no file"));
}

// The client sends two bytes and then nothing: the first Read returns them, the second waits its
// 50ms and fails with ErrTimeout, and the next Read gets a new deadline and reads the later four
// bytes.
TEST(Deadliner, HalfAPacketThenSilenceTimesOut) {
  Pair p;
  Deadliner d(std::move(p.server), 50ms);
  ASSERT_TRUE(p.client->Write(Bytes("\x30\x0a")).ok());  // a PUBLISH header, no body
  std::uint8_t buf[16];
  ASSERT_EQ(d.Read(buf), 2u);
  EXPECT_EQ(d.Read(buf).error(), ErrTimeout);
  EXPECT_EQ(ErrTimeout.text(), "i/o timeout");
  // The connection still works after a time-out.
  ASSERT_TRUE(p.client->Write(Bytes("rest")).ok());
  EXPECT_EQ(d.Read(buf), 4u);
}

// 16 << 20 is 16,777,216 bytes to a peer that never reads: the write fills the socket buffers,
// stops at the 50ms deadline, and reports a count strictly between 0 and the full size along with
// ErrTimeout.
TEST(TcpConn, WriteToAStalledPeerTimesOutWithPartialCount) {
  Pair p;
  Deadliner d(std::move(p.client), 50ms);
  std::vector<std::uint8_t> big(16 << 20, 'x');  // far more than the socket buffers hold
  IoResult r = d.Write(big);
  EXPECT_EQ(r.err, ErrTimeout);
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
}

// A deadline in the past fails Read and Write at once even though four bytes are waiting;
// Deadline{} removes the deadline and the waiting bytes are then read.
TEST(TcpConn, ExpiredDeadlineFailsAtOnce) {
  Pair p;
  ASSERT_TRUE(p.client->Write(Bytes("data")).ok());
  ASSERT_TRUE(p.server->SetDeadline(Clock::now() - 1s).has_value());
  std::uint8_t buf[8];
  EXPECT_EQ(p.server->Read(buf).error(), ErrTimeout);
  EXPECT_EQ(p.server->Write(Bytes("x")).err, ErrTimeout);
  ASSERT_TRUE(p.server->SetDeadline(Deadline{}).has_value());  // no deadline
  EXPECT_EQ(p.server->Read(buf), 4u);
}

// Shutting down the client's write side lets the server read the last four bytes and then ErrEOF.
// After the client is destroyed, up to 100 writes are tried until one fails, under a 5s deadline
// so the loop cannot hang; the failure must not be a time-out.
TEST(TcpConn, PeerEndings) {
  Pair p;
  ASSERT_TRUE(p.client->Write(Bytes("last")).ok());
  ASSERT_EQ(::shutdown(p.client->fd(), SHUT_WR), 0);
  std::uint8_t buf[8];
  EXPECT_EQ(p.server->Read(buf), 4u);
  EXPECT_EQ(p.server->Read(buf).error(), ErrEOF);

  // Writing to a peer that is gone fails (and does not raise SIGPIPE).
  p.client.reset();
  ASSERT_TRUE(p.server->SetWriteDeadline(Clock::now() + 5s).has_value());
  IoResult r;
  for (int i = 0; i < 100 && r.ok(); ++i) r = p.server->Write(Bytes("ping"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err, ErrTimeout);
}

// Close wakes the reader blocked in another thread with ErrConnClosed; later Close, Write,
// SetReadDeadline and File calls fail, and the peer still reads ErrEOF while the duplicate from
// File stays open.
TEST(TcpConn, CloseEndsTheConnectionForBothSides) {
  Pair p;
  // A blocked reader on this side is woken by Close.
  Chan<Error> readErr(1);
  std::thread reader([&] {
    std::uint8_t buf[8];
    readErr.Push(p.server->Read(buf).error());
  });
  // A poller-style duplicate of the descriptor stays open meanwhile.
  Result<UniqueFd> dup = p.server->File();
  ASSERT_TRUE(dup.has_value());
  ASSERT_TRUE(p.server->Close().has_value());
  EXPECT_EQ(readErr.PopFor(5s), ErrConnClosed);
  reader.join();

  EXPECT_EQ(p.server->Close().error(), ErrConnClosed);
  EXPECT_EQ(p.server->Write(Bytes("x")).err, ErrConnClosed);
  EXPECT_EQ(p.server->SetReadDeadline(Clock::now()).error(), ErrConnClosed);
  EXPECT_FALSE(p.server->File().has_value());

  // The peer sees the end although the duplicate is still open.
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now() + 5s).has_value());
  std::uint8_t buf[8];
  EXPECT_EQ(p.client->Read(buf).error(), ErrEOF);
}

TEST(TcpConn, Addresses) {
  Pair p;
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.server->LocalAddr(), p.client->RemoteAddr());
  EXPECT_TRUE(p.server->LocalAddr().starts_with("127.0.0.1:")) << p.server->LocalAddr();
  EXPECT_NE(p.server->LocalAddr(), "127.0.0.1:0");
}

}  // namespace
}  // namespace brontel::deadline
