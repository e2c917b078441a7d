/*
 * Drives an Outbox over a Unix stream socket pair whose buffers are set to 4096 bytes, with a real
 * WriteWatcher thread, reading the other end through poll. The cases cover batching until Flush,
 * draining by the watcher after the socket refuses bytes, the hard cap, one oversized packet into
 * an empty queue, the write deadline, partial Commit with Abandon, and writes after Close.
 */
#include "broker/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testutil/eventually.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;

// An Outbox on one end of a stream socket pair with small kernel buffers, so
// that a peer that does not read fills them quickly.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = WriteWatcher::New();
    ASSERT_TRUE(w);
    watcher_ = std::move(*w);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Small buffers make the socket refuse bytes after a few kilobytes. Only mine_ is made
    // non-blocking; the peer's reads are guarded by poll.
    const int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    mine_.reset(sv[0]);
    peer_.reset(sv[1]);
  }

  std::shared_ptr<Outbox> NewBox(OutboxLimits limits) {
    // make_shared is needed because drainLocked calls shared_from_this when the socket refuses
    // bytes.
    return std::make_shared<Outbox>(mine_.get(), limits, *watcher_);
  }

  // Reads everything the peer gets within `wait`, up to `n` bytes.
  std::string ReadPeer(std::size_t n, std::chrono::milliseconds wait = 3000ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Stops at n bytes, at the deadline, or when read reports the end or an error; the 50 ms poll
    // keeps the deadline checked.
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(peer_.get(), buf, sizeof(buf));
      if (r <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // True when the peer sees the end of the stream within 5 s.
  bool PeerSeesEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(peer_.get(), buf, sizeof(buf));
      // A read of 0 is the end of the stream after shutdown; an error is counted as the end too.
      if (r <= 0) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<WriteWatcher> watcher_;
  UniqueFd mine_;
  UniqueFd peer_;
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Position-dependent bytes make a lost or reordered chunk fail the equality check; the i / 251
    // term keeps the sequence from repeating with the 256-byte period of i * 7 alone.
    v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return v;
}

TEST_F(OutboxTest, WritesWithoutFlushWaitAndLeaveTogetherOnFlush) {
  auto box = NewBox({});
  const std::string a = "abc", b = "defg";
  ASSERT_TRUE(box->Write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}, false));
  ASSERT_TRUE(box->Write({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, false));
  EXPECT_EQ(box->Queued(), 7u);
  // Nothing arrives within 100 ms because neither write asked to flush.
  EXPECT_EQ(ReadPeer(7, 100ms), "");
  ASSERT_TRUE(box->Flush());
  EXPECT_EQ(box->Queued(), 0u);
  EXPECT_EQ(ReadPeer(7), "abcdefg");
}

TEST_F(OutboxTest, BytesTheSocketRefusesLeaveWhenThePeerReads) {
  auto box = NewBox({});
  // Far more than the kernel buffers hold: the writer never waits, the rest
  // stays queued and the watcher sends it as the peer reads.
  const std::vector<std::uint8_t> data = Pattern(3 << 20);
  // 3 MiB in 100000-byte flushed writes stays under the default 8 MiB soft cap, so no write fails.
  for (std::size_t off = 0; off < data.size(); off += 100000) {
    const std::size_t n = std::min<std::size_t>(100000, data.size() - off);
    ASSERT_TRUE(box->Write({data.data() + off, n}, true));
  }
  EXPECT_GT(box->Queued(), 0u);
  const std::string got = ReadPeer(data.size(), 5000ms);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(
      std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(got.data())));
  // Queued reaches 0 only after the watcher's last drain, which may lag the peer's read.
  EXPECT_TRUE(testutil::Eventually([&] { return box->Queued() == 0; }));
}

TEST_F(OutboxTest, QueueAboveTheHardCapEndsTheConnection) {
  OutboxLimits limits;
  limits.soft = 1 << 20;
  limits.hard = 2 << 20;
  auto box = NewBox(limits);
  const std::vector<std::uint8_t> chunk = Pattern(256 << 10);
  Status last;
  // last starts as success and the loop stops at the first failure. With 256 KiB chunks and a peer
  // that never reads, the Write after about eight chunks are queued would take the queue past the
  // 2 MiB hard cap.
  for (int i = 0; i < 64 && last; ++i) {
    last = box->Write(chunk, true);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), ErrSlowConsumer);
  EXPECT_EQ(box->Queued(), 0u) << "the queue is dropped";
  EXPECT_FALSE(box->Flush());
  EXPECT_TRUE(PeerSeesEnd()) << "the socket is shut down";
}

TEST_F(OutboxTest, OnePacketLargerThanTheHardCapStillFitsAnEmptyQueue) {
  OutboxLimits limits;
  limits.soft = 64 << 10;
  limits.hard = 128 << 10;
  auto box = NewBox(limits);
  const std::vector<std::uint8_t> big = Pattern(512 << 10);
  // Passes although 512 KiB exceeds the 128 KiB hard cap, because the queue is empty; the watcher
  // sends the rest as the peer reads.
  ASSERT_TRUE(box->Write(big, true));
  EXPECT_EQ(ReadPeer(big.size(), 5000ms).size(), big.size());
}

TEST_F(OutboxTest, PeerThatNeverReadsIsEndedAfterTheWriteDeadline) {
  OutboxLimits limits;
  limits.stall = 1s;
  auto box = NewBox(limits);
  const std::vector<std::uint8_t> chunk = Pattern(1 << 20);
  // 1 MiB stays below the default soft cap, so only the no-progress deadline of 1 s can end this
  // connection, through checkStall.
  ASSERT_TRUE(box->Write(chunk, true));
  ASSERT_GT(box->Queued(), 0u);
  // The watcher checks once a second: ended within about two.
  EXPECT_TRUE(testutil::Eventually([&] { return !box->Flush(); }));
  EXPECT_EQ(box->Flush().error(), ErrSlowConsumer);
}

TEST_F(OutboxTest, ReserveAndCommitAppendOnlyWhatWasCommitted) {
  auto box = NewBox({});
  auto room = box->Reserve(10);
  ASSERT_TRUE(room);
  std::memcpy(room->data(), "0123456789", 10);
  // Only the first 4 bytes are appended and flushed; the second reservation is abandoned, so
  // nothing more is queued.
  box->Commit(4, true);
  auto again = box->Reserve(3);
  ASSERT_TRUE(again);
  box->Abandon();
  EXPECT_EQ(ReadPeer(4), "0123");
  EXPECT_EQ(box->Queued(), 0u);
}

TEST_F(OutboxTest, ClosedOutboxRefusesWrites) {
  auto box = NewBox({});
  // Close before any write: the next Write fails in Reserve with ErrOutboxClosed.
  box->Close();
  const std::uint8_t b = 1;
  Status s = box->Write({&b, 1}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrOutboxClosed);
}

}  // namespace
}  // namespace brontel::broker
