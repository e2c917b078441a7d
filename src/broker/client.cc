#include "broker/client.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "broker/backend.h"
#include "broker/engine.h"
#include "broker/outbox.h"
#include "bufpool/bufpool.h"
#include "packet/connect.h"
#include "packet/packet.h"
#include "packet/publish.h"
#include "packet/subscribe.h"
#include "poller/poller.h"
#include "session/session.h"
#include "store/pkstore.h"
#include "store/store.h"

namespace brontel::broker {
namespace {

// PINGREQ and PINGRESP carry nothing: one record of each serves every client.
const packet::Pingresp kPingresp;

// The first allocation for a packet larger than the read-ahead buffer; it
// then doubles as bytes arrive, up to the packet's length.
constexpr std::size_t kBigStart = 65536;

// The marker job of a lane: deliver the client's offline queue here.
const MessagePtr& offlineMarker() {
  static const MessagePtr marker = std::make_shared<const packet::Message>();
  return marker;
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Client::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point tp) {
  const auto since = tp.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long nanos = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
  const time_t t = static_cast<time_t>(secs.count());
  struct tm tm;
  localtime_r(&t, &tm);
  char head[64];
  std::strftime(head, sizeof(head), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(head);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09ld", nanos);
    std::string f(frac);
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof(zone), " %z %Z", &tm);
  out += zone;
  return out;
}

void SortBySendOrder(std::vector<packet::ID>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() < 2) {
    return;
  }
  // The gap after ids[i] up to the next one, round the wrap for the last.
  // Identifier 0 is never used, so the range has 65535 values.
  std::size_t start = 0;
  std::uint32_t widest = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t a = ids[i];
    const std::uint32_t b = i + 1 < ids.size() ? ids[i + 1] : ids[0] + 65535u;
    if (b - a > widest) {
      widest = b - a;
      start = (i + 1) % ids.size();
    }
  }
  std::rotate(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(start), ids.end());
}

Client::Client(Key, ClientContext& ctx, UniqueFd conn) : ctx_(ctx), conn_(std::move(conn)) {
  OutboxLimits limits;
  limits.stall = ctx.opts.Atimeout;
  // One packet of the largest size still fits beside the soft cap.
  out_ = std::make_shared<Outbox>(conn_.get(), limits, ctx.watcher);
}

Client::~Client() {
  null_timer_.Stop();
  read_timer_.Stop();
  // The watcher must forget the descriptor before it closes.
  out_->Close();
  releaseReadState();
}

std::shared_ptr<Client> Client::New(ClientContext& ctx, UniqueFd conn) {
  auto c = std::make_shared<Client>(Key(), ctx, std::move(conn));
  c->startNullTimer();
  return c;
}

void Client::startNullTimer() {
  // The timer holds the client: a connection whose reading stopped (refused
  // login, bad first packet) stays until the timer ends it.
  std::shared_ptr<Client> self = shared_from_this();
  null_timer_ = TimerService::Default().AfterFunc(std::chrono::seconds(ctx_.opts.NullStoreTtl),
                                                  [self]() mutable {
                                                    if (self->state_.load() == kStateConnecting) {
                                                      self->shutdownConn();
                                                    }
                                                    self.reset();
                                                  });
}

void Client::set_desc(std::unique_ptr<poller::Desc> desc) { desc_ = std::move(desc); }

void Client::shutdownConn() { ::shutdown(conn_.get(), SHUT_RDWR); }

std::string Client::RemoteAddr() const { return SocketAddrText(conn_.get(), true); }

// --- reading ---

void Client::releaseReadState() {
  if (rbuf_.data() != nullptr) {
    ctx_.pool.Free(std::move(rbuf_));
    rbuf_ = bufpool::Buffer();
  }
  rpos_ = 0;
  rend_ = 0;
  big_.reset();
  big_cap_ = 0;
  big_have_ = 0;
  big_len_ = 0;
}

Result<bool> Client::readSocket() {
  std::uint8_t* dst;
  std::size_t room;
  if (big_) {
    if (big_have_ == big_cap_) {
      // Grows with what arrived, never to the claimed length at once.
      const std::size_t cap = std::min(big_len_, big_cap_ * 2);
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      std::memcpy(grown.get(), big_.get(), big_have_);
      big_ = std::move(grown);
      big_cap_ = cap;
    }
    dst = big_.get() + big_have_;
    room = big_cap_ - big_have_;
  } else {
    if (rbuf_.data() == nullptr) {
      rbuf_ = ctx_.pool.Alloc(kReadAhead);
      rpos_ = 0;
      rend_ = 0;
    } else if (rend_ == rbuf_.size() && rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    dst = rbuf_.data() + rend_;
    room = rbuf_.size() - rend_;
  }
  for (;;) {
    const ssize_t n = ::recv(conn_.get(), dst, room, MSG_DONTWAIT);
    if (n > 0) {
      if (big_) {
        big_have_ += static_cast<std::size_t>(n);
      } else {
        rend_ += static_cast<std::size_t>(n);
      }
      last_read_ns_.store(nowNanos(), std::memory_order_relaxed);
      return true;
    }
    if (n == 0) {
      return Fail(partial() ? ErrUnexpectedEOF : ErrEOF);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A buffer taken for a read that found nothing goes back at once: an
      // idle connection holds no read buffer.
      if (!big_ && rend_ == rpos_) {
        consume(0);
      }
      return false;
    }
    return Fail(ErrnoError("read", errno));
  }
}

// Drops `n` handled bytes of the read-ahead buffer; an emptied buffer goes
// back to the pool, so a connection between packets holds none.
void Client::consume(std::size_t n) {
  rpos_ += n;
  if (rpos_ == rend_ && rbuf_.data() != nullptr) {
    ctx_.pool.Free(std::move(rbuf_));
    rbuf_ = bufpool::Buffer();
    rpos_ = 0;
    rend_ = 0;
  }
}

Result<bool> Client::nextPacket() {
  if (big_) {
    if (big_have_ < big_len_) {
      return false;
    }
    auto body = std::move(big_);
    const std::size_t len = big_len_;
    big_cap_ = 0;
    big_have_ = 0;
    big_len_ = 0;
    if (Status s = handlePacket({body.get(), len}, big_type_); !s) {
      return Fail(s.error());
    }
    return true;
  }
  const std::size_t have = rend_ - rpos_;
  if (have < 2) {
    return false;
  }
  const std::uint8_t* p = rbuf_.data() + rpos_;
  packet::Detection det = packet::DetectPacket({p, 2});
  std::size_t detected = 2;
  if (det.length == 0) {
    if (have < 5) {
      return false;
    }
    det = packet::DetectPacket({p, 5});
    detected = 5;
  }
  if (det.length < 1) {
    return Fail(ErrReadBody);
  }
  if (static_cast<std::int64_t>(det.length) > ctx_.opts.MaxPackLen) {
    return Fail(ErrReadLimit);
  }
  if (det.length < detected) {
    // The remaining length was written in more bytes than it needs, so the
    // detection read into what cannot belong to this packet.
    return Fail(ErrOverlongLength);
  }
  if (det.length <= have) {
    // Decoded where it lies; the bytes are dropped once it is handled.
    const std::span<const std::uint8_t> bytes(p, det.length);
    Status s = handlePacket(bytes, det.type);
    consume(det.length);
    if (!s) {
      return Fail(s.error());
    }
    return true;
  }
  if (det.length > kReadAhead) {
    // A large packet continues in a buffer of its own.
    big_cap_ = std::min<std::size_t>(det.length, std::max(kBigStart, have * 2));
    big_ = std::make_unique_for_overwrite<std::uint8_t[]>(big_cap_);
    std::memcpy(big_.get(), p, have);
    big_have_ = have;
    big_len_ = det.length;
    big_type_ = det.type;
    consume(have);
  }
  return false;
}

Result<bool> Client::ReadSome(int budget) {
  int handled = 0;
  Status failed;
  for (;;) {
    while (handled < budget) {
      Result<bool> got = nextPacket();
      if (!got) {
        failed = Fail(got.error());
        break;
      }
      if (!*got) {
        break;
      }
      ++handled;
    }
    if (!failed || handled >= budget) {
      break;
    }
    Result<bool> more = readSocket();
    if (!more) {
      failed = Fail(more.error());
      break;
    }
    if (!*more) {
      break;
    }
  }
  flushAcks();
  // Replies produced by this burst leave together, now.
  (void)out_->Flush();
  if (!failed) {
    return Fail(failed.error());
  }
  const bool p = partial();
  partial_.store(p);
  if (p) {
    armReadDeadline();
  }
  return handled >= budget;
}

Error Client::Drain() {
  for (;;) {
    Result<bool> more = ReadSome(1 << 20);
    if (!more) {
      return more.error();
    }
    if (!*more) {
      // Nothing at hand: after a hang-up the socket has nothing left.
      return ErrEOF;
    }
  }
}

void Client::armReadDeadline() {
  if (deadline_armed_.exchange(true)) {
    return;
  }
  if (!read_timer_.valid()) {
    std::weak_ptr<Client> weak = weak_from_this();
    read_timer_ = TimerService::Default().AfterFunc(ctx_.opts.Atimeout, [weak] {
      if (auto self = weak.lock()) {
        self->onReadDeadline();
      }
    });
    return;
  }
  read_timer_.Reset(ctx_.opts.Atimeout);
}

// A packet that stopped arriving for the read deadline ends the connection
// (as a broken one: the hang-up report cleans it up).
void Client::onReadDeadline() {
  deadline_armed_.store(false);
  if (!partial_.load()) {
    return;
  }
  const auto idle = std::chrono::nanoseconds(nowNanos() - last_read_ns_.load());
  if (idle >= ctx_.opts.Atimeout) {
    shutdownConn();
    return;
  }
  if (!deadline_armed_.exchange(true)) {
    read_timer_.Reset(ctx_.opts.Atimeout - idle);
  }
}

// Decodes a packet into a record of type T and hands it to dispatch.
template <typename T>
Status Client::receiveAs(std::span<const std::uint8_t> bytes) {
  T rec;
  Result<std::size_t> n = rec.Decode(bytes);
  if (!n) {
    return Fail(n.error());
  }
  return dispatch(rec);
}

// The same with a record from `pool`, which goes back when this returns.
template <typename Pool>
Status Client::receivePooled(std::span<const std::uint8_t> bytes, Pool& pool) {
  auto rec = pool.Get();
  Result<std::size_t> n = rec->Decode(bytes);
  Status s = n ? dispatch(*rec) : Status(Fail(n.error()));
  // A record waiting in the pool holds no payload.
  rec->Reset();
  return s;
}

Status Client::handlePacket(std::span<const std::uint8_t> bytes, packet::Type type) {
  ctx_.stats.MessageReceived.fetch_add(1, std::memory_order_relaxed);
  ctx_.stats.TotalReceived.fetch_add(static_cast<std::int64_t>(bytes.size()),
                                     std::memory_order_relaxed);
  switch (static_cast<std::uint8_t>(type)) {
    case packet::kPublish:
      return receivePooled(bytes, ctx_.publishes);
    case packet::kSubscribe:
      return receivePooled(bytes, ctx_.subscribes);
    case packet::kUnsubscribe:
      return receivePooled(bytes, ctx_.unsubscribes);
    case packet::kPingreq:
      return receiveAs<packet::Pingreq>(bytes);
    case packet::kConnect:
      return receiveAs<packet::Connect>(bytes);
    case packet::kConnack:
      return receiveAs<packet::Connack>(bytes);
    case packet::kPuback:
      return receiveAs<packet::Puback>(bytes);
    case packet::kPubrec:
      return receiveAs<packet::Pubrec>(bytes);
    case packet::kPubrel:
      return receiveAs<packet::Pubrel>(bytes);
    case packet::kPubcomp:
      return receiveAs<packet::Pubcomp>(bytes);
    case packet::kSuback:
      return receiveAs<packet::Suback>(bytes);
    case packet::kUnsuback:
      return receiveAs<packet::Unsuback>(bytes);
    case packet::kPingresp:
      return receiveAs<packet::Pingresp>(bytes);
    case packet::kDisconnect:
      return receiveAs<packet::Disconnect>(bytes);
    default:
      return Fail(packet::ErrInvalidPacketType);
  }
}

// The identifier of a PUBACK or PUBCOMP: its packet leaves the store. The
// deletions of one read burst are made in one batch at its end, or before
// any other packet of this client is handled.
void Client::acknowledged(packet::ID id) {
  if (acks_.size() == kAckBatch) {
    flushAcks();
  }
  acks_.push_back(id);
}

void Client::flushAcks() {
  if (acks_.size() == 1) {
    (void)ctx_.pstore.DeletePacket(store::kDirectionOut, clientID_, acks_[0]);
  } else if (acks_.size() > 1) {
    (void)ctx_.pstore.DeletePackets(store::kDirectionOut, clientID_, acks_);
  }
  acks_.clear();
}

Status Client::dispatch(packet::Generic& pkt) {
  const packet::Type type = pkt.Type();
  if (first_.load(std::memory_order_relaxed)) {
    if (type != packet::kConnect) {
      return Fail(ErrFirstConnect);
    }
    if (Status s = processConnect(static_cast<packet::Connect&>(pkt)); !s) {
      return s;
    }
    first_.store(false, std::memory_order_release);
    return {};
  }
  if (!acks_.empty() && type != packet::kPuback && type != packet::kPubcomp) {
    // Gathered deletions come first: this packet may store under the same
    // identifier (PUBREC) or look at the store.
    flushAcks();
  }
  switch (static_cast<std::uint8_t>(type)) {
    case packet::kConnect:
      return Fail(ErrDupConnect);
    case packet::kPublish:
      return processPublish(static_cast<packet::Publish&>(pkt));
    case packet::kPuback:
      acknowledged(static_cast<packet::Puback&>(pkt).ID);
      return {};
    case packet::kPubcomp:
      acknowledged(static_cast<packet::Pubcomp&>(pkt).ID);
      return {};
    case packet::kPubrec:
      return processPubrec(static_cast<packet::Pubrec&>(pkt).ID);
    case packet::kPubrel:
      return processPubrel(static_cast<packet::Pubrel&>(pkt).ID);
    case packet::kSubscribe:
      return processSubscribe(static_cast<packet::Subscribe&>(pkt));
    case packet::kUnsubscribe:
      return processUnsubscribe(static_cast<packet::Unsubscribe&>(pkt));
    case packet::kPingreq:
      return processPingreq();
    case packet::kDisconnect:
      return processDisconnect();
    default:
      return {};  // CONNACK, SUBACK, UNSUBACK and PINGRESP from a client
  }
}

Status Client::processConnect(packet::Connect& pkt) {
  clientID_ = pkt.ClientID;
  cleanSession_ = pkt.CleanSession;
  const std::shared_ptr<Client> self = shared_from_this();

  Result<bool> accepted = ctx_.backend.Authenticate(self, pkt.Username, pkt.Password);
  if (!accepted) {
    return Fail(accepted.error());
  }
  packet::Connack ack;
  if (!*accepted) {
    ack.ReturnCode = packet::kConnackNotAuthorized;
    if (Status s = send(ack, true); !s) {
      return s;
    }
    return Fail(ErrNotAuthorized);
  }
  state_.store(kStateConnected);
  // The null-connection timer acts only before a login is accepted; let it
  // go now rather than hold its record for the life of the connection.
  (void)null_timer_.Cancel();

  // A connection still open under this identifier ends first, as a broken
  // one: its will goes out and its clean-up completes before this session
  // is set up, so the clean-up cannot remove what this login records.
  if (!clientID_.empty()) {
    if (std::shared_ptr<Client> older = ctx_.registry.Claim(clientID_, self)) {
      older->TakeOver();
    }
    registered_ = true;
  }

  Result<SetupResult> setup = ctx_.backend.Setup(self, clientID_);
  if (!setup) {
    return Fail(setup.error());
  }
  if (!setup->session) {
    return Fail(ErrBackendClosing);
  }
  if (pkt.CleanSession) {
    (void)setup->session->Reset();
    (void)ctx_.pstore.ResetPackets(clientID_);
  }
  ack.ReturnCode = packet::kConnackAccepted;
  ack.SessionPresent = !pkt.CleanSession && setup->resumed;
  session_ = std::move(setup->session);
  if (pkt.Will) {
    if (Status s =
            session_->SaveWill(std::make_shared<const packet::Message>(std::move(*pkt.Will)));
        !s) {
      return s;
    }
  }
  if (Status s = send(ack, true); !s) {
    return s;
  }
  if (Status s = resendStored(); !s) {
    return s;
  }
  if (!pkt.CleanSession) {
    // The offline backlog enters the lane before the restored subscriptions
    // let live messages in behind it, so it is delivered first.
    (void)DeliverOffline();
    auto subs = session_->AllSubscriptions();
    if (!subs) {
      return Fail(subs.error());
    }
    for (const session::SubscriptionRef& sub : *subs) {
      if (Status s = ctx_.backend.Subscribe(self, *sub); !s) {
        return s;
      }
    }
  }
  return {};
}

// Packets sent before and never acknowledged go out again, PUBLISH with DUP,
// in the order they were first sent.
Status Client::resendStored() {
  auto stored = ctx_.pstore.AllPackets(store::kDirectionOut, clientID_);
  if (!stored) {
    return Fail(stored.error());
  }
  if (stored->empty()) {
    return {};
  }
  std::vector<packet::ID> ids;
  ids.reserve(stored->size());
  for (const auto& p : *stored) {
    ids.push_back(packet::GetID(*p).value_or(0));
  }
  SortBySendOrder(ids);
  for (packet::ID id : ids) {
    for (auto& p : *stored) {
      if (!p || packet::GetID(*p).value_or(0) != id) {
        continue;
      }
      if (p->Type() == packet::kPublish) {
        static_cast<packet::Publish&>(*p).Dup = true;
      }
      if (Status s = send(*p, false); !s) {
        return s;
      }
      p.reset();
      break;
    }
  }
  return out_->Flush();
}

void Client::addDeny(std::string_view what) {
  std::string value = LocalTimeText(std::chrono::system_clock::now());
  value += what;
  (void)ctx_.sessions.AddDenyStore(clientID_, value, ctx_.opts.DenyStoreTtl);
}

Status Client::processPingreq() {
  if (ctx_.opts.PingLimitTimeup.count() > 0) {
    const auto now = Clock::now();
    if (pingLimitTime_ && now < *pingLimitTime_) {
      addDeny(":ping limit");
      return Fail(ErrPingLimit);
    }
    pingLimitTime_ = now + ctx_.opts.PingLimitTimeup;
  }
  return send(kPingresp, false);
}

Status Client::processDisconnect() {
  if (session_) {
    if (Status s = session_->ClearWill(); !s) {
      return s;
    }
  }
  state_.store(kStateDisconnected);
  return Fail(ErrSafeDisconnect);
}

Status Client::cleanup(const Error& err) {
  if (cleaned_.exchange(true)) {
    return Fail(err);
  }
  Error result = err;
  const bool empty_at_start = err.text().empty();
  bool have = !empty_at_start;
  auto keep = [&](const Error& e) {
    if (!have) {
      result = e;
      have = true;
    }
  };
  if (session_ && state_.load() == kStateConnected) {
    Result<session::MessageRef> will = session_->LookupWill();
    if (!will) {
      keep(will.error());
    } else if (*will) {
      if (Status s = ctx_.backend.PublishMono(*will); !s) {
        keep(s.error());
      }
    }
  }
  if (state_.load() != kStateConnecting) {
    if (Status s = ctx_.backend.Terminate(shared_from_this(), result); !s) {
      keep(s.error());
    }
    // The peer learns of the end now, not when the last holder of this
    // client lets go (the null-connection timer may hold it a while). A
    // client that never logged in is left to that timer.
    shutdownConn();
  }
  if (registered_) {
    ctx_.registry.Release(clientID_, this);
  }
  if (!have) {
    return {};
  }
  return Fail(result);
}

void Client::TakeOver() {
  shutdownConn();
  (void)cleanup(ErrTakenOver);
}

Status Client::send(const packet::Generic& pkt, bool flush) {
  // A write delay of 0 sends every packet in its own write.
  flush = flush || ctx_.opts.PubFlush == 0;
  const std::size_t len = pkt.Len();
  Result<std::span<std::uint8_t>> room = out_->Reserve(len);
  if (!room) {
    return Fail(room.error());
  }
  Result<std::size_t> n = pkt.Encode(*room);
  if (!n) {
    out_->Abandon();
    return Fail(n.error());
  }
  out_->Commit(len, flush);
  ctx_.stats.MessageSend.fetch_add(1, std::memory_order_relaxed);
  ctx_.stats.TotalSend.fetch_add(static_cast<std::int64_t>(len), std::memory_order_relaxed);
  return {};
}

Status Client::Flush() { return out_->Flush(); }

// --- message flows ---

Status Client::processPublish(packet::Publish& pkt) {
  if (ctx_.opts.PubLimitTimeup.count() > 0) {
    const auto now = Clock::now();
    if (pubLimitTime_ && now < *pubLimitTime_) {
      addDeny(":pub limit");
      return Fail(ErrPubLimit);
    }
    pubLimitTime_ = now + ctx_.opts.PubLimitTimeup;
  }
  switch (pkt.Message.QOS) {
    case packet::QOSAtMostOnce:
      return handleMessage(pkt.Message, true);
    case packet::QOSAtLeastOnce: {
      const packet::ID id = pkt.ID;
      if (Status s = handleMessage(pkt.Message, true); !s) {
        return s;
      }
      packet::Puback ack;
      ack.ID = id;
      return send(ack, false);
    }
    default: {
      if (Status s = ctx_.pstore.SavePacket(store::kDirectionIn, clientID_, pkt); !s) {
        return s;
      }
      packet::Pubrec rec;
      rec.ID = pkt.ID;
      return send(rec, false);
    }
  }
}

// Routes a message this client published. With `move` the message's topic
// and payload move into the routed record (the decoded packet is done with
// them); the routed record is shared, unchanged, by every delivery.
Status Client::handleMessage(packet::Message& msg, bool move) {
  const std::shared_ptr<Client> self = shared_from_this();
  if (msg.Retain) {
    if (msg.Payload.empty()) {
      ctx_.backend.ClearRetained(self, msg.Topic);
    } else {
      ctx_.backend.StoreRetained(self, msg);
    }
  }
  auto routed = move ? std::make_shared<packet::Message>(std::move(msg))
                     : std::make_shared<packet::Message>(msg);
  routed->Retain = false;
  return ctx_.backend.Publish(self, std::move(routed));
}

Status Client::processPubrec(packet::ID id) {
  packet::Pubrel rel;
  rel.ID = id;
  if (Status s = ctx_.pstore.SavePacket(store::kDirectionOut, clientID_, rel); !s) {
    return s;
  }
  return send(rel, false);
}

Status Client::processPubrel(packet::ID id) {
  auto stored = ctx_.pstore.LookupPacket(store::kDirectionIn, clientID_, id);
  if (!stored) {
    return Fail(stored.error());
  }
  packet::Pubcomp comp;
  comp.ID = id;
  if (*stored && (*stored)->Type() == packet::kPublish) {
    if (Status s = handleMessage(static_cast<packet::Publish&>(**stored).Message, true); !s) {
      return s;
    }
    if (Status s = send(comp, false); !s) {
      return s;
    }
    (void)ctx_.pstore.DeletePacket(store::kDirectionIn, clientID_, id);
    return {};
  }
  return send(comp, false);
}

Status Client::processSubscribe(packet::Subscribe& pkt) {
  const std::shared_ptr<Client> self = shared_from_this();
  packet::Suback ack;
  ack.ID = pkt.ID;
  ack.ReturnCodes.reserve(pkt.Subscriptions.size());
  for (const packet::Subscription& f : pkt.Subscriptions) {
    auto sub = std::make_shared<const packet::Subscription>(f);
    if (Status s = session_->SaveSubscription(sub); !s) {
      return s;
    }
    if (Status s = ctx_.backend.Subscribe(self, *sub); !s) {
      return s;
    }
    ack.ReturnCodes.push_back(sub->QOS);
  }
  // The SUBACK leaves before the retained messages, which follow through
  // the lane behind any delivery already queued.
  if (Status s = send(ack, true); !s) {
    return s;
  }
  for (const packet::Subscription& f : pkt.Subscriptions) {
    ctx_.backend.QueueRetained(self, f.Topic);
  }
  return {};
}

Status Client::processUnsubscribe(packet::Unsubscribe& pkt) {
  const std::shared_ptr<Client> self = shared_from_this();
  for (const std::string& filter : pkt.Topics) {
    (void)ctx_.backend.Unsubscribe(self, filter);
    (void)session_->DeleteSubscription(filter);
  }
  packet::Unsuback ack;
  ack.ID = pkt.ID;
  return send(ack, false);
}

bool Client::Deliver(MessagePtr msg) {
  return ctx_.workers.SubmitNow(Job{shared_from_this(), std::move(msg)});
}

bool Client::DeliverOffline() {
  return ctx_.workers.SubmitNow(Job{shared_from_this(), offlineMarker()});
}

// Runs on the client's lane: hands out the offline queue oldest first, each
// message leaving the queue only once its delivery is stored and written.
void Client::drainOffline() {
  store::Store& st = ctx_.sessions;
  for (;;) {
    auto msg = st.OfflineQueuesPeek(clientID_);
    if (!msg) {
      break;
    }
    const MessagePtr one = std::make_shared<const packet::Message>(std::move(*msg));
    if (!DeliverRun(std::span<const MessagePtr>(&one, 1))) {
      break;  // stays first in the queue for the next connection
    }
    if (!st.OfflineDeQueues(clientID_)) {
      break;  // would hand out the same message forever
    }
  }
}

namespace {

// What one publish worker needs to deliver a run: the QoS and identifier of
// each message, and the records to store. Kept per thread so that a run
// allocates nothing once these have grown.
struct RunScratch {
  struct Item {
    packet::QOS qos = 0;
    packet::ID id = 0;
    bool skip = false;
  };
  std::vector<Item> items;
  std::vector<packet::Publish> recs;  // only for QoS 1 and 2
  std::vector<const packet::Generic*> saves;
};

// A few QoS caps looked up during one run, by topic: the receiver's first
// matching subscription rarely changes within microseconds, and most runs
// carry a few topics only.
class CapCache {
 public:
  // The cap for `topic` (0xFF: no matching subscription), or nullopt.
  std::optional<packet::QOS> Find(std::string_view topic) const {
    for (std::size_t i = 0; i < n_; ++i) {
      if (topics_[i] == topic) {
        return caps_[i];
      }
    }
    return std::nullopt;
  }
  void Add(std::string_view topic, packet::QOS cap) {
    const std::size_t i = n_ < kSize ? n_++ : next_++ % kSize;
    topics_[i] = topic;
    caps_[i] = cap;
  }

 private:
  static constexpr std::size_t kSize = 8;
  std::array<std::string_view, kSize> topics_;  // borrowed from the run's messages
  std::array<packet::QOS, kSize> caps_{};
  std::size_t n_ = 0;
  std::size_t next_ = 0;
};

constexpr packet::QOS kNoCap = 0xFF;

}  // namespace

bool Client::DeliverRun(std::span<const MessagePtr> msgs) {
  // An offline marker splits the run: what precedes it goes first, then the
  // offline queue, then the rest.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i] == offlineMarker()) {
      const bool ok = DeliverRun(msgs.first(i));
      drainOffline();
      return DeliverRun(msgs.subspan(i + 1)) && ok;
    }
  }
  const std::shared_ptr<session::Session> session = session_;
  if (msgs.empty()) {
    return true;
  }
  if (!session || cleaned_.load(std::memory_order_relaxed)) {
    return false;
  }
  bool ok = true;
  thread_local RunScratch run;
  run.items.assign(msgs.size(), RunScratch::Item{});
  run.saves.clear();
  std::size_t nrecs = 0;

  // Each message's QoS lowered to the first matching subscription, and an
  // identifier for QoS 1 and 2.
  CapCache caps;
  std::size_t total = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const packet::Message& msg = *msgs[i];
    RunScratch::Item& it = run.items[i];
    std::optional<packet::QOS> cap = caps.Find(msg.Topic);
    if (!cap) {
      Result<session::SubscriptionRef> sub = session->LookupSubscription(msg.Topic);
      if (!sub) {
        it.skip = true;
        continue;
      }
      cap = *sub ? (*sub)->QOS : kNoCap;
      caps.Add(msg.Topic, *cap);
    }
    it.qos = std::min(msg.QOS, *cap);
    if (msg.Topic.empty() || it.qos > 2) {
      it.skip = true;
      continue;
    }
    if (it.qos > 0) {
      packet::ID id = session->NextID();
      if (id == 0) {
        id = session->NextID();
      }
      it.id = id;
      ++nrecs;
    }
    total += packet::PublishLen(msg, it.qos);
  }
  // The packets that expect an acknowledgement are stored before any of
  // them goes out, in one batch.
  if (nrecs > 0) {
    if (run.recs.size() < nrecs) {
      run.recs.resize(nrecs);
    }
    std::size_t r = 0;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const RunScratch::Item& it = run.items[i];
      if (it.skip || it.qos == 0) {
        continue;
      }
      packet::Publish& rec = run.recs[r++];
      rec.Message.Topic.assign(msgs[i]->Topic);
      rec.Message.Payload = msgs[i]->Payload;
      rec.Message.QOS = it.qos;
      rec.Message.Retain = msgs[i]->Retain;
      rec.Dup = false;
      rec.ID = it.id;
      run.saves.push_back(&rec);
    }
    const bool saved =
        static_cast<bool>(ctx_.pstore.SavePackets(store::kDirectionOut, clientID_, run.saves));
    for (std::size_t i = 0; i < r; ++i) {
      run.recs[i].Message.Payload = Bytes();  // no payload kept past the run
    }
    if (!saved) {
      ok = false;
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        RunScratch::Item& it = run.items[i];
        if (!it.skip && it.qos > 0) {
          it.skip = true;
          total -= packet::PublishLen(*msgs[i], it.qos);
        }
      }
    }
  }
  if (total == 0) {
    return ok;
  }
  // Encoded straight into the Outbox in one reservation and sent at once.
  Result<std::span<std::uint8_t>> room = out_->Reserve(total);
  if (!room) {
    return false;
  }
  std::size_t used = 0;
  std::int64_t packets = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const RunScratch::Item& it = run.items[i];
    if (it.skip) {
      continue;
    }
    Result<std::size_t> n =
        packet::EncodePublish(room->subspan(used), *msgs[i], it.qos, false, it.id);
    if (!n) {
      continue;
    }
    used += *n;
    ++packets;
  }
  out_->Commit(used, true);
  ctx_.stats.MessageSend.fetch_add(packets, std::memory_order_relaxed);
  ctx_.stats.TotalSend.fetch_add(static_cast<std::int64_t>(used), std::memory_order_relaxed);
  return ok;
}

}  // namespace brontel::broker
