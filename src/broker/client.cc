#include "broker/client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <utility>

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

// Reads exactly dst.size() bytes. An end of stream before any byte of a new
// packet is EOF; anywhere else it is "unexpected EOF".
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

// The fixed header: 2 bytes, or 5 when the remaining-length integer does not
// end within them. Leaves the detection bytes in `head`.
Result<Client::Header> Client::readHeader(bufpool::Buffer& head) {
  std::span<std::uint8_t> bytes = head.span();
  if (Status s = readFull(bytes.first(2), false); !s) {
    return Fail(s.error());
  }
  Header h;
  packet::Detection det = packet::DetectPacket(bytes.first(2));
  h.detected = 2;
  if (det.length == 0) {
    if (Status s = readFull(bytes.subspan(2, 3), true); !s) {
      return Fail(s.error());
    }
    det = packet::DetectPacket(bytes.first(5));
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

// Reads the rest of the packet into a pooled buffer and decodes it into rec.
Status Client::readPacket(packet::Generic& rec, const bufpool::Buffer& head, const Header& h) {
  bufpool::Buffer body = engine_.Pool->Alloc(h.length);
  std::memcpy(body.data(), head.data(), h.detected);
  Status s = readFull(body.span().subspan(h.detected), true);
  if (s) {
    Result<std::size_t> n = rec.Decode(body.span());
    if (!n) {
      s = Fail(n.error());
    }
  }
  engine_.Pool->Free(std::move(body));
  if (!s) {
    return s;
  }
  engine_.MessageReceived.fetch_add(1, std::memory_order_relaxed);
  engine_.TotalReceived.fetch_add(static_cast<std::int64_t>(h.length), std::memory_order_relaxed);
  return {};
}

Status Client::Receive() {
  bufpool::Buffer head = engine_.PoolHeader->Alloc(5);
  Result<Header> h = readHeader(head);
  if (!h) {
    engine_.PoolHeader->Free(std::move(head));
    return Fail(h.error());
  }
  Status s;
  switch (static_cast<std::uint8_t>(h->type)) {
    case packet::kPublish: {
      auto rec = engine_.PoolPubPkt.Get();
      s = readPacket(*rec, head, *h);
      if (s) s = dispatch(*rec);
      break;
    }
    case packet::kSubscribe: {
      auto rec = engine_.PoolSubPkt.Get();
      s = readPacket(*rec, head, *h);
      if (s) s = dispatch(*rec);
      break;
    }
    case packet::kUnsubscribe: {
      auto rec = engine_.PoolUnSubPkt.Get();
      s = readPacket(*rec, head, *h);
      if (s) s = dispatch(*rec);
      break;
    }
    case packet::kPingreq: {
      packet::Pingreq rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kConnect: {
      packet::Connect rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kConnack: {
      packet::Connack rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kPuback: {
      packet::Puback rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kPubrec: {
      packet::Pubrec rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kPubrel: {
      packet::Pubrel rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kPubcomp: {
      packet::Pubcomp rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kSuback: {
      packet::Suback rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kUnsuback: {
      packet::Unsuback rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kPingresp: {
      packet::Pingresp rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    case packet::kDisconnect: {
      packet::Disconnect rec;
      s = readPacket(rec, head, *h);
      if (s) s = dispatch(rec);
      break;
    }
    default:
      s = Fail(packet::ErrInvalidPacketType);
      break;
  }
  engine_.PoolHeader->Free(std::move(head));
  return s;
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
  switch (static_cast<std::uint8_t>(type)) {
    case packet::kConnect:
      return Fail(ErrDupConnect);
    case packet::kPublish:
      return processPublish(static_cast<packet::Publish&>(pkt));
    case packet::kPuback:
      (void)engine_.pstore->DeletePacket(store::kDirectionOut, clientID_,
                                         static_cast<packet::Puback&>(pkt).ID);
      return {};
    case packet::kPubcomp:
      (void)engine_.pstore->DeletePacket(store::kDirectionOut, clientID_,
                                         static_cast<packet::Pubcomp&>(pkt).ID);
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
