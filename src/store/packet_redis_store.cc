#include "store/packet_redis_store.h"

#include <sys/time.h>

#include <charconv>

#include "base/executor.h"
#include "base/log.h"
#include "store/packet_bytes.h"

namespace brontel::store {
namespace {

// A dial may take 2 s and each command 3 s; kRetries 3 allows up to four attempts in Do.
constexpr timeval kDialTimeout{2, 0};
constexpr timeval kCommandTimeout{3, 0};
constexpr int kRetries = 3;

// Returns -1 for any non-hex character, which both percent and hex decoding treat as invalid.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, such as "p%40ss" to "p@ss"; '+' is kept as is. A '%' needs two more
// characters, so "a%4" fails because i + 2 reaches the size.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return Fail(Error("redis: invalid URL escape"));
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Error("redis: invalid URL escape"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

[[nodiscard]] Result<int> ParseNumber(std::string_view s, const Error& err) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty text, non-digits, trailing characters such as "6379x", values too large for int,
  // and negatives.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return Fail(err);
  return v;
}

std::string IDText(packet::ID id) { return std::to_string(id); }

// Sends one command as an argument vector (binary-safe) and waits for its
// reply; nullptr when the connection failed.
void* SendCommand(redisContext* c, const std::vector<std::string_view>& args) {
  // argv borrows the views' data, so the caller's strings must outlive the call; explicit lengths
  // mean no NUL terminators are needed.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

}  // namespace

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return Fail(Error("redis: invalid URL scheme"));
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('?') != std::string_view::npos || rest.find('#') != std::string_view::npos) {
    return Fail(Error("redis: no options supported in the URL"));
  }
  RedisOptions o;
  std::string_view path;
  // The path is split off first so that an '@' or ':' in it cannot be taken for userinfo or a
  // port.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // rfind makes the last '@' the separator, so an unescaped '@' in the password stays in userinfo.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    // Without a colon the whole userinfo is the username and the password is empty.
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    auto u = PercentDecode(user);
    auto p = PercentDecode(pass);
    if (!u) return Fail(u.error());
    if (!p) return Fail(p.error());
    o.username = *u;
    o.password = *p;
  }
  std::string_view host = rest, port;
  // Brackets are required for IPv6 because its colons would otherwise be split as the port; for
  // other hosts the last colon separates the port.
  if (rest.starts_with('[')) {  // [IPv6]:port
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Error("redis: invalid host"));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Error("redis: invalid host"));
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    auto p = ParseNumber(port, Errorf("redis: invalid port {:?}", std::string(port)));
    // Port 0 or above 65535 is rejected with the same message as a parse failure.
    if (!p || *p == 0 || *p > 65535) {
      return Fail(Errorf("redis: invalid port {:?}", std::string(port)));
    }
    o.port = *p;
  }
  if (!path.empty()) {
    auto db = ParseNumber(path, Errorf("redis: invalid database number: {:?}", std::string(path)));
    if (!db) return Fail(db.error());
    o.db = *db;
  }
  return o;
}

RedisClient::RedisClient(RedisOptions opts, int pool_size)
    : opts_(std::move(opts)), pool_size_(pool_size) {}

RedisClient::~RedisClient() { Close(); }

// Only idle connections are freed here; connections in use are freed when Release sees closed_.
// notify_all wakes every waiter in Acquire so it fails.
void RedisClient::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (redisContext* c : idle_) redisFree(c);
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
}

// After connecting, sends AUTH when a password is set (with the username when there is one), then
// SELECT when db is nonzero; any failure frees the context.
Result<redisContext*> RedisClient::Dial() {
  redisContext* c = redisConnectWithTimeout(opts_.host.c_str(), opts_.port, kDialTimeout);
  if (c == nullptr) return Fail(Error("redis: cannot allocate a connection"));
  if (c->err != 0) {
    Error err = Errorf("dial tcp {}:{}: {}", opts_.host, opts_.port, c->errstr);
    redisFree(c);
    return Fail(err);
  }
  redisSetTimeout(c, kCommandTimeout);
  auto setup = [&](const std::vector<std::string_view>& args) -> Status {
    auto* r = static_cast<redisReply*>(SendCommand(c, args));
    // A null reply is an I/O failure, whose message is kept on the context.
    if (r == nullptr) return Fail(Error(c->errstr));
    Status st;
    if (r->type == REDIS_REPLY_ERROR) st = Fail(Error(std::string(r->str, r->len)));
    freeReplyObject(r);
    return st;
  };
  Status st;
  if (!opts_.password.empty()) {
    st = opts_.username.empty() ? setup({"AUTH", opts_.password})
                                : setup({"AUTH", opts_.username, opts_.password});
  }
  if (st && opts_.db != 0) {
    const std::string db = std::to_string(opts_.db);
    st = setup({"SELECT", db});
  }
  if (!st) {
    redisFree(c);
    return Fail(st.error());
  }
  return c;
}

// open_ counts connections both idle and in use. A slot is reserved under the lock by ++open_, and
// dialing happens outside it, so other threads are not held up and the pool never goes above
// pool_size_.
Result<redisContext*> RedisClient::Acquire() {
  {
    std::unique_lock lock(mu_);
    if (idle_.empty() && open_ >= pool_size_ && !closed_) {
      BlockingSection blocking;
      cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < pool_size_; });
    }
    if (closed_) return Fail(Error("redis: client is closed"));
    if (!idle_.empty()) {
      // The most recently released connection is reused first.
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    ++open_;
  }
  BlockingSection blocking;
  auto c = Dial();
  // A failed dial gives back its reserved slot and wakes one waiter so that waiter can try to
  // dial.
  if (!c) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
  }
  return c;
}

void RedisClient::Release(redisContext* c, bool broken) {
  std::lock_guard lock(mu_);
  // A broken connection, or any connection after Close, is freed and its slot released; otherwise
  // it returns to idle_. notify_one then hands a slot or an idle connection to one waiter.
  if (broken || closed_) {
    redisFree(c);
    --open_;
  } else {
    idle_.push_back(c);
  }
  cv_.notify_one();
}

// Failures to acquire or to send are retried, up to kRetries + 1 = 4 attempts, with the last error
// returned. A Redis error reply is not retried and becomes a failure.
Result<RedisClient::Reply> RedisClient::Do(const std::vector<std::string_view>& args) {
  Error last("redis: command not sent");
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    auto c = Acquire();
    if (!c) {
      last = c.error();
      continue;
    }
    void* raw;
    {
      BlockingSection blocking;
      raw = SendCommand(*c, args);
    }
    if (raw == nullptr) {  // the connection failed: try again on a new one
      // errstr may be empty, so a generic message is used instead.
      last = Error((*c)->errstr[0] != '\0' ? (*c)->errstr : "redis: connection failed");
      Release(*c, true);
      continue;
    }
    // The connection goes back to the pool before the reply is read; the reply object is separate
    // from the context and is freed by the Reply deleter.
    Release(*c, false);
    Reply reply(static_cast<redisReply*>(raw), freeReplyObject);
    if (reply->type == REDIS_REPLY_ERROR) {
      return Fail(Error(std::string(reply->str, reply->len)));
    }
    return reply;
  }
  return Fail(last);
}

// Lowercase, two characters per byte: the byte 0x1f becomes "1f".
std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    // The error names the first bad character of the pair.
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} {:?}",
                         static_cast<unsigned char>(bad), bad));
    }
    out[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  // Odd length is checked after the loop, so "abc" decodes "ab" and then fails, while an invalid
  // character earlier is reported first.
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  return out;
}

Result<std::unique_ptr<PacketRedisStore>> PacketRedisStore::New(std::string_view url, int ttl) {
  auto opts = ParseRedisURL(url);
  if (!opts) return Fail(opts.error());
  // Each of the two clients may open two connections per CPU; with 4 CPUs that is up to 8 each.
  const int pool = 2 * NumCPU();
  auto in = std::make_unique<RedisClient>(*opts, pool);
  if (auto r = in->Do({"PING"}); !r) return Fail(r.error());
  auto out = std::make_unique<RedisClient>(*opts, pool);
  if (auto r = out->Do({"PING"}); !r) return Fail(r.error());
  return std::unique_ptr<PacketRedisStore>(
      new PacketRedisStore(std::move(in), std::move(out), ttl));
}

// Only kDirectionIn maps to "i:"; every other direction maps to "o:". Client "dev1" incoming gives
// "i:dev1".
std::string PacketRedisStore::HashName(std::string_view direction, std::string_view client_id) {
  std::string name(direction == kDirectionIn ? "i:" : "o:");
  name.append(client_id);
  return name;
}

Status PacketRedisStore::SavePacket(std::string_view direction, std::string_view client_id,
                                    const packet::Generic& pkt) {
  const auto bytes = EncodeStoredPacket(pkt);
  // Packets that give no encoded bytes are skipped with success.
  if (!bytes) return {};
  const std::string hash = HashName(direction, client_id);
  const std::string field = IDText(*packet::GetID(pkt));
  const std::string hex = HexEncode(*bytes);
  RedisClient& client = ClientFor(direction);
  // HSET overwrites the field, so saving the same id again replaces the earlier packet.
  if (auto r = client.Do({"HSET", hash, field, hex}); !r) return Fail(r.error());
  // EXPIRE applies to the whole hash and is reset on every save, so the hash expires ttl seconds
  // after its last save; an EXPIRE failure is ignored.
  if (ttl > 0) {
    const std::string secs = std::to_string(ttl);
    (void)client.Do({"EXPIRE", hash, secs});
  }
  return {};
}

Result<std::unique_ptr<packet::Generic>> PacketRedisStore::LookupPacket(std::string_view direction,
                                                                        std::string_view client_id,
                                                                        packet::ID id) {
  const std::string hash = HashName(direction, client_id);
  const std::string field = IDText(id);
  auto r = ClientFor(direction).Do({"HGET", hash, field});
  // A failed command or a missing field gives success with a null packet; only bad hex is reported
  // as an error.
  if (!r || (*r)->type != REDIS_REPLY_STRING) return std::unique_ptr<packet::Generic>();
  auto bytes = HexDecode(std::string_view((*r)->str, (*r)->len));
  if (!bytes) return Fail(bytes.error());
  return DecodeStoredPacket(*bytes);
}

Status PacketRedisStore::DeletePacket(std::string_view direction, std::string_view client_id,
                                      packet::ID id) {
  const std::string hash = HashName(direction, client_id);
  const std::string field = IDText(id);
  // HDEL of an absent field still succeeds.
  if (auto r = ClientFor(direction).Do({"HDEL", hash, field}); !r) return Fail(r.error());
  return {};
}

Result<std::vector<std::unique_ptr<packet::Generic>>> PacketRedisStore::AllPackets(
    std::string_view direction, std::string_view client_id) {
  const std::string hash = HashName(direction, client_id);
  auto r = ClientFor(direction).Do({"HGETALL", hash});
  if (!r) return Fail(r.error());
  std::vector<std::unique_ptr<packet::Generic>> out;
  const redisReply& reply = **r;
  if (reply.type != REDIS_REPLY_ARRAY) return out;
  // HGETALL alternates field and value, so starting at 1 and stepping by 2 reads only the values.
  // Bad hex fails the whole call, while a packet that fails to decode is skipped.
  for (std::size_t i = 1; i < reply.elements; i += 2) {
    const redisReply* v = reply.element[i];
    auto bytes = HexDecode(std::string_view(v->str, v->len));
    if (!bytes) return Fail(bytes.error());
    auto pkt = DecodeStoredPacket(*bytes);
    if (pkt && *pkt) out.push_back(std::move(*pkt));
  }
  return out;
}

Status PacketRedisStore::ResetHash(RedisClient& client, const std::string& hash) {
  auto r = client.Do({"HGETALL", hash});
  if (!r) return Fail(r.error());
  const redisReply& reply = **r;
  if (reply.type != REDIS_REPLY_ARRAY) return {};
  // Field names sit at even indexes. One HDEL is sent per field, and the first failure stops the
  // loop.
  for (std::size_t i = 0; i < reply.elements; i += 2) {
    const redisReply* f = reply.element[i];
    if (auto d = client.Do({"HDEL", hash, std::string_view(f->str, f->len)}); !d) {
      return Fail(d.error());
    }
  }
  return {};
}

Status PacketRedisStore::ResetPackets(std::string_view client_id) {
  // The outgoing hash is reset only when the incoming one succeeded.
  if (auto st = ResetHash(*inClient, HashName(kDirectionIn, client_id)); !st) return st;
  return ResetHash(*outClient, HashName(kDirectionOut, client_id));
}

void PacketRedisStore::Close() {
  inClient->Close();
  outClient->Close();
}

}  // namespace brontel::store
