#include "broker/client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "broker/backend.h"
#include "broker/engine.h"
#include "bufpool/bufpool.h"
#include "flushwriter/flushwriter.h"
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

Client::Client(Engine& engine, std::unique_ptr<deadline::TcpConn> conn)
    : engine_(engine), fd_(conn->fd()) {
  conn_ = std::make_shared<deadline::Deadliner>(std::move(conn), engine.Atimeout);
  writer_ =
      std::make_unique<flushwriter::Writer>(conn_, std::chrono::milliseconds(engine.PubFlush));
}

Client::~Client() { null_timer_.Stop(); }

std::shared_ptr<Client> Client::newClient(Engine& engine, std::unique_ptr<deadline::TcpConn> conn) {
  std::shared_ptr<Client> c(new Client(engine, std::move(conn)));
  c->startNullTimer();
  return c;
}

void Client::startNullTimer() {
  // The timer holds the client: a connection whose reading stopped (refused
  // login, bad first packet) stays until the timer ends it.
  std::shared_ptr<Client> self = shared_from_this();
  null_timer_ = TimerService::Default().AfterFunc(std::chrono::seconds(engine_.NullStoreTtl),
                                                  [self]() mutable {
                                                    if (self->state_.load() == kStateConnecting) {
                                                      self->shutdownConn();
                                                    }
                                                    self.reset();
                                                  });
}

void Client::set_desc(std::unique_ptr<poller::Desc> desc) { desc_ = std::move(desc); }

void Client::shutdownConn() { (void)conn_->Close(); }

bool Client::hasPendingInput() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    return false;
  }
  return n > 0;
}

std::string Client::RemoteAddr() const { return conn_->RemoteAddr(); }

// Reads exactly dst.size() bytes straight from the connection. An end of
// stream before any byte of a new packet is EOF; anywhere else it is
// "unexpected EOF".
Status Client::readFull(std::span<std::uint8_t> dst, bool started) {
  std::size_t got = 0;
  while (got < dst.size()) {
    Result<std::size_t> n = conn_->Read(dst.subspan(got));
    if (!n) {
      if (n.error() == deadline::ErrEOF) {
        return Fail(got == 0 && !started ? ErrEOF : ErrUnexpectedEOF);
      }
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

// Makes at least `n` bytes (n <= kReadAhead) wait in the read-ahead buffer,
// taking the buffer from the pool first. Each read takes whatever the socket
// has, up to the free space, and waits (up to the deadline) only while fewer
// than `n` bytes are there. `started`: the bytes belong to a packet whose
// first byte was already read.
Status Client::fillTo(std::size_t n, bool started) {
  if (rbuf_.data() == nullptr) {
    rbuf_ = engine_.Pool->Alloc(kReadAhead);
    rpos_ = 0;
    rend_ = 0;
  }
  if (rend_ - rpos_ >= n) {
    return {};
  }
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    Result<std::size_t> got =
        conn_->Read(std::span<std::uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!got) {
      if (got.error() == deadline::ErrEOF) {
        return Fail(rend_ == rpos_ && !started ? ErrEOF : ErrUnexpectedEOF);
      }
      return Fail(got.error());
    }
    rend_ += *got;
    last_fill_full_ = rend_ == rbuf_.size();
  }
  return {};
}

// Drops `n` handled bytes; an emptied buffer goes back to the pool, so a
// connection between packets holds none.
void Client::consume(std::size_t n) {
  rpos_ += n;
  if (rpos_ == rend_ && rbuf_.data() != nullptr) {
    engine_.Pool->Free(std::move(rbuf_));
    rbuf_ = bufpool::Buffer();
    rpos_ = 0;
    rend_ = 0;
  }
}

// The fixed header: 2 bytes, or 5 when the remaining-length integer does not
// end within them. The detection bytes stay buffered.
Result<Client::Header> Client::readHeader() {
  if (Status s = fillTo(2, false); !s) {
    return Fail(s.error());
  }
  Header h;
  packet::Detection det = packet::DetectPacket({rbuf_.data() + rpos_, 2});
  h.detected = 2;
  if (det.length == 0) {
    if (Status s = fillTo(5, true); !s) {
      return Fail(s.error());
    }
    det = packet::DetectPacket({rbuf_.data() + rpos_, 5});
    h.detected = 5;
  }
  if (det.length < 1) {
    return Fail(ErrReadBody);
  }
  if (static_cast<std::int64_t>(det.length) > engine_.MaxPackLen) {
    return Fail(ErrReadLimit);
  }
  if (det.length < h.detected) {
    // The remaining length was written in more bytes than it needs, so the
    // detection read into what cannot belong to this packet.
    return Fail(ErrOverlongLength);
  }
  h.length = det.length;
  h.type = det.type;
  return h;
}

// Reads the rest of the packet and decodes it into rec. A packet that fits
// the read-ahead buffer is decoded where it lies; a larger one is gathered
// in a buffer of its own, reading no byte beyond it.
Status Client::readPacket(packet::Generic& rec, const Header& h) {
  Result<std::size_t> n = std::size_t{0};
  if (h.length <= kReadAhead) {
    if (Status s = fillTo(h.length, true); !s) {
      return s;
    }
    n = rec.Decode({rbuf_.data() + rpos_, h.length});
    consume(h.length);
  } else {
    bufpool::Buffer body = engine_.Pool->Alloc(h.length);
    const std::size_t have = rend_ - rpos_;
    std::memcpy(body.data(), rbuf_.data() + rpos_, have);
    consume(have);
    Status s = readFull(body.span().subspan(have), true);
    if (s) {
      n = rec.Decode(body.span());
    }
    engine_.Pool->Free(std::move(body));
    if (!s) {
      return s;
    }
  }
  if (!n) {
    return Fail(n.error());
  }
  engine_.MessageReceived.fetch_add(1, std::memory_order_relaxed);
  engine_.TotalReceived.fetch_add(static_cast<std::int64_t>(h.length), std::memory_order_relaxed);
  return {};
}

// Decodes the packet into a record of type T and hands it to dispatch.
template <typename T>
Status Client::receiveAs(const Header& h) {
  T rec;
  if (Status s = readPacket(rec, h); !s) {
    return s;
  }
  return dispatch(rec);
}

// The same with a record from `pool`, which goes back when this returns.
template <typename Pool>
Status Client::receivePooled(const Header& h, Pool& pool) {
  auto rec = pool.Get();
  if (Status s = readPacket(*rec, h); !s) {
    return s;
  }
  return dispatch(*rec);
}

Status Client::Receive() { return receiveOne(); }

Result<int> Client::ReceiveSome(int max) {
  AckBatch acks;
  acks_ = &acks;
  int n = 0;
  Status s;
  do {
    s = receiveOne();
    ++n;
  } while (s && n < max && completePacketBuffered());
  acks_ = nullptr;
  flushAcks(acks);
  if (!s) {
    return Fail(s.error());
  }
  return n;
}

// The identifier of a PUBACK or PUBCOMP: its packet leaves the store. Within
// ReceiveSome the deletions are gathered and made in one batch once the
// buffered packets are handled; no other packet of this client is handled
// in between, so no other step of it sees the difference.
void Client::acknowledged(packet::ID id) {
  if (acks_ == nullptr) {
    (void)engine_.pstore->DeletePacket(store::kDirectionOut, clientID_, id);
    return;
  }
  if (acks_->n == acks_->ids.size()) {
    flushAcks(*acks_);
  }
  acks_->ids[acks_->n++] = id;
}

void Client::flushAcks(AckBatch& acks) {
  if (acks.n == 1) {
    (void)engine_.pstore->DeletePacket(store::kDirectionOut, clientID_, acks.ids[0]);
  } else if (acks.n > 1) {
    (void)engine_.pstore->DeletePackets(store::kDirectionOut, clientID_,
                                        std::span<const packet::ID>(acks.ids.data(), acks.n));
  }
  acks.n = 0;
}

bool Client::completePacketBuffered() const {
  const std::size_t have = rend_ - rpos_;
  if (have < 2) {
    return false;
  }
  const std::uint8_t* p = rbuf_.data() + rpos_;
  packet::Detection det = packet::DetectPacket({p, std::min<std::size_t>(have, 2)});
  if (det.length == 0 && have >= 5) {
    det = packet::DetectPacket({p, 5});
  }
  // An undetectable or bad header is complete enough: reading it fails at
  // once, without waiting for more bytes.
  return det.length == 0 ? have >= 5 : det.length <= have || det.length < 2;
}

Status Client::receiveOne() {
  Result<Header> h = readHeader();
  if (!h) {
    return Fail(h.error());
  }
  switch (static_cast<std::uint8_t>(h->type)) {
    case packet::kPublish:
      return receivePooled(*h, engine_.PoolPubPkt);
    case packet::kSubscribe:
      return receivePooled(*h, engine_.PoolSubPkt);
    case packet::kUnsubscribe:
      return receivePooled(*h, engine_.PoolUnSubPkt);
    case packet::kPingreq:
      return receiveAs<packet::Pingreq>(*h);
    case packet::kConnect:
      return receiveAs<packet::Connect>(*h);
    case packet::kConnack:
      return receiveAs<packet::Connack>(*h);
    case packet::kPuback:
      return receiveAs<packet::Puback>(*h);
    case packet::kPubrec:
      return receiveAs<packet::Pubrec>(*h);
    case packet::kPubrel:
      return receiveAs<packet::Pubrel>(*h);
    case packet::kPubcomp:
      return receiveAs<packet::Pubcomp>(*h);
    case packet::kSuback:
      return receiveAs<packet::Suback>(*h);
    case packet::kUnsuback:
      return receiveAs<packet::Unsuback>(*h);
    case packet::kPingresp:
      return receiveAs<packet::Pingresp>(*h);
    case packet::kDisconnect:
      return receiveAs<packet::Disconnect>(*h);
    default:
      return Fail(packet::ErrInvalidPacketType);
  }
}

bool Client::MoreInput() const {
  if (rend_ > rpos_) {
    return true;
  }
  // The last read took all the room there was, so the socket likely holds
  // more; otherwise it was drained then and the poller reports what comes.
  return last_fill_full_ && hasPendingInput();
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
  if (acks_ != nullptr && acks_->n > 0 && type != packet::kPuback && type != packet::kPubcomp) {
    // Gathered deletions come first: this packet may store under the same
    // identifier (PUBREC) or look at the store.
    flushAcks(*acks_);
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

  Result<bool> accepted = engine_.Backend->Authenticate(self, pkt.Username, pkt.Password);
  if (!accepted) {
    return Fail(accepted.error());
  }
  packet::Connack ack;
  if (!*accepted) {
    ack.ReturnCode = packet::kConnackNotAuthorized;
    if (Status s = send(ack, false); !s) {
      return s;
    }
    return Fail(ErrNotAuthorized);
  }
  state_.store(kStateConnected);
  // The null-connection timer acts only before a login is accepted; let it
  // go now rather than hold its record for the life of the connection.
  null_timer_.Stop();
  null_timer_ = Timer();

  Result<SetupResult> setup = engine_.Backend->Setup(self, clientID_);
  if (!setup) {
    return Fail(setup.error());
  }
  if (!setup->session) {
    return Fail(ErrBackendClosing);
  }
  if (pkt.CleanSession) {
    (void)setup->session->Reset();
    (void)engine_.pstore->ResetPackets(clientID_);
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
  if (Status s = send(ack, false); !s) {
    return s;
  }

  // Packets sent before and never acknowledged go out again, PUBLISH with DUP.
  auto stored = engine_.pstore->AllPackets(store::kDirectionOut, clientID_);
  if (!stored) {
    return Fail(stored.error());
  }
  for (auto& p : *stored) {
    if (p->Type() == packet::kPublish) {
      static_cast<packet::Publish&>(*p).Dup = true;
    }
    if (Status s = send(*p, true); !s) {
      return s;
    }
  }

  if (!pkt.CleanSession) {
    auto subs = session_->AllSubscriptions();
    if (!subs) {
      return Fail(subs.error());
    }
    for (const session::SubscriptionRef& sub : *subs) {
      if (Status s = engine_.Backend->Subscribe(self, *sub); !s) {
        return s;
      }
    }
    if (Status s = engine_.Backend->QueueOffline(self); !s) {
      return s;
    }
  }
  return {};
}

void Client::addDeny(std::string_view what) {
  std::string value = LocalTimeText(std::chrono::system_clock::now());
  value += what;
  (void)engine_.sessionStore->AddDenyStore(clientID_, value, engine_.DenyStoreTtl);
}

Status Client::processPingreq() {
  if (engine_.PingLimitTimeup.count() > 0) {
    const auto now = Clock::now();
    if (pingLimitTime_ && now < *pingLimitTime_) {
      addDeny(":ping limit");
      return Fail(ErrPingLimit);
    }
    pingLimitTime_ = now + engine_.PingLimitTimeup;
  }
  return send(kPingresp, true);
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
      if (Status s = engine_.Backend->PublishMono(*will); !s) {
        keep(s.error());
      }
    }
  }
  if (state_.load() != kStateConnecting) {
    if (Status s = engine_.Backend->Terminate(shared_from_this(), result); !s) {
      keep(s.error());
    }
    // The peer learns of the end now, not when the last holder of this
    // client lets go (the null-connection timer may hold it a while). A
    // client that never logged in is left to that timer.
    shutdownConn();
  }
  if (!have) {
    return {};
  }
  return Fail(result);
}

Status Client::send(const packet::Generic& pkt, bool async) {
  const std::size_t len = pkt.Len();
  bufpool::Buffer buf = engine_.Pool->Alloc(len);
  Result<std::size_t> n = pkt.Encode(buf.span());
  if (!n) {
    engine_.Pool->Free(std::move(buf));
    return Fail(n.error());
  }
  const deadline::IoResult w =
      async ? writer_->Write(buf.span()) : writer_->WriteAndFlush(buf.span());
  Status s;
  if (w.err) {
    s = Fail(*w.err);
  } else {
    engine_.MessageSend.fetch_add(1, std::memory_order_relaxed);
    engine_.TotalSend.fetch_add(static_cast<std::int64_t>(len), std::memory_order_relaxed);
  }
  engine_.Pool->Free(std::move(buf));
  return s;
}

Status Client::Flush() { return writer_->Flush(); }

// --- message flows ---

Status Client::processPublish(packet::Publish& pkt) {
  if (engine_.PubLimitTimeup.count() > 0) {
    const auto now = Clock::now();
    if (pubLimitTime_ && now < *pubLimitTime_) {
      addDeny(":pub limit");
      return Fail(ErrPubLimit);
    }
    pubLimitTime_ = now + engine_.PubLimitTimeup;
  }
  switch (pkt.Message.QOS) {
    case packet::QOSAtMostOnce:
      return handleMessage(pkt.Message);
    case packet::QOSAtLeastOnce: {
      if (Status s = handleMessage(pkt.Message); !s) {
        return s;
      }
      packet::Puback ack;
      ack.ID = pkt.ID;
      return send(ack, true);
    }
    default: {
      if (Status s = engine_.pstore->SavePacket(store::kDirectionIn, clientID_, pkt); !s) {
        return s;
      }
      packet::Pubrec rec;
      rec.ID = pkt.ID;
      return send(rec, true);
    }
  }
}

Status Client::handleMessage(const packet::Message& msg) {
  const std::shared_ptr<Client> self = shared_from_this();
  if (msg.Retain) {
    Status s = msg.Payload.empty() ? engine_.Backend->ClearRetained(self, msg.Topic)
                                   : engine_.Backend->StoreRetained(self, msg);
    if (!s) {
      return s;
    }
  }
  // The backend may hand the message to its workers and return before they
  // deliver it, so it gets a record of its own; the payload bytes are shared.
  auto routed = std::make_shared<packet::Message>(msg);
  routed->Retain = false;
  return engine_.Backend->Publish(self, std::move(routed));
}

Status Client::processPubrec(packet::ID id) {
  packet::Pubrel rel;
  rel.ID = id;
  if (Status s = engine_.pstore->SavePacket(store::kDirectionOut, clientID_, rel); !s) {
    return s;
  }
  return send(rel, true);
}

Status Client::processPubrel(packet::ID id) {
  auto stored = engine_.pstore->LookupPacket(store::kDirectionIn, clientID_, id);
  if (!stored) {
    return Fail(stored.error());
  }
  packet::Pubcomp comp;
  comp.ID = id;
  if (*stored && (*stored)->Type() == packet::kPublish) {
    if (Status s = handleMessage(static_cast<packet::Publish&>(**stored).Message); !s) {
      return s;
    }
    if (Status s = send(comp, true); !s) {
      return s;
    }
    (void)engine_.pstore->DeletePacket(store::kDirectionIn, clientID_, id);
    return {};
  }
  return send(comp, true);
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
    if (Status s = engine_.Backend->Subscribe(self, *sub); !s) {
      return s;
    }
    ack.ReturnCodes.push_back(sub->QOS);
  }
  if (Status s = send(ack, true); !s) {
    return s;
  }
  for (const packet::Subscription& f : pkt.Subscriptions) {
    if (Status s = engine_.Backend->QueueRetained(self, f.Topic); !s) {
      return s;
    }
  }
  return {};
}

Status Client::processUnsubscribe(packet::Unsubscribe& pkt) {
  const std::shared_ptr<Client> self = shared_from_this();
  for (const std::string& filter : pkt.Topics) {
    (void)engine_.Backend->Unsubscribe(self, filter);
    (void)session_->DeleteSubscription(filter);
  }
  packet::Unsuback ack;
  ack.ID = pkt.ID;
  return send(ack, true);
}

namespace {

// What one publish worker needs to deliver a run: a PUBLISH record per
// message, the records to store, and the bytes to write. Kept per thread so
// that a run allocates nothing once these have grown.
struct RunScratch {
  static constexpr std::size_t kOut = 32768;  // bytes written to the writer at once

  std::vector<packet::Publish> recs;
  std::vector<bool> skip;
  std::vector<const packet::Generic*> saves;
  std::unique_ptr<std::uint8_t[]> out = std::make_unique<std::uint8_t[]>(kOut);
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

void Client::PublishRun(std::span<const MessagePtr> msgs) {
  working_.store(true, std::memory_order_relaxed);
  const std::shared_ptr<session::Session> session = session_;
  if (!session) {
    worked();
    return;
  }
  thread_local RunScratch run;
  if (run.recs.size() < msgs.size()) {
    run.recs.resize(msgs.size());
  }
  run.skip.assign(msgs.size(), false);
  run.saves.clear();

  // Each message as Publish makes it: QoS lowered to the first matching
  // subscription, an identifier for QoS 1 and 2.
  CapCache caps;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const packet::Message& msg = *msgs[i];
    packet::Publish& rec = run.recs[i];
    rec.Message.Topic.assign(msg.Topic);
    rec.Message.Payload = msg.Payload;
    rec.Message.QOS = msg.QOS;
    rec.Message.Retain = msg.Retain;
    rec.Dup = false;
    rec.ID = 0;
    std::optional<packet::QOS> cap = caps.Find(msg.Topic);
    if (!cap) {
      Result<session::SubscriptionRef> sub = session->LookupSubscription(msg.Topic);
      if (!sub) {
        run.skip[i] = true;
        continue;
      }
      cap = *sub ? (*sub)->QOS : kNoCap;
      caps.Add(msg.Topic, *cap);
    }
    if (*cap < rec.Message.QOS) {
      rec.Message.QOS = *cap;
    }
    if (rec.Message.QOS > 0) {
      packet::ID id = session->NextID();
      if (id == 0) {
        id = session->NextID();
      }
      rec.ID = id;
      run.saves.push_back(&rec);
    }
  }
  // The packets that expect an acknowledgement are stored before any of
  // them goes out, in one batch.
  if (!run.saves.empty()) {
    if (!engine_.pstore->SavePackets(store::kDirectionOut, clientID_, run.saves)) {
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (run.recs[i].Message.QOS > 0) {
          run.skip[i] = true;
        }
      }
    }
  }
  // Then the encodings go to the writer in as few writes as fit the output
  // buffer: the same bytes in the same order as one write per packet.
  std::size_t used = 0;
  std::int64_t packets = 0;
  std::int64_t bytes = 0;
  bool failed = false;
  auto writeOut = [&] {
    if (used == 0 || failed) {
      return;
    }
    const deadline::IoResult w = writer_->Write({run.out.get(), used});
    if (w.err) {
      failed = true;
    } else {
      engine_.MessageSend.fetch_add(packets, std::memory_order_relaxed);
      engine_.TotalSend.fetch_add(bytes, std::memory_order_relaxed);
    }
    used = 0;
    packets = 0;
    bytes = 0;
  };
  for (std::size_t i = 0; i < msgs.size() && !failed; ++i) {
    if (run.skip[i]) {
      continue;
    }
    const packet::Publish& rec = run.recs[i];
    const std::size_t len = rec.Len();
    if (len > RunScratch::kOut) {
      writeOut();
      if (!failed && !send(rec, true)) {
        failed = true;
      }
      continue;
    }
    if (used + len > RunScratch::kOut) {
      writeOut();
    }
    if (failed) {
      break;
    }
    Result<std::size_t> n = rec.Encode({run.out.get() + used, len});
    if (!n) {
      continue;
    }
    used += len;
    ++packets;
    bytes += static_cast<std::int64_t>(len);
  }
  writeOut();
  // The records keep their topic storage but let go of the payloads.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    run.recs[i].Message.Payload = Bytes();
  }
  worked();
}

Status Client::Publish(const packet::Message& msg) {
  working_.store(true, std::memory_order_relaxed);
  // A pooled record: its topic keeps its storage between uses, so a delivery
  // allocates nothing.
  auto rec = engine_.PoolPubPkt.Get();
  rec->Message.Topic.assign(msg.Topic);
  rec->Message.Payload = msg.Payload;
  rec->Message.QOS = msg.QOS;
  rec->Message.Retain = msg.Retain;
  rec->Dup = false;
  rec->ID = 0;

  const std::shared_ptr<session::Session> session = session_;
  if (!session) {
    worked();
    return Fail(ErrBackendClosing);
  }
  Result<session::SubscriptionRef> sub = session->LookupSubscription(msg.Topic);
  if (!sub) {
    worked();
    return Fail(sub.error());
  }
  if (*sub && (*sub)->QOS < rec->Message.QOS) {
    rec->Message.QOS = (*sub)->QOS;
  }
  if (rec->Message.QOS > 0) {
    packet::ID id = session->NextID();
    if (id == 0) {
      id = session->NextID();
    }
    rec->ID = id;
    if (Status s = engine_.pstore->SavePacket(store::kDirectionOut, clientID_, *rec); !s) {
      worked();
      return s;
    }
  }
  Status s = send(*rec, true);
  worked();
  return s;
}

}  // namespace brontel::broker
