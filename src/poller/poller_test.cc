/*
 * Tests the bit-set naming and translation, Handle's descriptor duplication, Epoll's registration
 * rules and shutdown paths, and the Poller's one-shot, edge- and level-triggered reporting on
 * socket pairs. Reports travel from the wait loop's thread to the test thread through Chan queues
 * with timeouts. PollerTest's eventfd sentinel gives a sync point, after which an empty queue
 * means no report was due. Each Epoll or Poller is closed by the test or by its destructor, which
 * joins the loop thread.
 */
#include "poller/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "testutil/sockets.h"

namespace brontel::poller {
namespace {

using namespace std::chrono_literals;
using testutil::SocketPair;
using testutil::TcpPair;

void Send(int fd, std::string_view data) {
  // A failing ASSERT in a void helper returns only from this helper, not from the calling test.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// An object that offers its descriptor the way connections and listeners do.
struct Sock {
  int fd;
  [[nodiscard]] Result<UniqueFd> File() {
    // The duplicate is a separate number, so closing it never closes fd. With fd -1, fcntl fails
    // and the error names "dup".
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(ErrnoError("dup", errno));
    return UniqueFd(dup);
  }
};
struct BrokenSock {
  [[nodiscard]] Result<UniqueFd> File() { return Fail(Error("no descriptor here")); }
};
struct NotASock {};

TEST(Event, String) {
  // all sets every named bit, so its string lists all nine names in table order, with EventReadHup
  // and EventWriteHup before EventHup.
  const Event all = EventRead | EventWrite | EventOneShot | EventEdgeTriggered | EventHup |
                    EventReadHup | EventWriteHup | EventErr | EventPollerClosed;
  const struct {
    Event e;
    std::string_view want;
  } cases[] = {
      {Event(), ""},
      {EventRead | EventOneShot | EventPollerClosed, "EventRead|EventOneShot|EventPollerClosed"},
      {all,
       "EventRead|EventWrite|EventOneShot|EventEdgeTriggered|EventReadHup|EventWriteHup|"
       "EventHup|EventErr|EventPollerClosed"},
      {EventHup | EventReadHup, "EventReadHup|EventHup"},
      {Event(0x0100), ""},  // no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.e.String(), c.want);
  }
}

TEST(EpollEvent, String) {
  // EPOLLRDNORM has no table entry, so alone it yields "".
  const struct {
    EpollEvent e;
    std::string_view want;
  } cases[] = {
      {EpollEvent(), ""},
      {EpollEvent(EPOLLIN | EPOLLRDHUP | EPOLLONESHOT), "EPOLLIN|EPOLLRDHUP|EPOLLONESHOT"},
      {EpollEvent(EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET |
                  EPOLLONESHOT) |
           EpollClosed,
       "EPOLLIN|EPOLLOUT|EPOLLRDHUP|EPOLLPRI|EPOLLERR|EPOLLHUP|EPOLLET|EPOLLONESHOT|"
       "_EPOLLCLOSED"},
      {EpollClosed, "_EPOLLCLOSED"},
      {EpollEvent(EPOLLHUP | EPOLLIN), "EPOLLIN|EPOLLHUP"},
      {EpollEvent(EPOLLRDNORM), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.e.String(), c.want);
  }
}

TEST(Translate, EventToKernelBits) {
  const struct {
    Event e;
    std::uint32_t want;
  } cases[] = {
      {EventRead, EPOLLIN | EPOLLRDHUP},
      {EventWrite, EPOLLOUT},
      {EventOneShot, EPOLLONESHOT},
      {EventEdgeTriggered, EPOLLET},
      {EventRead | EventWrite | EventOneShot, EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLONESHOT},
      // Report-only bits ask for nothing.
      {EventHup | EventReadHup | EventErr | EventPollerClosed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.String());
    EXPECT_EQ(ToEpollEvent(c.e), EpollEvent(c.want));
  }
}

TEST(Translate, KernelBitsToEvent) {
  const struct {
    std::uint32_t bits;
    Event want;
  } cases[] = {
      {EPOLLHUP, EventHup},
      {EPOLLRDHUP, EventReadHup},
      {EPOLLIN, EventRead},
      {EPOLLOUT, EventWrite},
      {EPOLLERR, EventErr},
      {EpollClosed.bits(), EventPollerClosed},
      {EPOLLPRI | EPOLLRDNORM | EPOLLONESHOT | EPOLLET, Event()},
      {EPOLLIN | EPOLLRDHUP | EPOLLHUP, EventRead | EventReadHup | EventHup},
  };
  // EPOLLPRI, EPOLLRDNORM and the request-only EPOLLONESHOT and EPOLLET have no Event counterpart
  // and vanish.
  for (const auto& c : cases) {
    SCOPED_TRACE(EpollEvent(c.bits).String());
    EXPECT_EQ(ToEvent(EpollEvent(c.bits)), c.want);
  }
}

TEST(Handle, DuplicatesAndSwitchesToNonBlocking) {
  auto [a, b] = SocketPair();
  Sock sock{a.get()};
  ASSERT_EQ(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);

  Result<Desc> plain = handle(sock, EventRead);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);  // handle leaves the mode alone

  Result<Desc> desc = Handle(sock, EventRead | EventOneShot);
  ASSERT_TRUE(desc.has_value());
  // desc holds a different number for the same open file description. That is why O_NONBLOCK set
  // through it shows on a.
  EXPECT_NE(desc->fd(), a.get());
  EXPECT_EQ(desc->event, EventRead | EventOneShot);
  EXPECT_NE(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);

  // The Desc keeps the socket open after the object's own descriptor closes.
  a.reset();
  // After a.reset the duplicate keeps the socket open, so the byte written on b can still be read
  // through desc.
  Send(b.get(), "x");
  char c;
  EXPECT_EQ(::read(desc->fd(), &c, 1), 1);
  EXPECT_TRUE(desc->Close().has_value());
  // Close empties the handle even on success, so fd() is -1 and a second Close fails.
  EXPECT_EQ(desc->fd(), -1);
  EXPECT_EQ(desc->Close().error().text(), "invalid argument");
}

TEST(Handle, RefusesObjectsWithoutDescriptor) {
  NotASock none;
  EXPECT_EQ(Handle(none, EventRead).error(), ErrNotFiler);
  EXPECT_EQ(ErrNotFiler.text(), "could not get file descriptor");
  BrokenSock broken;
  EXPECT_EQ(Handle(broken, EventRead).error(), Error("no descriptor here"));
  Sock closed{-1};
  // File() fails on -1, and Handle passes that error on.
  EXPECT_FALSE(Handle(closed, EventRead).has_value());
}

TEST(Epoll, RegistrationErrors) {
  auto ep = EpollCreate({});
  ASSERT_TRUE(ep.has_value());
  auto [a, b] = SocketPair();
  auto noop = [](EpollEvent) {};
  EXPECT_TRUE((*ep)->Add(a.get(), EpollEvent(EPOLLIN), noop).has_value());
  EXPECT_EQ((*ep)->Add(a.get(), EpollEvent(EPOLLIN), noop).error(), ErrRegistered);
  EXPECT_EQ((*ep)->Mod(b.get(), EpollEvent(EPOLLIN)).error(), ErrNotRegistered);
  EXPECT_EQ((*ep)->Del(b.get()).error(), ErrNotRegistered);
  EXPECT_TRUE((*ep)->Mod(a.get(), EpollEvent(EPOLLOUT)).has_value());
  EXPECT_TRUE((*ep)->Del(a.get()).has_value());
  EXPECT_EQ((*ep)->Del(a.get()).error(), ErrNotRegistered);

  // A descriptor the kernel refuses keeps its callback recorded.
  UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  Status refused = (*ep)->Add(file.get(), EpollEvent(EPOLLIN), noop);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error(), ErrRegistered);
  // The callback was recorded before the kernel refused, so this Add stops at the map with
  // ErrRegistered.
  EXPECT_EQ((*ep)->Add(file.get(), EpollEvent(EPOLLIN), noop).error(), ErrRegistered);
}

TEST(Epoll, CloseTellsEveryRegistrationOnceThenRefusesAll) {
  auto ep = EpollCreate({});
  ASSERT_TRUE(ep.has_value());
  std::vector<std::pair<UniqueFd, UniqueFd>> pairs;
  std::atomic<int> calls[3] = {};
  std::atomic<int> other{0};
  // No data is ever sent, so the only expected call per callback is the EpollClosed one from
  // Close.
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(SocketPair());
    ASSERT_TRUE((*ep)
                    ->Add(pairs[i].first.get(), EpollEvent(EPOLLIN | EPOLLONESHOT),
                          [&, i](EpollEvent e) {
                            if (e == EpollClosed) {
                              ++calls[i];
                            } else {
                              ++other;
                            }
                          })
                    .has_value());
  }
  ASSERT_TRUE((*ep)->Close().has_value());
  // Close calls the callbacks on this thread before it returns, so the counts are final here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i], 1) << i;
  EXPECT_EQ(other, 0);

  const int fd = pairs[0].first.get();
  EXPECT_EQ((*ep)->Add(fd, EpollEvent(EPOLLIN), [](EpollEvent) {}).error(), ErrClosed);
  EXPECT_EQ((*ep)->Mod(fd, EpollEvent(EPOLLIN)).error(), ErrClosed);
  EXPECT_EQ((*ep)->Del(fd).error(), ErrClosed);
  EXPECT_EQ((*ep)->Close().error(), ErrClosed);
}

// Descriptor numbers of the process's epoll instances.
std::vector<int> EpollFds() {
  std::vector<int> out;
  // Scans descriptor numbers 0 to 4095; an epoll instance's link target reads
  // "anon_inode:[eventpoll]".
  for (int fd = 0; fd < 4096; ++fd) {
    char path[64], target[64] = {};
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    if (::readlink(path, target, sizeof(target) - 1) > 0 &&
        std::string_view(target) == "anon_inode:[eventpoll]") {
      out.push_back(fd);
    }
  }
  return out;
}

TEST(Epoll, WaitErrorEndsTheLoopAndCloseStillWorks) {
  Chan<Error> errors(4);
  const std::vector<int> before = EpollFds();
  auto ep = EpollCreate({.OnWaitError = [&](const Error& e) { errors.Push(e); }});
  ASSERT_TRUE(ep.has_value());
  int epfd = -1;
  // The instance EpollCreate made is the epoll number that was absent from before.
  for (int fd : EpollFds()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) epfd = fd;
  }
  ASSERT_GE(epfd, 0);

  auto [a, b] = SocketPair();
  Chan<EpollEvent> reports(16);
  // The first report's callback puts a plain file where the epoll instance
  // was (on the loop's own thread); the next wait then fails for good.
  UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE((*ep)
                  ->Add(a.get(), EpollEvent(EPOLLIN | EPOLLONESHOT),
                        [&](EpollEvent e) {
                          if (e != EpollClosed) {
                            // From the loop's own thread, dup2 puts a plain file under the epoll
                            // instance's number. The loop's next epoll_wait then fails with
                            // EINVAL, which Temporary does not retry.
                            EXPECT_EQ(::dup2(file.get(), epfd), epfd);
                          }
                          reports.Push(e);
                        })
                  .has_value());
  Send(b.get(), "x");
  EXPECT_EQ(reports.PopFor(5s), EpollEvent(EPOLLIN));
  std::optional<Error> err = errors.PopFor(5s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), ErrnoError("epoll_wait", EINVAL).text());

  // The registration stays recorded; Close ends at once and tells it.
  EXPECT_EQ((*ep)->Add(a.get(), EpollEvent(EPOLLIN), [](EpollEvent) {}).error(), ErrRegistered);
  // waitDone was closed when the loop ended, so Close does not wait, then gives a's callback its
  // EpollClosed.
  ASSERT_TRUE((*ep)->Close().has_value());
  EXPECT_EQ(reports.PopFor(5s), EpollClosed);
}

// A poller with a sentinel registration: Sync() returns once the wait loop has
// handled every report that was due before the call, so tests can check that
// something was NOT reported without sleeping.
class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto p = New();
    ASSERT_TRUE(p.has_value());
    poller = std::move(*p);
    sentinel = Desc(UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), EventRead);
    ASSERT_TRUE(poller
                    ->Start(sentinel,
                            [this](Event e) {
                              // Close's report carries EventPollerClosed without EventRead, so it
                              // neither reads nor pushes to synced.
                              if (!e.Has(EventRead)) return;
                              std::uint64_t v;
                              // Reading an eventfd returns its count and resets it to zero, so the
                              // level-triggered sentinel reports once per Sync.
                              if (::read(sentinel.fd(), &v, sizeof(v)) == sizeof(v)) synced.Push(1);
                            })
                    .has_value());
  }

  void Sync() {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(sentinel.fd(), &one, sizeof(one)), 8);
    ASSERT_TRUE(synced.PopFor(5s).has_value());
  }

  // Starts watching `fd` with `event`; reports land in `reports`. A full queue
  // drops reports rather than blocking the wait loop: a level-triggered
  // registration reports for as long as its data waits.
  Desc Watch(int fd, Event event) {
    Sock sock{fd};
    Result<Desc> desc = Handle(sock, event);
    EXPECT_TRUE(desc.has_value());
    EXPECT_TRUE(poller->Start(*desc, [this](Event e) { reports.TryPush(e); }).has_value());
    return std::move(*desc);
  }

  // Declared first so they outlive the poller, whose callbacks use them.
  Chan<int> synced{16};
  // Sized so that tests pop long before it fills. TryPush drops anything beyond 1024.
  Chan<Event> reports{1024};
  Desc sentinel;
  std::unique_ptr<Poller> poller;
};

TEST_F(PollerTest, OneShotReportsOnceUntilResumed) {
  auto [a, b] = SocketPair();
  Desc desc = Watch(a.get(), EventRead | EventOneShot);
  Send(b.get(), "one");
  EXPECT_EQ(reports.PopFor(5s), EventRead);
  Send(b.get(), "two");
  Sync();
  // The "two" bytes arrived after the one shot fired, so nothing can report until Resume.
  EXPECT_EQ(reports.size(), 0u);  // disarmed, though more data arrived

  // Re-armed while data waits: reports at once.
  ASSERT_TRUE(poller->Resume(desc).has_value());
  EXPECT_EQ(reports.PopFor(5s), EventRead);
  Sync();
  EXPECT_EQ(reports.size(), 0u);

  ASSERT_TRUE(poller->Stop(desc).has_value());
  // Stop erased the map entry, so Mod's map check fails before any kernel call.
  EXPECT_EQ(poller->Resume(desc).error(), ErrNotRegistered);
}

TEST_F(PollerTest, EdgeTriggeredReportsNewDataOnly) {
  auto [a, b] = SocketPair();
  Desc desc = Watch(a.get(), EventRead | EventEdgeTriggered);
  Send(b.get(), "one");
  EXPECT_EQ(reports.PopFor(5s), EventRead);
  Sync();
  EXPECT_EQ(reports.size(), 0u);  // unread data is not reported again
  Send(b.get(), "two");
  // Bytes arriving anew make a new edge, although "one" is still unread.
  EXPECT_EQ(reports.PopFor(5s), EventRead);
}

TEST_F(PollerTest, LevelTriggeredRepeatsWhileDataWaits) {
  auto [a, b] = SocketPair();
  Desc desc = Watch(a.get(), EventRead);
  Send(b.get(), "one");
  EXPECT_EQ(reports.PopFor(5s), EventRead);
  // Nothing reads the data, so the level-triggered registration keeps reporting; a second report
  // proves it.
  EXPECT_EQ(reports.PopFor(5s), EventRead);
  ASSERT_TRUE(poller->Stop(desc).has_value());
}

TEST_F(PollerTest, CallbackMayResumeItsOwnRegistration) {
  auto [a, b] = SocketPair();
  Sock sock{a.get()};
  Result<Desc> desc = Handle(sock, EventRead | EventOneShot);
  ASSERT_TRUE(desc.has_value());
  // Reads one byte per report and re-arms from inside the callback.
  ASSERT_TRUE(poller
                  ->Start(*desc,
                          [&](Event e) {
                            char c;
                            // Reading one byte per report leaves the rest pending, so each re-arm
                            // reports again until "abc" is used up: three reports.
                            if (::read(desc->fd(), &c, 1) == 1) reports.Push(e);
                            // Resuming from the loop's own thread works because callbacks run
                            // without mu held.
                            EXPECT_TRUE(poller->Resume(*desc).has_value());
                          })
                  .has_value());
  Send(b.get(), "abc");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reports.PopFor(5s), EventRead) << i;
  Sync();
  EXPECT_EQ(reports.size(), 0u);
  ASSERT_TRUE(poller->Stop(*desc).has_value());
}

TEST_F(PollerTest, WriteReadiness) {
  auto [a, b] = SocketPair();
  Desc desc = Watch(a.get(), EventWrite | EventOneShot);
  // A fresh socket's send buffer is empty, so write readiness is reported with no traffic at all.
  EXPECT_EQ(reports.PopFor(5s), EventWrite);
}

TEST_F(PollerTest, HangUps) {
  const struct {
    const char* name;
    bool tcp;
    bool fullClose;
    bool data;
    Event want;
  } cases[] = {
      {"tcp shutdown", true, false, false, EventRead | EventReadHup},
      {"tcp shutdown with data", true, false, true, EventRead | EventReadHup},
      {"tcp close", true, true, false, EventRead | EventReadHup},
      {"unix close", false, true, false, EventRead | EventReadHup | EventHup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = c.tcp ? TcpPair() : SocketPair();
    if (c.data) Send(b.get(), "tail");
    if (c.fullClose) {
      b.reset();
    } else {
      ASSERT_EQ(::shutdown(b.get(), SHUT_WR), 0);
    }
    // Watching starts after the hang-up. A level-triggered registration still reports the state
    // already present.
    Desc desc = Watch(a.get(), EventRead | EventOneShot);
    // TCP shutdown or close reports EPOLLIN|EPOLLRDHUP, whether or not data waits; closing a Unix
    // pair end adds EPOLLHUP.
    EXPECT_EQ(reports.PopFor(5s), c.want);
    // Without Stop the map would keep this number after the pair closes. A later case reusing the
    // number would then get ErrRegistered from Start.
    ASSERT_TRUE(poller->Stop(desc).has_value());
  }
}

TEST_F(PollerTest, CloseReportsPollerClosedToEveryRegistration) {
  auto [a, b] = SocketPair();
  auto [c, d] = SocketPair();
  Desc d1 = Watch(a.get(), EventRead | EventOneShot);
  Desc d2 = Watch(c.get(), EventWrite | EventOneShot);
  // d1 has no data and stays silent, and d2's one shot is now disarmed, so only Close reaches
  // either.
  EXPECT_EQ(reports.PopFor(5s), EventWrite);  // d2 fires and is disarmed
  ASSERT_TRUE(poller->Close().has_value());
  // Close runs callbacks on this thread, so TryPop finds them without waiting. Exactly two arrive,
  // one per Watch registration.
  EXPECT_EQ(reports.TryPop(), EventPollerClosed);
  EXPECT_EQ(reports.TryPop(), EventPollerClosed);
  EXPECT_EQ(reports.TryPop(), std::nullopt);
  EXPECT_EQ(synced.TryPop(), std::nullopt);  // the sentinel got its report too, not a read
  EXPECT_EQ(poller->Start(d1, [](Event) {}).error(), ErrClosed);
  EXPECT_EQ(poller->Resume(d1).error(), ErrClosed);
  EXPECT_EQ(poller->Stop(d1).error(), ErrClosed);
  EXPECT_EQ(poller->Close().error(), ErrClosed);
}

TEST(Poller, DroppingAnOpenPollerEndsItsLoop) {
  std::atomic<int> closed{0};
  {
    auto p = New();
    ASSERT_TRUE(p.has_value());
    auto [a, b] = SocketPair();
    Sock sock{a.get()};
    Result<Desc> desc = Handle(sock, EventRead);
    // At block end desc and the sockets are destroyed before p, but the map entry remains.
    // Dropping p runs ~Epoll's Close, and the callback gets one EventPollerClosed.
    ASSERT_TRUE((*p)->Start(*desc, [&](Event e) { closed += e == EventPollerClosed; }).has_value());
  }
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace brontel::poller
