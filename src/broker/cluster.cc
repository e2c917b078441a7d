/*
 * Joins this broker to a gossip membership group and forwards published messages to the other
 * members as CoAP datagrams over UDP. InitMemberList creates the membership, advertises this
 * node's metadata as JSON and starts a thread that keeps rejoining members marked offline. Join,
 * update and leave events fill and empty a peer table holding one UDP connection per member.
 * Forward encodes a message once and sends it on a background task to each distinct peer endpoint,
 * while HandleSync checks the token and sender of an incoming datagram before publishing its
 * message. The shared lock mu_ guards the peer table, the address table and the local metadata;
 * Stop acts only once.
 */
#include "broker/cluster.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "base/log.h"
#include "korvo/object.h"
#include "membership/config.h"
#include "membership/transport.h"

namespace brontel::broker {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Receives the membership's events and hands them to the cluster, which
// outlives the membership instance.
class EventAdapter : public membership::EventDelegate {
 public:
  explicit EventAdapter(Cluster* c) : c_(c) {}
  void NotifyJoin(const membership::Node& node) override { c_->NotifyJoin(node); }
  void NotifyLeave(const membership::Node& node) override { c_->NotifyLeave(node); }
  void NotifyUpdate(const membership::Node& node) override { c_->NotifyUpdate(node); }

 private:
  Cluster* c_;
};

// Parses the text FormatMetaTime writes; any other shape gives nullopt. Fraction digits past the
// ninth are skipped and shorter fractions are scaled up, so ".5" is 500000000 ns. The offset is
// subtracted to reach UTC: "12:00:00+02:00" gives 10:00:00 UTC. The date must exist, so a 30th of
// February is refused.
std::optional<MetaTime> parseMetaTime(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  int n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) {
    return std::nullopt;
  }
  std::size_t pos = static_cast<std::size_t>(n);
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(Y),
                                        std::chrono::month(static_cast<unsigned>(M)),
                                        std::chrono::day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd);
  return MetaTime(std::chrono::duration_cast<MetaTime::duration>(
      days.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(m) +
      std::chrono::seconds(sec) - std::chrono::seconds(offset) + std::chrono::nanoseconds(nanos)));
}

// The membership binds its sockets on 0.0.0.0, which cannot reach an IPv6
// peer; left to itself it may advertise a private IPv6 address of the host
// that no member could then use. The advertised address is therefore picked
// among the host's IPv4 addresses (private first, then others, then
// loopback); empty when the host has none, leaving the choice to the library.
std::string advertiseIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::vector<membership::InterfaceAddr> addrs;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    addrs.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4),
                     (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  auto picked = membership::PickAdvertiseIP(addrs);
  return picked ? membership::IPString(picked->ip) : "";
}

std::uint16_t randomMessageID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(gen));
}

}  // namespace

// Writes local time with the host's offset, the shape parseMetaTime reads. The zero time gets a
// fixed text that DecodeMeta reads back as zero. The fraction is printed to nine digits and its
// trailing zeros removed, so 500 ms gives ".5". An offset of 19800 s gives "+05:30"; an offset of
// zero gives "Z".
std::string FormatMetaTime(MetaTime t) {
  if (t == MetaTime{}) return "0001-01-01T00:00:00Z";
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::array<char, 80> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf.data(), static_cast<std::size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf.data(), buf.size(), ".%09lld", static_cast<long long>(nanos));
    std::string f(buf.data());
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff holds seconds east of UTC for the converted instant, so daylight saving is
  // reflected.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a / 60) % 60);
    out += buf.data();
  }
  return out;
}

// ordered_json keeps the keys in the order written here; invalid UTF-8 in a field is replaced
// rather than making dump throw.
std::string EncodeMeta(const Meta& m) {
  ordered_json j;
  j["addr"] = m.Addr;
  j["name"] = m.Name;
  j["port"] = m.Port;
  j["public_addr"] = m.PublicAddr;
  j["version"] = m.Version;
  j["uptime"] = FormatMetaTime(m.Uptime);
  j["datetime"] = FormatMetaTime(m.Datetime);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Meta> DecodeMeta(std::string_view text) {
  // Parsing without exceptions yields a discarded value on bad text, which is_object then rejects.
  const json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return Fail(Error("meta: not a JSON object"));
  Meta m;
  // A missing or null key leaves the default; only a present value of the wrong type fails.
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto when = [&](const char* key, MetaTime& out) -> bool {
    std::string s;
    if (!str(key, s)) return false;
    if (s.empty() || s == FormatMetaTime({})) return true;  // the zero time
    auto t = parseMetaTime(s);
    if (!t) return false;
    out = *t;
    return true;
  };
  if (!str("addr", m.Addr) || !str("name", m.Name) || !str("public_addr", m.PublicAddr) ||
      !str("version", m.Version) || !when("uptime", m.Uptime) || !when("datetime", m.Datetime)) {
    return Fail(Error("meta: a value has the wrong type"));
  }
  // The port must be an integer from 0 to 65535: 70000 fails as out of range and "80" as the wrong
  // type.
  if (auto it = in.find("port"); it != in.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("meta: a value has the wrong type"));
    const auto p = it->get<std::int64_t>();
    if (p < 0 || p > 65535) return Fail(Error("meta: port out of range"));
    m.Port = static_cast<int>(p);
  }
  return m;
}

// The encoded message is checked against kMaxSyncDatagram alone and again after the CoAP header,
// token and options are added, since those bytes can push a fitting payload over the limit.
Result<std::string> EncodeSync(const packet::Message& message, std::string_view token,
                               std::uint16_t message_id) {
  auto payload = korvo::EncodeObject(message);
  if (!payload) return Fail(payload.error());
  if (payload->size() > kMaxSyncDatagram) return Fail(ErrSyncTooLarge);
  coap::Message m;
  // Non-confirmable: no acknowledgement is expected, so a lost datagram is not resent.
  m.Type = coap::COAPType::NonConfirmable;
  m.Code = coap::COAPCode::GET;
  m.MessageID = message_id;
  m.Token = std::string(token);
  m.AddOption(coap::ETag, std::string("raugsl"));
  m.SetPathString("sync");
  m.AddOption(coap::MaxAge, std::uint32_t{3});
  m.Payload = std::move(*payload);
  auto datagram = m.MarshalBinary();
  if (!datagram) return Fail(datagram.error());
  if (datagram->size() > kMaxSyncDatagram) return Fail(ErrSyncTooLarge);
  return datagram;
}

Result<packet::Message> DecodeSyncPayload(std::string_view payload) {
  packet::Message m;
  if (auto st = korvo::DecodeObject(payload, m); !st) return Fail(st.error());
  // Besides decoding errors, a QoS above 2 or an empty topic is refused.
  if (m.QOS > 2) return Fail(ErrSyncQOS);
  if (m.Topic.empty()) return Fail(ErrSyncEmptyTopic);
  return m;
}

Result<UniqueFd> ListenSync(int port) {
  // A dual-stack IPv6 socket is tried first so both families are received; if that fails, an
  // IPv4-only socket on the same port is used.
  auto fd = coap::ListenUDP("udp", "[::]:" + std::to_string(port));
  if (!fd) fd = coap::ListenUDP("udp4", ":" + std::to_string(port));
  if (!fd) return fd;
  // Bursts of forwarded messages arrive faster than one reader takes them;
  // a larger receive buffer (capped by the system's limit) loses fewer.
  int size = kSyncReceiveBuffer;
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

Cluster::Cluster(ClusterOptions options, std::function<Status(MessagePtr)> publish_mono)
    : opts_(std::move(options)), publish_mono_(std::move(publish_mono)) {}

// Stop ignores every call after the first, so a cluster stopped earlier is not stopped twice.
Cluster::~Cluster() { Stop(); }

Status Cluster::InitMemberList(const std::string& dir) {
  membership::Config conf = membership::DefaultLANConfig();
  conf.Name = opts_.node_name;
  conf.BindPort = opts_.gport;
  conf.SecretKey = opts_.gtoken;
  conf.Events = std::make_shared<EventAdapter>(this);
  // Only when the membership binds the any-address on a fixed port is the advertised address
  // picked among IPv4 ones, with that same port.
  if (conf.BindAddr == "0.0.0.0" && opts_.gport != 0) {
    conf.AdvertiseAddr = advertiseIPv4();
    conf.AdvertisePort = opts_.gport;
  }

  // Each start begins a fresh cluster.log in dir.
  const std::filesystem::path log_path = std::filesystem::path(dir) / "cluster.log";
  std::error_code ec;
  std::filesystem::remove(log_path, ec);  // a failure to delete is ignored
  auto logger = membership::NewFileLogger(log_path.string());
  if (!logger) {
    LogLine("err: " + logger.error().text());
    return Fail(logger.error());
  }
  conf.Logger = std::move(*logger);

  // No outside request is made for the public address: configuration is
  // only by command line and no option names a lookup service.
  const std::string public_addr = "unknown";

  auto created = membership::Membership::Create(std::move(conf));
  if (!created) return Fail(created.error());
  std::unique_ptr<membership::Membership> list = std::move(*created);

  const membership::Node local = list->LocalNode();
  Meta meta;
  meta.Addr = membership::IPString(local.Addr);
  meta.Name = local.Name;
  meta.Port = opts_.listen_at;
  meta.PublicAddr = public_addr;
  meta.Version = opts_.version;
  meta.Uptime = std::chrono::system_clock::now();
  // Metadata is set before any join, so members learn this node's listen port on first contact; on
  // failure the membership is shut down before returning.
  if (auto st = list->SetLocalMeta(EncodeMeta(meta)); !st) {
    (void)list->Shutdown();
    return Fail(st.error());
  }

  // Splits opts_.members on commas, so "a:1,b:2" gives two entries; each starts marked offline, so
  // the runner retries it until a join event marks it online.
  std::vector<std::string> entries;
  if (!opts_.members.empty()) {
    std::string_view rest = opts_.members;
    while (true) {
      const auto comma = rest.find(',');
      entries.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  {
    std::unique_lock lock(mu_);
    meta_ = meta;
    // This node's own sync endpoint; any peer advertising the same one is never dialled or sent
    // to.
    own_endpoint_ = membership::JoinHostPort(meta.Addr, opts_.listen_at);
    for (const auto& e : entries) cluster_.try_emplace(e, false);
  }
  list_ = std::move(list);
  if (!entries.empty()) {
    (void)list_->Join(entries);  // failures show in the cluster log
  }
  {
    std::lock_guard lock(stop_mu_);
    // The runner starts last, after list_ is set, because clusterJoin reads list_.
    runner_ = std::jthread([this](std::stop_token stop) { clusterRunner(stop); });
  }
  Logf("cluster on udp {}", local.Address());
  return {};
}

// Runs once: stopped_, set under stop_mu_, makes later calls return at once, including the
// destructor's. The group is left, waiting at most kLeaveTimeout, and the membership shut down.
// The runner is then stopped and the peer table cleared last, dropping the table's connections.
void Cluster::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (list_) {
    if (auto left = list_->Leave(kLeaveTimeout); !left) {
      Log("cluster leave:", left.error());
    }
    (void)list_->Shutdown();
  }
  if (runner_.joinable()) {
    runner_.request_stop();
    runner_.join();
  }
  std::unique_lock lock(mu_);
  peers_.clear();
}

void Cluster::clusterRunner(std::stop_token stop) {
  // Rejoin period: offline_limit seconds when positive, otherwise kDefaultOfflineLimit.
  const auto period =
      opts_.offline_limit > 0 ? std::chrono::seconds(opts_.offline_limit) : kDefaultOfflineLimit;
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      // The predicate never holds, so the wait ends only when the period passes or a stop is
      // requested, and the stop token wakes it at once.
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
    }
    clusterJoin();
  }
}

// Collects offline addresses under the shared lock and calls Join after releasing it, so mu_ is
// not held during the membership call.
void Cluster::clusterJoin() {
  std::vector<std::string> offline;
  {
    std::shared_lock lock(mu_);
    for (const auto& [address, online] : cluster_) {
      if (!online) offline.push_back(address);
    }
  }
  if (!offline.empty() && list_) {
    (void)list_->Join(offline);
  }
}

// Handles join and update events alike and ignores this node's own name. The gossip address is
// marked online and the peer entry refreshed. The sync endpoint is the member's IP with the port
// from its metadata. It stays empty when the metadata is unreadable or has no port, and such a
// peer is never sent to.
void Cluster::connect(const membership::Node& node, const char* what) {
  if (node.Name == opts_.node_name) return;
  const std::string address = node.Address();
  std::string endpoint;
  if (auto meta = DecodeMeta(node.Meta); meta && meta->Port > 0) {
    // Only the member's own address is dialled; the metadata names the port.
    endpoint = membership::JoinHostPort(membership::IPString(node.Addr), meta->Port);
  }
  std::unique_lock lock(mu_);
  cluster_[address] = true;
  Peer& p = peers_[node.Name];
  p.address = address;
  p.ip = node.Addr;
  p.failing = false;
  // A changed endpoint drops the old connection.
  if (p.endpoint != endpoint) {
    p.endpoint = endpoint;
    p.conn.reset();  // dialled again on the next send
  }
  // Dials only while fewer than kMaxSyncConns peers hold a connection; a peer left without one is
  // retried by sendAll.
  if (!p.endpoint.empty() && p.endpoint != own_endpoint_ && !p.conn) {
    std::size_t open = 0;
    for (const auto& [name, other] : peers_) open += other.conn ? 1 : 0;
    if (open < kMaxSyncConns) {
      auto dialled = coap::Conn::Dial("udp", p.endpoint);
      if (dialled) p.conn = std::move(*dialled);
    }
  }
  // Logging happens after unlocking.
  lock.unlock();
  Log(what, node.Name, address);
}

void Cluster::NotifyJoin(const membership::Node& node) { connect(node, "cluster online"); }

void Cluster::NotifyUpdate(const membership::Node& node) { connect(node, "cluster reconnected"); }

// Marks the address offline so clusterJoin keeps retrying it, and removes the peer so neither
// sendAll nor memberIP accepts it any more.
void Cluster::NotifyLeave(const membership::Node& node) {
  if (node.Name == opts_.node_name) return;
  const std::string address = node.Address();
  {
    std::unique_lock lock(mu_);
    cluster_[address] = false;
    peers_.erase(node.Name);  // closes its connection
  }
  Log("cluster offline", node.Name, address);
}

// Returns before encoding when there are no peers. The datagram is built once with a random
// message id and sent on the default executor. shared_from_this keeps the cluster alive until the
// send ends, so the cluster must be owned by a shared_ptr.
void Cluster::Forward(const MessagePtr& message) {
  {
    std::shared_lock lock(mu_);
    if (peers_.empty()) return;
  }
  auto datagram = EncodeSync(*message, opts_.sync_token, randomMessageID());
  if (!datagram) return;  // too large (or unencodable): the message stays local
  Executor::Default().Go(
      [self = shared_from_this(), d = std::move(*datagram)] { self->sendAll(d); });
}

void Cluster::sendAll(const std::string& datagram) {
  // Targets are copied under the shared lock, each with its own reference to the connection, so
  // the sends run without holding mu_.
  struct Target {
    std::string name;
    std::string endpoint;
    std::shared_ptr<coap::Conn> conn;
  };
  std::vector<Target> targets;
  {
    std::shared_lock lock(mu_);
    std::set<std::string_view> seen;
    for (const auto& [name, p] : peers_) {
      if (p.endpoint.empty() || p.endpoint == own_endpoint_) continue;
      // Members sharing an endpoint get one datagram; the views point into peers_ and are used
      // only while the lock is held.
      if (!seen.insert(p.endpoint).second) continue;  // one copy per endpoint
      targets.push_back({name, p.endpoint, p.conn});
    }
  }
  for (Target& t : targets) {
    if (!t.conn) {
      // Re-dial from the member table after a failed send.
      std::unique_lock lock(mu_);
      auto it = peers_.find(t.name);
      if (it == peers_.end() || it->second.endpoint != t.endpoint) continue;
      if (!it->second.conn) {
        std::size_t open = 0;
        for (const auto& [name, other] : peers_) open += other.conn ? 1 : 0;
        if (open >= kMaxSyncConns) continue;
        auto dialled = coap::Conn::Dial("udp", t.endpoint);
        if (!dialled) continue;
        it->second.conn = std::move(*dialled);
      }
      t.conn = it->second.conn;
    }
    const ssize_t n = ::send(t.conn->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    // Anything short of a complete send counts as a failure.
    if (n == static_cast<ssize_t>(datagram.size())) continue;
    const int err = errno;
    bool first = false;
    {
      std::unique_lock lock(mu_);
      auto it = peers_.find(t.name);
      // The connection is dropped only if it is still the one that failed, so one dialled
      // meanwhile is kept; only the first failure since connect last cleared `failing` is logged.
      if (it != peers_.end() && it->second.conn == t.conn) {
        it->second.conn.reset();  // closed when the last sender lets go
        first = !it->second.failing;
        it->second.failing = true;
      }
    }
    if (first) {
      Log("cluster sync send", t.name, t.endpoint, std::system_category().message(err));
    }
  }
}

// Takes the sender's address as raw bytes, 4 for IPv4 and 16 for IPv6, compares it directly with
// each peer's ip and reports whether any peer matches.
bool Cluster::memberIP(const coap::Addr& peer) {
  std::string ip;
  if (peer.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer.storage);
    ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
  } else if (peer.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer.storage);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ip.assign(bytes + 12, 4);  // an IPv4 sender on the dual-stack socket
    } else {
      ip.assign(bytes, 16);
    }
  } else {
    // Other address families never match.
    return false;
  }
  std::shared_lock lock(mu_);
  for (const auto& [name, p] : peers_) {
    if (p.ip == ip) return true;
  }
  return false;
}

// A datagram is accepted only when its token has the configured length and, for a non-empty token,
// equal bytes compared in constant time. It must also come from a current member's address. The
// decoded message goes to publish_mono_, a failure there is logged, and no reply is ever returned.
std::optional<coap::Message> Cluster::HandleSync(int /*socket*/, const coap::Addr& peer,
                                                 const coap::Message& m) {
  const std::string& want = opts_.sync_token;
  if (m.Token.size() != want.size() ||
      (!want.empty() && CRYPTO_memcmp(m.Token.data(), want.data(), want.size()) != 0)) {
    return std::nullopt;
  }
  if (!memberIP(peer)) return std::nullopt;
  auto decoded = DecodeSyncPayload(m.Payload);
  if (!decoded) {
    Log(decoded.error());
    return std::nullopt;
  }
  if (auto st = publish_mono_(std::make_shared<const packet::Message>(std::move(*decoded))); !st) {
    Log("cluster sync:", st.error());
  }
  return std::nullopt;
}

// Raw metadata strings of the members the membership reports; empty before InitMemberList.
std::vector<std::string> Cluster::MemberMetas() {
  std::vector<std::string> out;
  if (!list_) return out;
  for (const membership::Node& n : list_->Members()) out.push_back(n.Meta);
  return out;
}

// With v true returns the member named `name`; with v false, the first member whose name differs.
// Metadata that fails to decode ends the search with that error instead of trying the next member.
Result<std::pair<membership::Node, Meta>> Cluster::GetMember(std::string_view name, bool v) {
  if (!list_) return Fail(ErrMemberListNil);
  for (membership::Node& n : list_->Members()) {
    if ((n.Name == name) == v) {
      auto meta = DecodeMeta(n.Meta);
      if (!meta) return Fail(meta.error());
      return std::make_pair(std::move(n), std::move(*meta));
    }
  }
  return Fail(ErrMemberNotFound);
}

Meta Cluster::LocalMeta() const {
  std::shared_lock lock(mu_);
  return meta_;
}

// Counts peers currently holding a sync connection.
std::size_t Cluster::ConnectedForTesting() {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [name, p] : peers_) n += p.conn ? 1 : 0;
  return n;
}

}  // namespace brontel::broker
