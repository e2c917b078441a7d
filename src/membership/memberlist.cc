// The instance's life cycle: creation, announcement, the periodic tasks,
// joining (with address resolution), leaving and shutting down.

#include "membership/memberlist.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>

#include "base/executor.h"

namespace brontel::membership {

using std::chrono::nanoseconds;

// ---- Gate ----

bool Gate::Enter() {
  // A closed gate admits nobody, so once Close has run the count can only fall.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  --inside_;
  if (inside_ == 0) cv_.notify_all();
}

// Blocks until every task that entered has left. The flag is set first, under the same mutex, so
// no new entry can slip in during the wait.
void Gate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return inside_ == 0; });
}

namespace {

// A single spdlog logger writing to stderr is built on first use and shared by every instance. The
// pattern prefixes each line with the date and time.
membership::Logger stderrLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("membership-stderr",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return [](std::string_view line) {
    try {
      logger->info("{}", line);
    } catch (...) {
      // A line that cannot be written is dropped.
    }
  };
}

// bits is the prefix length; prefix holds the network's raw address bytes.
struct Cidr {
  std::string_view prefix;  // raw bytes
  int bits;
};

// Compares the first `bits` bits one byte at a time, masking the last byte down to its top bits.
// For bits = 12 the first byte is compared with mask 0xff and the second with 0xf0. Addresses of
// different sizes never match, so an IPv4 address is never tested against an IPv6 range.
bool inCidr(std::string_view ip, std::string_view net, int bits) {
  if (ip.size() != net.size()) return false;
  for (int i = 0; i < bits; i += 8) {
    const int take = std::min(8, bits - i);
    const unsigned mask = (0xffu << (8 - take)) & 0xffu;
    if ((static_cast<unsigned char>(ip[i / 8]) & mask) !=
        (static_cast<unsigned char>(net[i / 8]) & mask)) {
      return false;
    }
  }
  return true;
}

// Whether the address lies in one of the special-purpose ranges (private,
// loopback, link-local, documentation, ...), where running without
// encryption is expected.
bool isSpecialPurpose(std::string ip) {
  // A 16-byte address carrying the ::ffff: mapped prefix is cut to its last four bytes, so the
  // IPv4 table applies to it.
  if (ip.size() == 16 && ip.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0) {
    ip = ip.substr(12);
  }
  static const std::pair<const char*, int> v4[] = {
      {"0.0.0.0", 8},      {"10.0.0.0", 8},     {"100.64.0.0", 10},     {"127.0.0.0", 8},
      {"169.254.0.0", 16}, {"172.16.0.0", 12},  {"192.0.0.0", 24},      {"192.0.2.0", 24},
      {"192.88.99.0", 24}, {"192.168.0.0", 16}, {"198.18.0.0", 15},     {"198.51.100.0", 24},
      {"203.0.113.0", 24}, {"240.0.0.0", 4},    {"255.255.255.255", 32}};
  static const std::pair<const char*, int> v6[] = {
      {"::1", 128},      {"::", 128},    {"64:ff9b::", 96}, {"::ffff:0:0", 96},
      {"100::", 64},     {"2001::", 23}, {"2001:2::", 48},  {"2001:db8::", 32},
      {"2001:10::", 28}, {"fc00::", 7},  {"fe80::", 10}};
  if (ip.size() == 4) {
    for (const auto& [net, bits] : v4) {
      // The range texts are parsed again on every call, and the results are compared as raw bytes.
      if (auto n = ParseIP(net); n && inCidr(ip, *n, bits)) return true;
    }
  } else if (ip.size() == 16) {
    for (const auto& [net, bits] : v6) {
      if (auto n = ParseIP(net); n && inCidr(ip, *n, bits)) return true;
    }
  }
  return false;
}

// Dropping the top bit keeps the value within the non-negative int64 range.
std::uint64_t random63() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen() >> 1;
}

}  // namespace

// ---- address helpers ----

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, port);
}

// In bracketed form a colon must follow the closing bracket. Otherwise exactly one colon counts as
// a port: "host:80" has one, "::1" does not, and neither does "host".
bool hasPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto end = s.rfind(']');
    return end != std::string_view::npos && s.find(':', end) != std::string_view::npos;
  }
  return std::count(s.begin(), s.end(), ':') == 1;
}

std::string ensurePort(std::string_view s, int port) {
  if (hasPort(s)) return std::string(s);
  // Brackets are stripped first, so "[::1]" becomes JoinHostPort("::1", port) and is not bracketed
  // twice.
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return JoinHostPort(s, port);
}

// ---- creation ----

Membership::Membership(Config conf)
    : config_(std::move(conf)),
      timers_(TimerService::Default()),
      executor_(Executor::Default()),
      awareness_(config_.AwarenessMaxMultiplier),
      broadcasts_([this] { return estNumNodes(); }, config_.RetransmitMult) {}

// Checks the protocol version, then sets up the keyring, logger and transport, then builds the
// instance. It starts the network, announces this member alive and starts the periodic tasks. If
// the announcement fails, Shutdown is called before the error is returned.
Result<std::unique_ptr<Membership>> Membership::Create(Config conf) {
  if (conf.ProtocolVersion < ProtocolVersionMin) {
    return Fail(Errorf("Protocol version '{}' too low. Must be in range: [{}, {}]",
                       conf.ProtocolVersion, ProtocolVersionMin, ProtocolVersionMax));
  }
  if (conf.ProtocolVersion > ProtocolVersionMax) {
    return Fail(Errorf("Protocol version '{}' too high. Must be in range: [{}, {}]",
                       conf.ProtocolVersion, ProtocolVersionMin, ProtocolVersionMax));
  }
  // A keyring that was passed in gets the key added and made the one in use. Otherwise a new
  // keyring is built from this key alone.
  if (!conf.SecretKey.empty()) {
    if (conf.keyring) {
      if (auto st = conf.keyring->AddKey(conf.SecretKey); !st) return Fail(st.error());
      if (auto st = conf.keyring->UseKey(conf.SecretKey); !st) return Fail(st.error());
    } else {
      auto ring = NewKeyring({}, conf.SecretKey);
      if (!ring) return Fail(ring.error());
      conf.keyring = std::shared_ptr<Keyring>(std::move(*ring));
    }
  }
  if (!conf.LogOutput.empty() && conf.Logger) {
    return Fail(
        Error("Cannot specify both LogOutput and Logger. Please choose a single log configuration "
              "setting."));
  }
  if (!conf.Logger) {
    if (!conf.LogOutput.empty()) {
      auto l = NewFileLogger(conf.LogOutput);
      if (!l) return Fail(l.error());
      conf.Logger = std::move(*l);
    } else {
      conf.Logger = stderrLogger();
    }
  }
  const membership::Logger logger = conf.Logger;

  std::shared_ptr<Transport> transport = conf.transport;
  if (!transport) {
    // With port 0, chosen by the system, up to 10 attempts are made; a fixed port gets one. Every
    // failure is kept as the last error, but only "address already in use" failures are logged.
    const int tries = conf.BindPort > 0 ? 1 : 10;
    Error last;
    for (int i = 0; i < tries && !transport; ++i) {
      auto nt = NewNetTransport(NetTransportConfig{
          .BindAddrs = {conf.BindAddr}, .BindPort = conf.BindPort, .logger = logger});
      if (!nt) {
        last = nt.error();
        if (last.text().find("address already in use") != std::string::npos) {
          logger(fmt::format("[DEBUG] membership: Got bind error: {}", last.text()));
        }
        continue;
      }
      // The chosen port is written into BindPort and AdvertisePort before the config moves into
      // the instance. That way the Network's GossipPort and resolveAddr's default port see it.
      if (conf.BindPort == 0) {
        conf.BindPort = (*nt)->GetAutoBindPort();
        conf.AdvertisePort = conf.BindPort;
        logger(fmt::format("[DEBUG] membership: Using dynamic bind port {}", conf.BindPort));
      }
      transport = std::shared_ptr<Transport>(std::move(*nt));
    }
    if (!transport) {
      return Fail(Errorf("Could not set up network transport: failed to obtain an address: {}",
                         last.text()));
    }
  }

  std::unique_ptr<Membership> m(new Membership(std::move(conf)));
  m->logger_ = logger;
  m->transport_ = std::move(transport);
  // The instance is handed to the Network as its Handlers, so received messages call back into
  // this object.
  m->network_ = std::make_unique<Network>(
      NetworkConfig{.TCPTimeout = m->config_.TCPTimeout,
                    .UDPBufferSize = m->config_.UDPBufferSize,
                    .HandoffQueueDepth = m->config_.HandoffQueueDepth,
                    .EnableCompression = m->config_.EnableCompression,
                    .GossipVerifyIncoming = m->config_.GossipVerifyIncoming,
                    .GossipVerifyOutgoing = m->config_.GossipVerifyOutgoing,
                    .ProtocolVersion = m->config_.ProtocolVersion,
                    .GossipPort = static_cast<std::uint16_t>(m->config_.BindPort),
                    .keyring = m->config_.keyring,
                    .logger = logger},
      *m->transport_, static_cast<Handlers&>(*m));
  m->network_->Start();
  if (auto st = m->setAlive(); !st) {
    (void)m->Shutdown();
    return Fail(st.error());
  }
  m->schedule();
  return m;
}

// Shutdown does nothing if it already ran. Closing the gate then waits for every task and timer
// callback that entered it. Pending ack timers are stopped last.
Membership::~Membership() {
  (void)Shutdown();
  gate_->Close();
  std::lock_guard lock(ack_mu_);
  for (auto& [seq, h] : ack_handlers_) h.timer.Stop();
}

void Membership::log(std::string_view line) const {
  if (logger_) logger_(line);
}

std::string Membership::advertiseAddrText() {
  std::shared_lock lock(node_mu_);
  auto it = node_map_.find(config_.Name);
  return it == node_map_.end() ? std::string() : it->second->node.Address();
}

// The advertise address comes from the transport. A warning is logged when it lies outside the
// special-purpose ranges and no key is loaded. Delegate metadata longer than MetaMaxSize fails the
// call, and this member is then announced with a fresh incarnation.
Status Membership::setAlive() {
  auto adv = transport_->FinalAdvertiseAddr(config_.AdvertiseAddr, config_.AdvertisePort);
  if (!adv) return Fail(Errorf("Failed to get final advertise address: {}", adv.error().text()));
  const bool encrypted = config_.keyring && !config_.keyring->empty();
  if (!isSpecialPurpose(adv->ip) && !encrypted) {
    log("[WARN] membership: Binding to public address without encryption!");
  }
  std::string meta;
  if (config_.Delegate) {
    meta = config_.Delegate->NodeMeta(MetaMaxSize);
    if (meta.size() > MetaMaxSize) return Fail(ErrMetaTooLong);
  }
  Alive a{.Incarnation = nextIncarnation(),
          .Node = config_.Name,
          .Addr = adv->ip,
          .Port = adv->port,
          .Meta = meta.empty() ? OptBytes() : OptBytes(meta),
          .Vsn = BuildVsnArray(config_.ProtocolVersion, config_.DelegateProtocolMin,
                               config_.DelegateProtocolMax, config_.DelegateProtocolVersion)};
  aliveNode(a, nullptr, true);
  return {};
}

// ---- periodic tasks ----

void Membership::runPeriodic(std::stop_token stop, nanoseconds period,
                             const std::function<nanoseconds()>& next_period,
                             const std::function<void()>& fn) {
  // The mutex and condition variable exist so that the wait can end when stop is requested. The
  // predicate is always false, so wait_until returns false on timeout and true only on a stop
  // request. sleep_until returns true when the loop should run again.
  std::mutex mu;
  std::condition_variable_any cv;
  auto sleep_until = [&](TimePoint t) {
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
  };
  // The first run comes at a random offset within one period; a 1s period gives a first delay in
  // [0, 1s). period must be positive, which schedule ensures.
  const auto first = nanoseconds(
      static_cast<std::int64_t>(random63() % static_cast<std::uint64_t>(period.count())));
  TimePoint next = Clock::now() + first;
  while (sleep_until(next)) {
    if (hasShutdown()) return;
    fn();
    // For push/pull, next_period recomputes the interval each round from estNumNodes, so the
    // interval grows and shrinks with the cluster.
    const nanoseconds p = next_period ? next_period() : period;
    next += p;
    // Ticks missed while `fn` ran are dropped, like a ticker does.
    if (const TimePoint now = Clock::now(); next < now) next = now + p;
  }
}

// Does nothing while tickers exist. Each task runs on its own jthread. A zero or negative interval
// leaves a task out, and gossip also needs GossipNodes > 0.
void Membership::schedule() {
  std::lock_guard lock(ticker_mu_);
  if (!tickers_.empty()) return;
  if (config_.ProbeInterval > nanoseconds::zero()) {
    tickers_.emplace_back([this](std::stop_token st) noexcept {
      runPeriodic(st, config_.ProbeInterval, nullptr, [this] { probe(); });
    });
  }
  if (config_.PushPullInterval > nanoseconds::zero()) {
    tickers_.emplace_back([this](std::stop_token st) noexcept {
      runPeriodic(
          st, config_.PushPullInterval,
          [this] { return pushPullScale(config_.PushPullInterval, estNumNodes()); },
          [this] { pushPull(); });
    });
  }
  if (config_.GossipInterval > nanoseconds::zero() && config_.GossipNodes > 0) {
    tickers_.emplace_back([this](std::stop_token st) noexcept {
      runPeriodic(st, config_.GossipInterval, nullptr, [this] { gossip(); });
    });
  }
}

// The threads are moved out under ticker_mu_ and joined when `stopping` is destroyed, after the
// lock is released.
void Membership::deschedule() {
  std::vector<std::jthread> stopping;
  {
    std::lock_guard lock(ticker_mu_);
    stopping.swap(tickers_);
  }
  for (auto& t : stopping) t.request_stop();
  // Joined here, outside ticker_mu_.
}

// Once the gate is closed, new tasks are dropped. The task holds its own copy of gate_ so it can
// always Leave, and that lets the destructor's Close wait for it.
void Membership::goTask(std::function<void()> fn) {
  if (!gate_->Enter()) return;
  executor_.Go([gate = gate_, fn = std::move(fn)]() noexcept {
    {
      BlockingSection blocking;
      fn();
    }
    gate->Leave();
  });
}

// The callback must enter the gate, so it cannot run after the destructor has closed it. After
// shutdown it enters but skips fn.
Timer Membership::afterFunc(nanoseconds d, std::function<void()> fn) {
  return timers_.AfterFunc(d, [this, gate = gate_, fn = std::move(fn)]() noexcept {
    if (!gate->Enter()) return;
    if (!hasShutdown()) fn();
    gate->Leave();
  });
}

// ---- queries ----

std::vector<Node> Membership::Members() {
  // Members that are dead or have left are not listed.
  std::shared_lock lock(node_mu_);
  std::vector<Node> out;
  for (const auto& s : nodes_) {
    if (!s->DeadOrLeft()) out.push_back(s->node);
  }
  return out;
}

int Membership::NumMembers() {
  std::shared_lock lock(node_mu_);
  return static_cast<int>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const auto& s) { return !s->DeadOrLeft(); }));
}

Node Membership::LocalNode() {
  std::shared_lock lock(node_mu_);
  auto it = node_map_.find(config_.Name);
  return it == node_map_.end() ? Node{} : it->second->node;
}

// Returns a copy, so the caller can read it without holding node_mu_.
std::optional<NodeState> Membership::nodeStateForTesting(const std::string& name) {
  std::shared_lock lock(node_mu_);
  auto it = node_map_.find(name);
  if (it == node_map_.end()) return std::nullopt;
  return *it->second;
}

Status Membership::SetLocalMeta(std::string meta) {
  if (meta.size() > MetaMaxSize) return Fail(ErrMetaTooLong);
  // The address, port and version array are taken from the current local record, so only the
  // metadata and the incarnation change.
  if (hasShutdown()) return Fail(ErrShutDown);
  const Node me = LocalNode();
  // A new incarnation, so that peers that already know this member without
  // the metadata take the new record over.
  Alive a{.Incarnation = nextIncarnation(),
          .Node = config_.Name,
          .Addr = me.Addr,
          .Port = me.Port,
          .Meta = meta.empty() ? OptBytes() : OptBytes(meta),
          .Vsn = me.Vsn()};
  aliveNode(a, nullptr, true);
  return {};
}

// Unlike SetLocalMeta, the delegate is asked for fresh metadata, and the call waits until the new
// alive message has been broadcast or the timeout expires.
Status Membership::UpdateNode(nanoseconds timeout) {
  if (hasShutdown()) return Fail(ErrShutDown);
  const Node me = LocalNode();
  std::string meta = me.Meta;  // kept when there is no delegate to ask
  if (config_.Delegate) {
    meta = config_.Delegate->NodeMeta(MetaMaxSize);
    if (meta.size() > MetaMaxSize) return Fail(ErrMetaTooLong);
  }
  NotifyCh notify = MakeNotify();
  Alive a{.Incarnation = nextIncarnation(),
          .Node = config_.Name,
          .Addr = me.Addr,
          .Port = me.Port,
          .Meta = meta.empty() ? OptBytes() : OptBytes(meta),
          .Vsn = me.Vsn()};
  aliveNode(a, notify, true);
  return awaitBroadcast(*notify, timeout, ErrUpdateTimeout);
}

// The call waits only when some other member is neither dead nor left. If nobody is there to hear,
// it returns at once. A timeout of zero or less waits with no deadline.
Status Membership::awaitBroadcast(Chan<bool>& sent, nanoseconds timeout, const Error& late) {
  bool any_alive = false;
  {
    std::shared_lock lock(node_mu_);
    for (const auto& s : nodes_) {
      if (!s->DeadOrLeft() && s->node.Name != config_.Name) any_alive = true;
    }
  }
  if (any_alive) {
    const TimePoint deadline =
        timeout > nanoseconds::zero() ? Clock::now() + timeout : TimePoint::max();
    if (!waitOn(sent, deadline)) return Fail(late);
  }
  return {};
}

// ---- join, leave, shutdown ----

Result<int> Membership::Join(const std::vector<std::string>& existing) {
  // Every address text may resolve to several IPs, and each one gets a push/pull with join set.
  // The call succeeds if any attempt worked. Errors are returned only when none worked and at
  // least one failed, so an empty list gives 0 with no error.
  if (hasShutdown()) return Fail(ErrShutDown);
  int num_success = 0;
  std::vector<std::string> errs;
  for (const auto& text : existing) {
    auto addrs = resolveAddr(text);
    if (!addrs) {
      const std::string err = fmt::format("Failed to resolve {}: {}", text, addrs.error().text());
      errs.push_back(err);
      log(fmt::format("[WARN] membership: {}", err));
      continue;
    }
    for (const auto& [ip, port] : *addrs) {
      if (hasShutdown()) return Fail(ErrShutDown);
      const std::string ip_text = IPString(ip);
      if (auto st = pushPullNode(JoinHostPort(ip_text, port), true); !st) {
        const std::string err = fmt::format("Failed to join {}: {}", ip_text, st.error().text());
        errs.push_back(err);
        log(fmt::format("[DEBUG] membership: {}", err));
      } else {
        ++num_success;
      }
    }
  }
  if (num_success == 0 && !errs.empty()) {
    std::string text = fmt::format("{} error(s) occurred:", errs.size());
    for (const auto& e : errs) text += "\n\t* " + e;
    return Fail(Error(text));
  }
  return num_success;
}

Status Membership::Leave(nanoseconds timeout) {
  // The flag is set under leave_mu_, so only the first of several concurrent calls declares this
  // member dead and waits.
  std::lock_guard lock(leave_mu_);
  if (hasShutdown()) return Fail(ErrLeaveAfterShutdown);
  if (hasLeft()) return {};
  leave_.store(true);

  std::optional<NodeState> me = nodeStateForTesting(config_.Name);
  if (!me) {
    log("[WARN] membership: Leave but we're not in the node map.");
    return {};
  }
  // Death is declared with the current incarnation, and the call then waits for leave_broadcast_
  // under the same rules as UpdateNode.
  deadNode(Dead{.Incarnation = me->Incarnation, .Node = config_.Name, .From = ""});
  return awaitBroadcast(*leave_broadcast_, timeout, ErrLeaveTimeout);
}

// Runs only once. The transport is shut down first. Tracked connections are then aborted, so that
// blocked stream reads and writes return. Then the network side stops, and the periodic threads
// are stopped and joined.
Status Membership::Shutdown() {
  std::lock_guard lock(shutdown_mu_);
  if (hasShutdown()) return {};
  shutdown_.store(true);
  if (auto st = transport_->Shutdown(); !st) {
    log(fmt::format("[ERR] Failed to shutdown transport: {}", st.error().text()));
  }
  {
    std::lock_guard conns(conns_mu_);
    for (Conn* c : conns_) c->Abort();
  }
  network_->Stop();
  deschedule();
  return {};
}

void Membership::notifyMsg(std::string_view body) {
  if (config_.Delegate) config_.Delegate->NotifyMsg(body);
}

// ---- address resolution ----

Result<std::vector<std::pair<std::string, std::uint16_t>>> Membership::resolveAddr(
    const std::string& text) {
  // A missing port defaults to BindPort. An IP literal is returned as is. Names are first looked
  // up over TCP DNS, and getaddrinfo is used when that lookup fails or finds nothing. getaddrinfo
  // results keep only IPv4 and IPv6 addresses, each address once, all with the given port.
  const std::string with_port = ensurePort(text, config_.BindPort);
  auto hp = SplitHostPort(with_port);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  if (auto ip = ParseIP(host)) {
    return std::vector<std::pair<std::string, std::uint16_t>>{{*ip, port}};
  }
  auto tcp = tcpLookupIP(host, port);
  if (!tcp) {
    log(fmt::format("[DEBUG] membership: TCP-first lookup failed for '{}', falling back to UDP: {}",
                    with_port, tcp.error().text()));
  } else if (!tcp->empty()) {
    return *tcp;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip.assign(reinterpret_cast<const char*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip.assign(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
    } else {
      continue;
    }
    if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == ip; })) {
      out.emplace_back(ip, port);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

struct AresAnswer {
  int status = ARES_ETIMEOUT;
  std::string answer;
};

// The answer bytes are copied, so they outlive the callback. A callback that never runs leaves the
// status at ARES_ETIMEOUT.
void aresCallback(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* out = static_cast<AresAnswer*>(arg);
  out->status = status;
  if (abuf != nullptr && alen > 0) out->answer.assign(reinterpret_cast<char*>(abuf), alen);
}

// Skips a (possibly compressed) domain name at `pos`; false when malformed.
bool skipName(std::string_view msg, std::size_t& pos) {
  while (pos < msg.size()) {
    const auto len = static_cast<unsigned char>(msg[pos]);
    if (len == 0) {
      ++pos;
      return true;
    }
    // A compression pointer takes two bytes and always ends the name.
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= msg.size();
    }
    // A label adds its length byte plus its bytes, so "\3www\0" moves pos by 5.
    pos += 1 + len;
  }
  return false;
}

// Big-endian 16-bit read; the caller must make sure pos + 1 is in range.
std::uint16_t be16(std::string_view s, std::size_t pos) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[pos]) << 8) |
                                    static_cast<unsigned char>(s[pos + 1]));
}

}  // namespace

// A host without a dot gives an empty list, which makes resolveAddr fall back. The name is made
// fully qualified. The first nameserver line of DNSConfigPath is used, and an empty list comes
// back when there is none. The query goes over TCP (ARES_FLAG_USEVC), skips the search list and is
// tried once. Its timeout is TCPTimeout capped at 5000 ms.
Result<std::vector<std::pair<std::string, std::uint16_t>>> Membership::tcpLookupIP(
    const std::string& host, std::uint16_t port) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  if (host.find('.') == std::string::npos) return out;
  std::string name = host;
  if (name.back() != '.') name.push_back('.');

  std::ifstream conf(config_.DNSConfigPath);
  if (!conf) return Fail(Errorf("open {}: no such file or directory", config_.DNSConfigPath));
  std::string server;
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") {
      server = value;
      break;
    }
  }
  if (server.empty()) return out;
  // A server given without a port is asked on port 53.
  const std::string server_addr = hasPort(server) ? server : JoinHostPort(server, 53);

  static std::once_flag init_once;
  // Library initialisation happens once per process, whichever instance gets here first.
  std::call_once(init_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel channel = nullptr;
  ares_options opts{};
  opts.flags = ARES_FLAG_USEVC | ARES_FLAG_NOSEARCH;
  opts.timeout = static_cast<int>(std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.TCPTimeout).count(), 5000));
  opts.tries = 1;
  if (int rc =
          ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
      rc != ARES_SUCCESS) {
    return Fail(Error(ares_strerror(rc)));
  }
  // The channel is destroyed on every return path below.
  struct ChannelCloser {
    ares_channel c;
    ~ChannelCloser() { ares_destroy(c); }
  } closer{channel};
  if (int rc = ares_set_servers_ports_csv(channel, server_addr.c_str()); rc != ARES_SUCCESS) {
    return Fail(Error(ares_strerror(rc)));
  }
  AresAnswer answer;
  ares_query(channel, name.c_str(), 1 /* IN */, 255 /* ANY */, aresCallback, &answer);
  {
    BlockingSection blocking;
    // c-ares names the sockets to wait on. The loop polls them with c-ares' own timeout and lets
    // it handle the ready ones. It ends when c-ares reports no sockets, meaning the query has
    // completed or failed and the callback has run.
    while (true) {
      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
      const int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) fds.push_back(pollfd{socks[i], ev, 0});
      }
      if (fds.empty()) break;
      timeval tv{};
      timeval* tvp = ares_timeout(channel, nullptr, &tv);
      const int ms =
          tvp != nullptr ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
      ::poll(fds.data(), fds.size(), std::max(ms, 1));
      for (const auto& p : fds) {
        ares_process_fd(channel,
                        (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
      }
      // When no socket had events, c-ares is still called with no sockets, so it can handle its
      // timeouts and end the query.
      if (fds.empty() ||
          std::none_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
    }
  }
  if (answer.status != ARES_SUCCESS) return Fail(Error(ares_strerror(answer.status)));

  // Walk the answer section: A and AAAA give addresses, CNAMEs are noted.
  const std::string_view msg = answer.answer;
  // The DNS header is 12 bytes; the question count is at offset 4 and the answer count at offset
  // 6.
  if (msg.size() < 12) return out;
  const int qd = be16(msg, 4), an = be16(msg, 6);
  std::size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    // Each question is a name followed by 4 bytes of type and class.
    if (!skipName(msg, pos) || pos + 4 > msg.size()) return out;
    pos += 4;
  }
  for (int i = 0; i < an; ++i) {
    // Each answer is a name followed by 10 bytes: type, class, TTL and data length. Parsing stops
    // at the first malformed record, and the addresses found so far are kept.
    if (!skipName(msg, pos) || pos + 10 > msg.size()) break;
    const std::uint16_t type = be16(msg, pos);
    const std::uint16_t rdlen = be16(msg, pos + 8);
    pos += 10;
    if (pos + rdlen > msg.size()) break;
    if (type == 1 && rdlen == 4) {
      out.emplace_back(std::string(msg.substr(pos, 4)), port);
    } else if (type == 28 && rdlen == 16) {
      out.emplace_back(std::string(msg.substr(pos, 16)), port);
    } else if (type == 5) {
      log(fmt::format("[DEBUG] membership: Ignoring CNAME RR in TCP-first answer for '{}'", host));
    }
    pos += rdlen;
  }
  return out;
}

}  // namespace brontel::membership
