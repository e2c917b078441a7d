// brontel-bench: an MQTT 3.1.1 load generator for comparing brokers.
//
// One thread drives every connection through epoll. Publishers put a header
// (publisher index, sequence number, send time) into each payload, so the
// subscribers measure end-to-end latency, loss, duplicates and reordering.
// In closed-loop mode each publisher keeps at most --window messages that not
// every expected subscriber has received yet, so kernel buffers cannot fake
// throughput; with --rate the publishers send at a fixed offered rate.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loadgen/mqtt_wire.h"

namespace brontel::loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds; these values are only subtracted from each other, including the send
// times that publishers embed in payloads, which works because both sides run in this process.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Config {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string scenario = "fanin";
  int qos = 0;
  int publishers = 10;
  int subscribers = 1;
  int conns = 1000;
  int size = 64;
  double duration = 10;
  int window = 64;      // messages per publisher not yet delivered to every receiver
  int inflight = 20;    // QoS 1 publishers: PUBLISH packets not yet acknowledged
  int concurrent = 64;  // conn scenario: handshakes under way at once
  double rate = 0;      // total offered msg/s; 0 = closed loop
  int pid = 0;          // broker pid for CPU and memory
  double hold = 3;      // conn scenario: seconds to hold the idle connections
  std::string label = "broker";
  std::string tag;  // names the run in the result line; the scenario when empty
};

[[noreturn]] void Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--host H] [--port N] [--scenario fanin|fanout|pairs|conn] [--qos 0|1]\n"
               "          [--publishers P] [--subscribers N] [--conns C] [--size BYTES]\n"
               "          [--duration SECONDS] [--window W] [--rate MSG_PER_S] [--pid PID]\n"
               "          [--hold SECONDS] [--label NAME] [--tag NAME] [--inflight N]\n"
               "          [--concurrent N]\n"
               "QoS 1 publishers keep at most --inflight (default 20) PUBLISH packets\n"
               "unacknowledged, like common client libraries; every publisher also keeps at\n"
               "most --window (default 64) messages not yet delivered to every receiver.\n"
               "scenarios: fanin  P publishers on distinct topics, one wildcard subscriber\n"
               "           fanout one publisher, N subscribers\n"
               "           pairs  P publisher/subscriber pairs on their own topics\n"
               "           conn   C connections as fast as possible, then held idle\n",
               prog);
  std::exit(2);
}

// value() consumes the next argument. A missing value or an unknown flag ends the program through
// Usage with status 2, and std::stoi or std::stod throws on non-numeric text.
Config ParseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--host")
      c.host = value();
    else if (a == "--port")
      c.port = std::stoi(value());
    else if (a == "--scenario")
      c.scenario = value();
    else if (a == "--qos")
      c.qos = std::stoi(value());
    else if (a == "--publishers")
      c.publishers = std::stoi(value());
    else if (a == "--subscribers")
      c.subscribers = std::stoi(value());
    else if (a == "--conns")
      c.conns = std::stoi(value());
    else if (a == "--size")
      c.size = std::stoi(value());
    else if (a == "--duration")
      c.duration = std::stod(value());
    else if (a == "--window")
      c.window = std::stoi(value());
    else if (a == "--rate")
      c.rate = std::stod(value());
    else if (a == "--pid")
      c.pid = std::stoi(value());
    else if (a == "--hold")
      c.hold = std::stod(value());
    else if (a == "--label")
      c.label = value();
    else if (a == "--tag")
      c.tag = value();
    else if (a == "--inflight")
      c.inflight = std::stoi(value());
    else if (a == "--concurrent")
      c.concurrent = std::stoi(value());
    else
      Usage(argv[0]);
  }
  // The scenario overrides the counts given on the command line: pairs gets one subscriber per
  // publisher, fanout gets one publisher, and fanin gets one subscriber.
  if (c.scenario == "pairs") c.subscribers = c.publishers;
  if (c.scenario == "fanout") c.publishers = 1;
  if (c.scenario == "fanin") c.subscribers = 1;
  if (c.qos < 0 || c.qos > 1 || c.window < 1 || c.publishers < 1 || c.subscribers < 1 ||
      c.inflight < 1 || c.concurrent < 1)
    Usage(argv[0]);
  // Publish writes a 20-byte header (4-byte index, 8-byte sequence, 8-byte send time) into the
  // payload, so smaller sizes are raised to 20.
  c.size = std::max(c.size, 20);
  if (c.tag.empty()) c.tag = c.scenario;
  return c;
}

// Broker process figures from /proc.
struct ProcSample {
  double cpu_seconds = 0;
  long rss_kb = 0;
};

ProcSample SampleProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() > 13) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      // f[0] is the stat field after the command name, so f[11] and f[12] are fields 14 and 15,
      // given in clock ticks.
      s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    // rfind with position 0 tests only for the prefix; atol skips the blanks and stops at the "
    // kB" suffix.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// Latency histogram with one-microsecond buckets up to one second.
class Histogram {
 public:
  // Index 1,000,000 collects every sample of one second or more, so percentiles are capped there
  // while max_us_ keeps the exact maximum.
  Histogram() : buckets_(1'000'001, 0) {}
  void Add(std::int64_t ns) {
    const std::int64_t us = std::max<std::int64_t>(0, ns / 1000);
    ++buckets_[std::min<std::int64_t>(us, 1'000'000)];
    ++count_;
    max_us_ = std::max(max_us_, us);
  }
  std::int64_t Percentile(double p) const {
    if (count_ == 0) return 0;
    // This is the 1-based rank of the wanted sample. For example, with 100 samples p99 gives 0.99
    // * 99 = 98.01, truncated to 98, plus 1, which is rank 99; p50 gives rank 50.
    const auto want = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(count_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= want) return static_cast<std::int64_t>(i);
    }
    return max_us_;
  }
  std::int64_t max_us() const { return max_us_; }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::int64_t max_us_ = 0;
};

enum class Role { kPublisher, kSubscriber, kIdle };

// in holds received bytes not yet parsed into whole packets. out holds queued bytes, of which the
// first out_off have already been sent.
struct Conn {
  std::uint32_t id = 0;  // index in the connection table
  int fd = -1;
  Role role = Role::kIdle;
  // For publishers this indexes pubs_; for subscribers it picks the row of tracks_.
  int index = 0;
  std::string in;
  std::string out;
  std::size_t out_off = 0;
  // Edge-triggered writability: set on EPOLLOUT and cleared when send returns EAGAIN. Flush sends
  // only while it is true.
  bool writable = false;
  bool connected = false;  // CONNACK seen
  bool subscribed = false;
  bool dead = false;
  std::uint16_t next_id = 1;
  std::int64_t opened_ns = 0;  // when connect() was called
};

// What one subscriber saw from one publisher.
struct Track {
  std::vector<std::uint64_t> seen;  // bit per sequence number
  std::uint64_t distinct = 0;
  // Starts at -1, so the first sequence number seen, 0, is never counted as reordered.
  std::int64_t max_seq = -1;
};

// Per publisher: the closed-loop window of deliveries still missing.
struct PubState {
  std::string topic;
  std::uint64_t published = 0;
  std::uint64_t completed = 0;             // every message below this is done
  std::vector<std::uint32_t> ring_count;   // receipts of seq % window
  std::vector<std::int64_t> ring_sent_ns;  // send time of seq % window
  // PUBACKs received, compared with published to enforce the --inflight cap.
  std::uint64_t acked = 0;
  std::uint64_t expired = 0;  // given up on after the loss time-out
};

class Bench {
 public:
  explicit Bench(Config cfg) : cfg_(std::move(cfg)) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) Die("epoll_create1");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
    if (inet_pton(AF_INET, cfg_.host.c_str(), &sa.sin_addr) != 1) Die("bad --host (IPv4 only)");
    addr_ = sa;
  }

  int Run() {
    // Raises the soft open-file limit to the hard limit so the conn scenario can hold many
    // sockets.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (cfg_.scenario == "conn") return RunConn();
    if (cfg_.scenario != "fanin" && cfg_.scenario != "fanout" && cfg_.scenario != "pairs") {
      Die("unknown scenario");
    }
    return RunMessages();
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "brontel-bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }

  int Open(Role role, int index) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The socket is non-blocking, so EINPROGRESS is the normal result; completion is reported
    // later as EPOLLOUT.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) < 0 &&
        errno != EINPROGRESS) {
      Die("connect");
    }
    // The id is both the index into conns_ and the epoll user data, so events map straight back to
    // their Conn. conns_ only grows, so ids stay valid, and unique_ptr keeps each Conn at a fixed
    // address.
    const int id = static_cast<int>(conns_.size());
    auto c = std::make_unique<Conn>();
    c->id = static_cast<std::uint32_t>(id);
    c->fd = fd;
    c->role = role;
    c->index = index;
    c->opened_ns = NowNs();
    conns_.push_back(std::move(c));
    epoll_event ev{};
    // With EPOLLET, Read must drain until EAGAIN and Flush must send until EAGAIN, because an
    // event is reported again only after new readiness.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(id);
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) Die("epoll_ctl");
    const std::string client_id =
        fmt::format("bb-{}-{}-{}-{}", static_cast<int>(role), index, getpid(), id);
    // The CONNECT waits in out until the first Flush after EPOLLOUT marks the socket writable.
    AppendConnect(conns_[id]->out, client_id, 600);
    return id;
  }

  void Flush(Conn& c) {
    while (c.writable && c.out_off < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.writable = false;
      } else {
        MarkDead(c, n < 0 ? std::strerror(errno) : "send wrote nothing");
        return;
      }
    }
    // The buffer is reset only after everything has been sent. After a partial send, out_off is
    // kept and later packets are appended behind the unsent bytes.
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
    }
  }

  // Ends a connection and says why on standard error (the first few).
  void MarkDead(Conn& c, const char* why) {
    if (c.dead) return;
    // Only the first five losses are printed, but dead_ counts all of them.
    if (dead_ < 5) {
      static constexpr const char* kRoles[] = {"publisher", "subscriber", "idle"};
      std::fprintf(stderr, "brontel-bench: %s connection %d lost: %s\n",
                   kRoles[static_cast<int>(c.role)], c.index, why);
    }
    c.dead = true;
    ++dead_;
    // The connection leaves epoll, but its fd stays open until the run's final loop closes every
    // connection.
    epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  // Waits up to `timeout_ms` and handles what arrived; flushes pending output.
  void Poll(int timeout_ms) {
    epoll_event events[512];
    const int n = epoll_wait(epfd_, events, 512, timeout_ms);
    for (int i = 0; i < n; ++i) {
      Conn& c = *conns_[events[i].data.u32];
      if (c.dead) continue;
      if (events[i].events & EPOLLOUT) c.writable = true;
      // Hang-up and error events also go to Read, where recv reports the close or the error and
      // marks the connection dead.
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
      if (!c.dead) Flush(c);
    }
    // Connections with output queued outside event handling (publishes, PUBACKs, new CONNECTs) are
    // flushed here, because an edge-triggered EPOLLOUT does not fire again while the socket stays
    // writable.
    for (auto id : dirty_) {
      Conn& c = *conns_[id];
      if (!c.dead) Flush(c);
    }
    dirty_.clear();
  }

  void Read(Conn& c) {
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      MarkDead(c, n == 0 ? "closed by the broker" : std::strerror(errno));
      break;
    }
    std::size_t off = 0;
    // Parses every complete packet in the buffer, leaves any partial packet for the next read, and
    // erases the consumed prefix once at the end.
    while (auto f = NextFrame(std::string_view(c.in).substr(off))) {
      // NextFrame reports a malformed remaining length as a frame with total 0.
      if (f->total == 0) {
        MarkDead(c, "malformed packet");
        return;
      }
      Handle(c, *f);
      off += f->total;
    }
    c.in.erase(0, off);
  }

  void Handle(Conn& c, const Frame& f) {
    // The packet type is the high nibble of the first byte; types other than these four are
    // ignored.
    switch (f.first_byte >> 4) {
      case 2:  // CONNACK
        // body[1] is the CONNACK return code, and 0 means the login was accepted.
        if (f.body.size() == 2 && f.body[1] == 0) {
          c.connected = true;
          ++connacks_;
          // Only idle connections (the conn scenario) record handshake latency; message scenarios
          // use hist_ for delivery latency.
          if (c.role == Role::kIdle) hist_.Add(NowNs() - c.opened_ns);
        } else {
          MarkDead(c, "CONNACK refused the login");
        }
        break;
      case 9:  // SUBACK
        c.subscribed = true;
        ++subacks_;
        break;
      case 4:  // PUBACK
        if (c.role == Role::kPublisher) ++pubs_[c.index].acked;
        break;
      case 3:
        OnPublish(c, f);
        break;
      default:
        break;
    }
  }

  void OnPublish(Conn& c, const Frame& f) {
    const int qos = (f.first_byte >> 1) & 3;
    if (f.body.size() < 2) return;
    const std::size_t tlen = GetU16(f.body, 0);
    // The variable header is a 2-byte topic length and the topic; a packet id follows only when
    // QoS is above 0.
    std::size_t at = 2 + tlen;
    if (qos > 0) {
      if (f.body.size() < at + 2) return;
      // Queues a PUBACK (type 4 in the high nibble) with the received id, and marks the connection
      // dirty so the next Poll sends it.
      AppendAck(c.out, 0x40, GetU16(f.body, at));
      dirty_.push_back(c.id);
      at += 2;
    }
    // Reads back the 20-byte header Publish wrote in host byte order, which matches because both
    // sides run in this process.
    if (f.body.size() < at + 20) return;
    std::uint32_t pub;
    std::uint64_t seq;
    std::int64_t sent;
    std::memcpy(&pub, f.body.data() + at, 4);
    std::memcpy(&seq, f.body.data() + at + 4, 8);
    std::memcpy(&sent, f.body.data() + at + 12, 8);
    if (pub >= pubs_.size()) return;
    const std::int64_t now = NowNs();
    // Counts every copy, duplicates and copies outside the measuring window included; only
    // delivered_in_window_ enters the result.
    ++delivered_;
    if (measuring_) {
      ++delivered_in_window_;
      hist_.Add(now - sent);
    }
    // tracks_ has one row per subscriber and one column per publisher.
    Track& t = tracks_[static_cast<std::size_t>(c.index) * pubs_.size() + pub];
    const std::size_t word = seq / 64;
    // Grows by an extra half of the current size. For example, with 4 words and seq 300 (word 4),
    // the vector becomes 4 + 1 + 2 = 7 words.
    if (t.seen.size() <= word) t.seen.resize(word + 1 + t.seen.size() / 2, 0);
    const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
    if (t.seen[word] & bit) {
      ++dups_;
      return;
    }
    t.seen[word] |= bit;
    ++t.distinct;
    if (static_cast<std::int64_t>(seq) < t.max_seq) ++reorders_;
    t.max_seq = std::max(t.max_seq, static_cast<std::int64_t>(seq));
    PubState& p = pubs_[pub];
    // Only messages still outstanding credit their slot. A late copy of a message that already
    // completed or expired would otherwise add a receipt to the newer message now using the same
    // slot.
    if (seq >= p.completed && seq < p.published) {
      ++p.ring_count[seq % ring_];
      Advance(p, now);
    }
  }

  // Moves the completion point past every message all receivers have, and
  // past messages older than the loss time-out.
  void Advance(PubState& p, std::int64_t now) {
    while (p.completed < p.published) {
      const std::size_t slot = p.completed % ring_;
      // A message is complete once receivers_ copies arrived; in fanout with 3 subscribers, the
      // slot must reach 3.
      if (p.ring_count[slot] >= receivers_) {
      } else if (now - p.ring_sent_ns[slot] > kLossTimeoutNs) {
        // After kLossTimeoutNs the message is given up on, so a lost delivery cannot stall a
        // closed-loop publisher forever.
        ++p.expired;
      } else {
        break;
      }
      // Clears the slot for reuse by sequence number seq + ring_.
      p.ring_count[slot] = 0;
      ++p.completed;
    }
  }

  // Only appends the PUBLISH to the connection's out buffer; the caller adds the connection to
  // dirty_ so Poll sends it.
  void Publish(int index, std::int64_t now) {
    PubState& p = pubs_[index];
    Conn& c = *conns_[pub_conn_[index]];
    const std::uint64_t seq = p.published++;
    const std::size_t slot = seq % ring_;
    p.ring_count[slot] = 0;
    p.ring_sent_ns[slot] = now;
    const auto pub = static_cast<std::uint32_t>(index);
    // payload_ is shared by every publisher; only its first 20 bytes are rewritten for each
    // message, and the rest stays 'x'.
    std::memcpy(payload_.data(), &pub, 4);
    std::memcpy(payload_.data() + 4, &seq, 8);
    std::memcpy(payload_.data() + 12, &now, 8);
    std::uint16_t id = 0;
    if (cfg_.qos > 0) {
      id = c.next_id++;
      // Packet ids wrap from 65535 to 1, skipping 0.
      if (c.next_id == 0) c.next_id = 1;
    }
    AppendPublish(c.out, p.topic, static_cast<std::uint8_t>(cfg_.qos), id, payload_);
  }

  // Waits until `done` holds or `seconds` pass; false on time-out.
  template <typename Pred>
  bool WaitFor(Pred done, double seconds) {
    // Keeps handling events in 10 ms polls until the predicate holds or the deadline passes.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      Poll(10);
    }
    return true;
  }

  int RunMessages() {
    const bool fanin = cfg_.scenario == "fanin";
    const bool fanout = cfg_.scenario == "fanout";
    // Only fanout delivers each message to more than one subscriber; in fanin and pairs every
    // message has exactly one receiver.
    receivers_ = fanout ? static_cast<std::uint32_t>(cfg_.subscribers) : 1;
    // With --rate, the ring has at least 1 << 20 = 1048576 slots, so the number of outstanding
    // messages is limited by the ring rather than by --window.
    ring_ = static_cast<std::size_t>(cfg_.rate > 0 ? std::max(cfg_.window, 1 << 20) : cfg_.window);
    const std::string tag = fmt::format("bb{}", getpid());
    pubs_.resize(static_cast<std::size_t>(cfg_.publishers));
    tracks_.resize(static_cast<std::size_t>(cfg_.subscribers) * pubs_.size());
    payload_.assign(static_cast<std::size_t>(cfg_.size), 'x');
    for (int s = 0; s < cfg_.subscribers; ++s) {
      const int id = Open(Role::kSubscriber, s);
      std::string filter = fanin    ? tag + "/in/+"
                           : fanout ? tag + "/out"
                                    : fmt::format("{}/pair/{}", tag, s);
      AppendSubscribe(conns_[id]->out, 1, filter, static_cast<std::uint8_t>(cfg_.qos));
    }
    // Subscribers connect and subscribe before any publisher exists, so no published message
    // arrives before a subscription. Any lost connection aborts the run.
    if (!WaitFor([&] { return subacks_ == cfg_.subscribers || dead_ > 0; }, 20) || dead_ > 0) {
      std::fprintf(stderr, "brontel-bench: subscribers could not connect and subscribe\n");
      return 1;
    }
    // The rings first: filling them takes long with a large --rate ring, and
    // a connection opened before would wait for its CONNECT to be sent
    // until the broker gave up on it.
    for (int p = 0; p < cfg_.publishers; ++p) {
      pubs_[p].topic = fanin    ? fmt::format("{}/in/{}", tag, p)
                       : fanout ? tag + "/out"
                                : fmt::format("{}/pair/{}", tag, p);
      pubs_[p].ring_count.assign(ring_, 0);
      pubs_[p].ring_sent_ns.assign(ring_, 0);
    }
    for (int p = 0; p < cfg_.publishers; ++p) {
      pub_conn_.push_back(Open(Role::kPublisher, p));
    }
    // Every subscriber and every publisher must have received its CONNACK.
    if (!WaitFor([&] { return connacks_ == cfg_.subscribers + cfg_.publishers || dead_ > 0; },
                 20) ||
        dead_ > 0) {
      std::fprintf(stderr, "brontel-bench: publishers could not connect\n");
      return 1;
    }

    const ProcSample before = SampleProc(cfg_.pid);
    const std::int64_t start = NowNs();
    const auto run_ns = static_cast<std::int64_t>(cfg_.duration * 1e9);
    const double per_pub_rate = cfg_.rate / cfg_.publishers;
    measuring_ = true;
    std::int64_t now = start;
    while (now - start < run_ns && dead_ == 0) {
      for (int p = 0; p < cfg_.publishers; ++p) {
        PubState& ps = pubs_[p];
        Advance(ps, now);
        std::uint64_t allowed;
        if (cfg_.rate > 0) {
          // due is how many messages this publisher should have sent by now, plus one so the first
          // goes out at time 0. For example, --rate 1000 over 10 publishers is 100/s each, and at
          // 0.25 s due is 26.
          const auto due =
              static_cast<std::uint64_t>(static_cast<double>(now - start) / 1e9 * per_pub_rate) + 1;
          allowed = due > ps.published ? due - ps.published : 0;
          // Never exceeds the free ring slots, so seq % ring_ never lands on a slot that is still
          // outstanding.
          allowed = std::min<std::uint64_t>(allowed, ring_ - (ps.published - ps.completed));
        } else {
          // published - completed never exceeds window, so this subtraction cannot wrap.
          allowed = static_cast<std::uint64_t>(cfg_.window) - (ps.published - ps.completed);
        }
        if (cfg_.qos > 0) {
          const std::uint64_t unacked = ps.published - ps.acked;
          const auto cap = static_cast<std::uint64_t>(cfg_.inflight);
          // For QoS 1, for example, --inflight 20 with 15 unacknowledged allows at most 5 more.
          allowed = std::min<std::uint64_t>(allowed, unacked < cap ? cap - unacked : 0);
        }
        for (std::uint64_t k = 0; k < allowed; ++k) Publish(p, now);
        if (allowed > 0) dirty_.push_back(static_cast<std::uint32_t>(pub_conn_[p]));
      }
      // Rate mode polls without waiting to keep its schedule; closed-loop mode waits up to 1 ms
      // for deliveries.
      Poll(cfg_.rate > 0 ? 0 : 1);
      now = NowNs();
    }
    const std::int64_t end = NowNs();
    measuring_ = false;
    const ProcSample after = SampleProc(cfg_.pid);
    std::uint64_t published = 0;
    for (auto& p : pubs_) published += p.published;
    // Each published message should reach receivers_ subscribers.
    const std::uint64_t expected = published * receivers_;
    // Let what is in flight arrive, so loss counts only what never comes.
    WaitFor(
        [&] {
          std::uint64_t got = 0;
          for (auto& t : tracks_) got += t.distinct;
          return got >= expected;
        },
        5);
    std::uint64_t distinct = 0;
    for (auto& t : tracks_) distinct += t.distinct;
    const double secs = static_cast<double>(end - start) / 1e9;
    // Loss uses distinct deliveries, so duplicates cannot hide missing messages; the result is
    // clamped at 0.
    const std::uint64_t lost = expected > distinct ? expected - distinct : 0;
    // Percent of one core: for example, 2.5 CPU seconds over a 10 s run gives 25.
    const double cpu = (after.cpu_seconds - before.cpu_seconds) / secs * 100;
    const double cpu_us_per_msg = delivered_in_window_ > 0
                                      ? (after.cpu_seconds - before.cpu_seconds) * 1e6 /
                                            static_cast<double>(delivered_in_window_)
                                      : 0;
    // Prints one JSON object after "RESULT"; the percentiles cover only deliveries made while
    // measuring_ was set.
    std::printf(
        "RESULT {\"label\":\"%s\",\"tag\":\"%s\",\"scenario\":\"%s\",\"qos\":%d,\"publishers\":%d,"
        "\"subscribers\":%d,\"size\":%d,\"window\":%d,\"rate\":%.0f,\"seconds\":%.2f,"
        "\"published_per_s\":%.0f,\"delivered_per_s\":%.0f,\"p50_us\":%ld,\"p99_us\":%ld,"
        "\"max_us\":%ld,\"expected\":%lu,\"lost\":%lu,\"loss_pct\":%.4f,\"duplicates\":%lu,"
        "\"reordered\":%lu,\"dead_conns\":%d,\"broker_cpu_pct\":%.1f,"
        "\"broker_cpu_us_per_msg\":%.2f,\"inflight\":%d,\"broker_rss_kb\":%ld}\n",
        cfg_.label.c_str(), cfg_.tag.c_str(), cfg_.scenario.c_str(), cfg_.qos, cfg_.publishers,
        cfg_.subscribers, cfg_.size, cfg_.window, cfg_.rate, secs,
        static_cast<double>(published) / secs, static_cast<double>(delivered_in_window_) / secs,
        hist_.Percentile(50), hist_.Percentile(99), hist_.max_us(),
        static_cast<unsigned long>(expected), static_cast<unsigned long>(lost),
        expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0.0,
        static_cast<unsigned long>(dups_), static_cast<unsigned long>(reorders_), dead_, cpu,
        cpu_us_per_msg, cfg_.qos > 0 ? cfg_.inflight : 0, after.rss_kb);
    std::fflush(stdout);
    // The DISCONNECT is sent straight to the socket, outside the out buffer, and then every fd,
    // dead or alive, is closed.
    for (auto& c : conns_) {
      if (!c->dead) {
        std::string bye;
        AppendDisconnect(bye);
        ::send(c->fd, bye.data(), bye.size(), MSG_NOSIGNAL);
      }
      ::close(c->fd);
    }
    return dead_ == 0 ? 0 : 1;
  }

  // Opens --conns idle connections while keeping at most --concurrent handshakes pending, until
  // each has a CONNACK or has died, or 60 s pass.
  int RunConn() {
    const ProcSample base = SampleProc(cfg_.pid);
    const std::int64_t start = NowNs();
    int opened = 0;
    while (connacks_ + dead_ < cfg_.conns) {
      // Pending handshakes are opened - connacks_ - dead_. For example, with --concurrent 64, 100
      // opened and 40 accepted, 60 are pending, so 4 more are opened.
      while (opened < cfg_.conns && opened - connacks_ - dead_ < cfg_.concurrent) {
        const int id = Open(Role::kIdle, opened++);
        dirty_.push_back(static_cast<std::uint32_t>(id));
      }
      Poll(1);
      if (NowNs() - start > 60'000'000'000) break;
    }
    const std::int64_t end = NowNs();
    const ProcSample connected = SampleProc(cfg_.pid);
    const double secs = static_cast<double>(end - start) / 1e9;
    const double cpu_us_per_conn =
        connacks_ > 0 ? (connected.cpu_seconds - base.cpu_seconds) * 1e6 / connacks_ : 0;
    // Broker RSS is sampled again only after the connections have been held idle for --hold
    // seconds.
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg_.hold));
    const ProcSample held = SampleProc(cfg_.pid);
    // For example, RSS growing by 20000 kB over 10000 connections gives 2 kB per connection.
    const double per_conn_kb =
        connacks_ > 0 ? static_cast<double>(held.rss_kb - base.rss_kb) / connacks_ : 0;
    std::printf(
        "RESULT "
        "{\"label\":\"%s\",\"tag\":\"%s\",\"scenario\":\"conn\",\"conns\":%d,\"connected\":%d,"
        "\"failed\":%d,\"seconds\":%.3f,\"connects_per_s\":%.0f,\"broker_rss_base_kb\":%ld,"
        "\"broker_rss_held_kb\":%ld,\"rss_per_conn_kb\":%.3f,\"concurrent\":%d,"
        "\"connack_p50_us\":%ld,\"connack_p99_us\":%ld,\"broker_cpu_us_per_conn\":%.1f}\n",
        cfg_.label.c_str(), cfg_.tag.c_str(), cfg_.conns, connacks_, dead_, secs, connacks_ / secs,
        base.rss_kb, held.rss_kb, per_conn_kb, cfg_.concurrent, hist_.Percentile(50),
        hist_.Percentile(99), cpu_us_per_conn);
    std::fflush(stdout);
    for (auto& c : conns_) ::close(c->fd);
    return dead_ == 0 ? 0 : 1;
  }

  static constexpr std::int64_t kLossTimeoutNs = 2'000'000'000;

  Config cfg_;
  int epfd_ = -1;
  sockaddr_in addr_{};
  std::vector<std::unique_ptr<Conn>> conns_;
  // Connections whose output was queued outside event handling; Poll flushes them and then clears
  // the list.
  std::vector<std::uint32_t> dirty_;
  std::vector<PubState> pubs_;
  std::vector<int> pub_conn_;
  std::vector<Track> tracks_;
  std::string payload_;
  // Copies each message must reach before it counts as complete.
  std::uint32_t receivers_ = 1;
  // Slots per publisher ring; every sequence number uses slot seq % ring_.
  std::size_t ring_ = 1;
  int connacks_ = 0;
  int subacks_ = 0;
  int dead_ = 0;
  // Set only during the timed loop, so warm-up and drain deliveries do not enter the rate or the
  // histogram.
  bool measuring_ = false;
  std::uint64_t delivered_ = 0;
  std::uint64_t delivered_in_window_ = 0;
  std::uint64_t dups_ = 0;
  std::uint64_t reorders_ = 0;
  Histogram hist_;
};

}  // namespace
}  // namespace brontel::loadgen

int main(int argc, char** argv) {
  brontel::loadgen::Bench bench(brontel::loadgen::ParseArgs(argc, argv));
  return bench.Run();
}
