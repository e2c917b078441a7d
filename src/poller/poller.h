#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/chan.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace brontel::poller {

// Bits is a small typed bit set; Event and EpollEvent are its two instances.
template <typename Tag, typename U>
class Bits {
 public:
  using Rep = U;
  constexpr Bits() = default;
  constexpr explicit Bits(U bits) : bits_(bits) {}

  constexpr U bits() const { return bits_; }
  constexpr explicit operator bool() const { return bits_ != 0; }
  // True when any bit of `o` is set here.
  constexpr bool Has(Bits o) const { return (bits_ & o.bits_) != 0; }

  friend constexpr Bits operator|(Bits a, Bits b) { return Bits(a.bits_ | b.bits_); }
  friend constexpr Bits operator&(Bits a, Bits b) { return Bits(a.bits_ & b.bits_); }
  constexpr Bits& operator|=(Bits o) {
    bits_ |= o.bits_;
    return *this;
  }
  friend constexpr bool operator==(Bits, Bits) = default;

  // The names of the set bits joined by "|" in a fixed order; "" for none.
  std::string String() const;

 private:
  U bits_ = 0;
};

struct EventTag;
struct EpollEventTag;

// Event is the poller's own vocabulary: what a registration wants and what a
// report carries.
using Event = Bits<EventTag, std::uint16_t>;
// EpollEvent is the kernel's bit set (EPOLLIN, EPOLLOUT, ...).
using EpollEvent = Bits<EpollEventTag, std::uint32_t>;

template <>
std::string Event::String() const;
template <>
std::string EpollEvent::String() const;

inline constexpr Event EventRead{0x1};
inline constexpr Event EventWrite{0x2};
inline constexpr Event EventOneShot{0x4};
inline constexpr Event EventEdgeTriggered{0x8};
inline constexpr Event EventHup{0x10};
inline constexpr Event EventReadHup{0x20};
inline constexpr Event EventWriteHup{0x40};  // named only; never reported
inline constexpr Event EventErr{0x80};
inline constexpr Event EventPollerClosed{0x8000};

// The bit the poller passes to every callback when it closes; the kernel
// never reports it.
inline constexpr EpollEvent EpollClosed{0x20};

// The kernel bits registered for the events asked (low 8 bits only).
EpollEvent ToEpollEvent(Event e);
// The poller's bits for a kernel report; EPOLLPRI and unknown bits are dropped.
Event ToEvent(EpollEvent e);

inline const Error ErrNotFiler{"could not get file descriptor"};
inline const Error ErrClosed{"poller instance is closed"};
inline const Error ErrRegistered{"file descriptor is already registered in poller instance"};
inline const Error ErrNotRegistered{"file descriptor was not registered before in poller instance"};

// Desc describes one watched object: the poller's own duplicate of the
// object's descriptor and the events to watch. It owns the duplicate, so the
// object's socket stays open while a Desc holds it. Move-only.
class Desc {
 public:
  Desc() = default;
  Desc(UniqueFd file, Event event) : file(std::move(file)), event(event) {}

  // The descriptor number, or -1 without a handle.
  int fd() const { return file.get(); }
  // Closes the handle; without one, fails with "invalid argument".
  [[nodiscard]] Status Close();

  UniqueFd file;
  Event event;
};

// An object the poller can watch offers a duplicate of its descriptor.
template <typename T>
concept Filer = requires(T& x) {
  { x.File() } -> std::same_as<Result<UniqueFd>>;
};

// handle makes a Desc for `obj` without changing the descriptor's mode.
// Objects without File() give ErrNotFiler; a failing File() gives its error.
template <typename T>
[[nodiscard]] Result<Desc> handle(T& obj, Event event) {
  if constexpr (Filer<T>) {
    Result<UniqueFd> file = obj.File();
    if (!file) return Fail(file.error());
    return Desc(std::move(*file), event);
  } else {
    return Fail(ErrNotFiler);
  }
}

// Switches `fd` to non-blocking mode; errors name "setnonblock".
[[nodiscard]] Status SetNonblock(int fd);

// Handle makes a Desc for `obj` and switches its descriptor to non-blocking
// mode (the duplicate shares that mode with the object's own descriptor).
template <typename T>
[[nodiscard]] Result<Desc> Handle(T& obj, Event event) {
  Result<Desc> desc = handle(obj, event);
  if (!desc) return desc;
  if (Status s = SetNonblock(desc->fd()); !s) return Fail(s.error());
  return desc;
}

struct EpollConfig {
  // Receives the error that ends the wait loop; unset: the error is logged.
  std::function<void(const Error&)> OnWaitError;
};

// Epoll is one epoll instance with its wait loop, which runs on a thread of
// its own and calls the callback of every ready descriptor, one after another.
// Callbacks run without the lock held and may call Add, Mod and Del.
class Epoll {
 public:
  using Callback = std::function<void(EpollEvent)>;

  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  // Closes the poller if that was not done (see Close), then waits for the
  // wait loop's thread. Must not run on the wait loop's thread.
  ~Epoll();

  // Registers `fd` for `events`. The callback stays recorded even if the
  // kernel refuses the registration.
  [[nodiscard]] Status Add(int fd, EpollEvent events, Callback cb);
  // Changes or re-arms the registration of `fd`.
  [[nodiscard]] Status Mod(int fd, EpollEvent events);
  // Ends the registration of `fd`. A callback the wait loop has already
  // collected may still be called once for that batch.
  [[nodiscard]] Status Del(int fd);
  // Ends the wait loop, then calls every registered callback once with
  // EpollClosed. Must not be called from a callback.
  [[nodiscard]] Status Close();

 private:
  friend Result<std::unique_ptr<Epoll>> EpollCreate(EpollConfig config);
  Epoll(UniqueFd fd, UniqueFd eventFd);
  void Wait(std::function<void(const Error&)> onError);

  std::shared_mutex mu;
  UniqueFd fd;            // the epoll instance; guarded by mu once the loop may end
  UniqueFd eventFd;       // wakes the wait loop to end it
  bool closed = false;    // guarded by mu
  Chan<int> waitDone{0};  // closed when the wait loop has ended
  std::unordered_map<int, std::shared_ptr<const Callback>> callbacks;  // guarded by mu
  std::thread loop;
};

// EpollCreate makes the epoll instance and its wake-up counter and starts the
// wait loop.
[[nodiscard]] Result<std::unique_ptr<Epoll>> EpollCreate(EpollConfig config);

// Poller is the readiness interface the engine uses.
class Poller {
 public:
  using Callback = std::function<void(Event)>;
  virtual ~Poller() = default;

  // Watches desc.fd() for desc.event; each report is given to `cb`.
  [[nodiscard]] virtual Status Start(const Desc& desc, Callback cb) = 0;
  // Ends the watching (the Desc stays open).
  [[nodiscard]] virtual Status Stop(const Desc& desc) = 0;
  // Re-arms a one-shot registration with desc.event.
  [[nodiscard]] virtual Status Resume(const Desc& desc) = 0;
  // Ends the wait loop; every registration gets one EventPollerClosed report.
  [[nodiscard]] virtual Status Close() = 0;
};

// New creates an epoll poller; without a configuration or its OnWaitError,
// wait-loop errors are logged as "poller: wait loop error: %s".
[[nodiscard]] Result<std::unique_ptr<Poller>> New(EpollConfig config = {});

}  // namespace brontel::poller
