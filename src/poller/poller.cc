/*
 * Translates between the poller's own Event bits and the kernel's epoll bits, and runs one epoll
 * instance whose wait loop runs on a thread started by EpollCreate. Add, Mod and Del change a
 * descriptor-to-callback map under a shared mutex. Wait reads that map under a shared lock,
 * collects a batch of callbacks and calls them with the lock released. Close marks the instance
 * closed, wakes the loop through an eventfd, waits until Wait closes waitDone, then gives each
 * remaining callback one EpollClosed report. epollPoller and New put the Desc-based Poller
 * interface on top.
 */
#include "poller/poller.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"

namespace brontel::poller {
namespace {

constexpr std::size_t kInitialEvents = 1024;
// The arrays start at kInitialEvents and double when a wait fills them (1024, 2048, 4096 and so
// on). The doubling stops once it would pass this cap, so 32768 slots is the largest batch.
constexpr std::size_t kMaxEvents = 32768;

template <typename B>
struct Name {
  typename B::Rep bit;
  const char* name;
};

template <typename B, std::size_t N>
std::string JoinNames(typename B::Rep bits, const Name<B> (&names)[N]) {
  std::string out;
  for (const auto& n : names) {
    if ((bits & n.bit) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out += n.name;
  }
  return out;
}

constexpr Name<Event> kEventNames[] = {
    {EventRead.bits(), "EventRead"},
    {EventWrite.bits(), "EventWrite"},
    {EventOneShot.bits(), "EventOneShot"},
    {EventEdgeTriggered.bits(), "EventEdgeTriggered"},
    {EventReadHup.bits(), "EventReadHup"},
    {EventWriteHup.bits(), "EventWriteHup"},
    {EventHup.bits(), "EventHup"},
    {EventErr.bits(), "EventErr"},
    {EventPollerClosed.bits(), "EventPollerClosed"},
};

constexpr Name<EpollEvent> kEpollNames[] = {
    {EPOLLIN, "EPOLLIN"},   {EPOLLOUT, "EPOLLOUT"},         {EPOLLRDHUP, "EPOLLRDHUP"},
    {EPOLLPRI, "EPOLLPRI"}, {EPOLLERR, "EPOLLERR"},         {EPOLLHUP, "EPOLLHUP"},
    {EPOLLET, "EPOLLET"},   {EPOLLONESHOT, "EPOLLONESHOT"}, {EpollClosed.bits(), "_EPOLLCLOSED"},
};

// Errors after which the wait is simply repeated.
bool Temporary(int err) {
  return err == EINTR || err == EAGAIN || err == ENFILE || err == EMFILE || err == ETIMEDOUT;
}

}  // namespace

template <>
std::string Event::String() const {
  return JoinNames(bits(), kEventNames);
}

template <>
std::string EpollEvent::String() const {
  return JoinNames(bits(), kEpollNames);
}

EpollEvent ToEpollEvent(Event e) {
  std::uint32_t out = 0;
  // EPOLLRDHUP is asked along with reading so that a peer's half-close comes back as EventReadHup.
  if (e.Has(EventRead)) out |= EPOLLIN | EPOLLRDHUP;
  if (e.Has(EventWrite)) out |= EPOLLOUT;
  if (e.Has(EventOneShot)) out |= EPOLLONESHOT;
  if (e.Has(EventEdgeTriggered)) out |= EPOLLET;
  return EpollEvent(out);
}

Event ToEvent(EpollEvent e) {
  const std::uint32_t b = e.bits();
  Event out;
  if (b & EPOLLHUP) out |= EventHup;
  if (b & EPOLLRDHUP) out |= EventReadHup;
  if (b & EPOLLIN) out |= EventRead;
  if (b & EPOLLOUT) out |= EventWrite;
  if (b & EPOLLERR) out |= EventErr;
  if (e.Has(EpollClosed)) out |= EventPollerClosed;
  return out;
}

Status Desc::Close() {
  // release() empties the handle before close runs, so even a failing close leaves no handle, and
  // a second call reports "invalid argument".
  if (!file.valid()) return Fail(Error("invalid argument"));
  if (::close(file.release()) != 0) return Fail(ErrnoError("close", errno));
  return {};
}

[[nodiscard]] Status SetNonblock(int fd) {
  // O_NONBLOCK belongs to the open file description, so every duplicate of fd sees the change.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(ErrnoError("setnonblock", errno));
  }
  return {};
}

[[nodiscard]] Result<std::unique_ptr<Epoll>> EpollCreate(EpollConfig config) {
  UniqueFd fd(::epoll_create1(0));
  if (!fd) return Fail(ErrnoError("epoll_create1", errno));
  // The counter starts at zero and is watched level-triggered for reading. Nothing ever reads it,
  // so Close's single write keeps it reporting.
  UniqueFd efd(::eventfd(0, 0));
  if (!efd) return Fail(ErrnoError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = efd.get();
  if (::epoll_ctl(fd.get(), EPOLL_CTL_ADD, efd.get(), &ev) != 0) {
    return Fail(ErrnoError("epoll_ctl", errno));  // both descriptors close here
  }
  auto onError = std::move(config.OnWaitError);
  if (!onError) {
    onError = [](const Error& err) { Logf("poller: wait loop error: {}", err.text()); };
  }
  // The thread captures a raw pointer, not ownership. The destructor joins the thread before the
  // Epoll goes away.
  std::unique_ptr<Epoll> ep(new Epoll(std::move(fd), std::move(efd)));
  Epoll* raw = ep.get();
  ep->loop = std::thread([raw, onError = std::move(onError)]() mutable {
    ::pthread_setname_np(::pthread_self(), "poller");
    raw->Wait(std::move(onError));
  });
  return ep;
}

Epoll::Epoll(UniqueFd fd, UniqueFd eventFd) : fd(std::move(fd)), eventFd(std::move(eventFd)) {}

Epoll::~Epoll() {
  bool open;
  {
    std::shared_lock lock(mu);
    open = !closed;
  }
  if (open) (void)Close();
  if (loop.joinable()) loop.join();
}

Status Epoll::Add(int fd, EpollEvent events, Callback cb) {
  std::unique_lock lock(mu);
  if (closed) return Fail(ErrClosed);
  // try_emplace reserves the key first, so a duplicate fd is refused before any kernel call. If
  // epoll_ctl then fails, the entry and callback stay, and a repeat Add gets ErrRegistered.
  auto [it, added] = callbacks.try_emplace(fd);
  if (!added) return Fail(ErrRegistered);
  it->second = std::make_shared<const Callback>(std::move(cb));
  epoll_event ev{};
  ev.events = events.bits();
  ev.data.fd = fd;
  if (::epoll_ctl(this->fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(ErrnoError("epoll_ctl", errno));
  }
  return {};
}

Status Epoll::Del(int fd) {
  std::unique_lock lock(mu);
  if (closed) return Fail(ErrClosed);
  if (callbacks.erase(fd) == 0) return Fail(ErrNotRegistered);
  if (::epoll_ctl(this->fd.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
    return Fail(ErrnoError("epoll_ctl", errno));
  }
  return {};
}

Status Epoll::Mod(int fd, EpollEvent events) {
  // Only the kernel registration changes, not the map, so a shared lock is enough and Mod can run
  // beside the wait loop's reading.
  std::shared_lock lock(mu);
  if (closed) return Fail(ErrClosed);
  if (!callbacks.contains(fd)) return Fail(ErrNotRegistered);
  epoll_event ev{};
  ev.events = events.bits();
  ev.data.fd = fd;
  if (::epoll_ctl(this->fd.get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
    return Fail(ErrnoError("epoll_ctl", errno));
  }
  return {};
}

void Epoll::Wait(std::function<void(const Error&)> onError) {
  std::vector<epoll_event> events(kInitialEvents);
  // The callbacks of one batch, collected under the lock and called outside it.
  std::vector<std::pair<std::shared_ptr<const Callback>, EpollEvent>> batch(kInitialEvents);
  const int wake = eventFd.get();
  const int epfd = fd.get();
  while (true) {
    const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      const int err = errno;
      if (Temporary(err)) continue;
      onError(ErrnoError("epoll_wait", err));
      break;
    }
    bool stop = false;
    std::size_t collected = 0;
    {
      std::shared_lock lock(mu);
      for (int i = 0; i < n; ++i) {
        const int rfd = events[i].data.fd;
        // The counter's report ends the loop at once. Callbacks already collected for this batch
        // are not called.
        if (rfd == wake) {
          stop = true;
          break;
        }
        auto it = callbacks.find(rfd);
        if (it == callbacks.end()) continue;
        // Copying the shared_ptr keeps the callback alive even if Del erases its map entry before
        // the call.
        batch[collected++] = {it->second, EpollEvent(events[i].events)};
      }
    }
    if (stop) break;
    for (std::size_t i = 0; i < collected; ++i) {
      (*batch[i].first)(batch[i].second);
      batch[i].first.reset();
    }
    // A batch that filled every slot may have left reports waiting, so both arrays grow together.
    // batch must stay as long as events, because collected can reach n.
    if (static_cast<std::size_t>(n) == events.size() && events.size() * 2 <= kMaxEvents) {
      events.resize(events.size() * 2);
      batch.resize(batch.size() * 2);
    }
  }
  // Release the collected callbacks of an interrupted batch before ending.
  for (auto& slot : batch) slot.first.reset();
  int closeErr = 0;
  {
    // Under the lock, so Add, Mod and Del never use a reused descriptor number.
    std::unique_lock lock(mu);
    if (::close(fd.release()) != 0) closeErr = errno;
  }
  if (closeErr != 0) onError(ErrnoError("close", closeErr));
  // Closing waitDone releases a Close waiting in Pop. After a wait error it is already closed, so
  // a later Close does not block.
  waitDone.Close();
}

Status Epoll::Close() {
  {
    std::unique_lock lock(mu);
    // closed is set and the counter written under one exclusive lock, so no Add can slip in
    // between.
    if (closed) return Fail(ErrClosed);
    closed = true;
    const std::uint64_t one = 1;
    if (::write(eventFd.get(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
      return Fail(ErrnoError("write", errno));
    }
  }
  (void)waitDone.Pop();
  Status result;
  if (::close(eventFd.release()) != 0) result = Fail(ErrnoError("close", errno));
  std::unordered_map<int, std::shared_ptr<const Callback>> taken;
  {
    std::unique_lock lock(mu);
    // The map is swapped out under the lock and the callbacks run outside it. A callback may then
    // take mu itself, where Add, Mod and Del now return ErrClosed.
    taken.swap(callbacks);
  }
  // Every registration hears of the close, even when the counter failed to close.
  for (auto& [fd, cb] : taken) (*cb)(EpollClosed);
  return result;
}

namespace {

// epollPoller adds the Desc-based operations on top of an Epoll.
class epollPoller final : public Poller {
 public:
  explicit epollPoller(std::unique_ptr<Epoll> ep) : ep_(std::move(ep)) {}

  [[nodiscard]] Status Start(const Desc& desc, Callback cb) override {
    // Each registration wraps cb so kernel bits become Event bits first; the EpollClosed report
    // arrives as EventPollerClosed.
    return ep_->Add(desc.fd(), ToEpollEvent(desc.event),
                    [cb = std::move(cb)](EpollEvent e) { cb(ToEvent(e)); });
  }
  [[nodiscard]] Status Stop(const Desc& desc) override { return ep_->Del(desc.fd()); }
  [[nodiscard]] Status Resume(const Desc& desc) override {
    return ep_->Mod(desc.fd(), ToEpollEvent(desc.event));
  }
  [[nodiscard]] Status Close() override { return ep_->Close(); }

 private:
  std::unique_ptr<Epoll> ep_;
};

}  // namespace

[[nodiscard]] Result<std::unique_ptr<Poller>> New(EpollConfig config) {
  Result<std::unique_ptr<Epoll>> ep = EpollCreate(std::move(config));
  if (!ep) return Fail(ep.error());
  return std::make_unique<epollPoller>(std::move(*ep));
}

}  // namespace brontel::poller
