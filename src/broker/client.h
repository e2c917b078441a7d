// One MQTT connection: its reader, the CONNECT handshake, the message flows
// and the write path every reply and delivery takes.
//
// A Client is shared (std::shared_ptr) by its poller registration, the task
// handling its current readiness report, its null-connection timer and the
// backend's routing trees; the connection closes when the last holder lets go.
// The reading side (Receive and the process* handlers) runs on one task at a
// time. Publish and Flush may run on any task at once: the writer's lock
// orders the writes, and the session has its own locks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "broker/worker_pool.h"
#include "bufpool/bufpool.h"
#include "deadline/deadline.h"
#include "packet/message.h"
#include "packet/packet.h"

namespace brontel::packet {
class Connect;
class Publish;
class Subscribe;
class Unsubscribe;
}  // namespace brontel::packet
namespace brontel::session {
class Session;
}
namespace brontel::flushwriter {
class Writer;
}
namespace brontel::poller {
class Desc;
}

namespace brontel::broker {

class Engine;

// Texts of the errors that end a connection; the engine's callback compares
// kErrNotAuthorized by text.
inline const Error ErrFirstConnect{"first connect error"};
inline const Error ErrDupConnect{"dup connect"};
inline const Error ErrNotAuthorized{"ErrNotAuthorized"};
inline const Error ErrPingLimit{"ping limit disconnect"};
inline const Error ErrPubLimit{"pub limit disconnect"};
inline const Error ErrSafeDisconnect{"safe disconnect"};
inline const Error ErrReadBody{"read body err"};
inline const Error ErrReadLimit{"packetLength > readLimit"};
inline const Error ErrUnexpectedEOF = deadline::ErrUnexpectedEOF;
inline const Error ErrEOF = deadline::ErrEOF;
inline const Error ErrEventReadHup{"EventReadHupError"};
// A socket error reported without a hang-up.
inline const Error ErrEventErr{"EventErrError"};
// A remaining-length integer written in more bytes than it needs.
inline const Error ErrOverlongLength{"malformed remaining length"};

// Connection states (Client::state()).
inline constexpr std::uint32_t kStateConnecting = 0;
inline constexpr std::uint32_t kStateConnected = 1;
inline constexpr std::uint32_t kStateDisconnected = 2;

// Local time as "2006-01-02 15:04:05.999999999 -0700 MST": the fraction
// without trailing zeros (none when whole), then the zone offset and its
// abbreviation. The value kept on the deny list starts with it.
std::string LocalTimeText(std::chrono::system_clock::time_point tp);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;

  // Wraps an accepted connection in the deadline wrapper (`Atimeout`), makes the delayed-flush
  // writer (delay `PubFlush` ms) and starts the null-connection timer, which
  // shuts the connection down after `NullStoreTtl` seconds unless a login was
  // accepted by then.
  [[nodiscard]] static std::shared_ptr<Client> newClient(Engine& engine,
                                                         std::unique_ptr<deadline::TcpConn> conn);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Reads and handles exactly one packet. Any error ends the connection (the
  // engine then stops watching it and, unless it is ErrNotAuthorized, calls
  // cleanup). Requires: called by one task at a time.
  [[nodiscard]] Status Receive();

  // Receive, then every further packet that already lies complete in the
  // read-ahead buffer, one at a time and in order, at most `max` in all.
  // Returns how many were handled, or the first error (which ends the
  // connection as Receive's does). Deletions of acknowledged packets from
  // the store are made in one batch at the end. Requires: max >= 1; called
  // by one task at a time.
  [[nodiscard]] Result<int> ReceiveSome(int max);

  // The end of a connection: publishes the will of a connected client (not
  // after DISCONNECT) and lets the backend terminate it. Returns the first
  // error met, starting with `err`.
  Status cleanup(const Error& err);

  // Delivers a message to this client: QoS lowered to its matching
  // subscription, a packet identifier and a stored copy for QoS 1 and 2,
  // written with the delayed flush. Safe from any task; may block on the
  // writer for at most the write deadline.
  [[nodiscard]] Status Publish(const packet::Message& msg);

  // Delivers a run of routed messages in order, as Publish does each, and
  // ignores the results. Called by the publish workers, one run at a time
  // per client.
  void PublishRun(std::span<const MessagePtr> msgs);

  // The queue of this client's deliveries waiting for a publish worker.
  DeliveryLane& lane() { return lane_; }

  // Sends whatever the writer holds, at once.
  Status Flush();

  // Encodes `pkt` into a pooled buffer and writes it; `async` leaves it to the
  // delayed flush, otherwise everything buffered goes out at once.
  [[nodiscard]] Status send(const packet::Generic& pkt, bool async);

  // Accessors.
  const std::shared_ptr<session::Session>& Session() const { return session_; }
  bool CleanSession() const { return cleanSession_; }
  const std::string& ClientID() const { return clientID_; }
  // "host:port" of the peer ("[v6addr]:port" for IPv6).
  std::string RemoteAddr() const;
  std::uint32_t state() const { return state_.load(); }
  // True until a CONNECT has been fully handled.
  bool first() const { return first_.load(std::memory_order_acquire); }
  // True while Publish writes to this client; a hint for choosers, not a lock.
  bool working() const { return working_.load(std::memory_order_relaxed); }
  Engine& engine() const { return engine_; }
  int fd() const { return fd_; }

  // The engine's registration of this connection with its poller.
  poller::Desc* desc() const { return desc_.get(); }
  void set_desc(std::unique_ptr<poller::Desc> desc);

  // Shuts the connection down in both directions (the peer sees the end and
  // a pending registration reports a hang-up). Safe from any task.
  void shutdownConn();

  // True when bytes are waiting to be read on the connection right now.
  bool hasPendingInput() const;

  // Bytes read ahead from the connection and not yet handled.
  std::size_t Buffered() const { return rend_ - rpos_; }

  // True when another packet can likely be received at once: bytes wait in
  // the read-ahead buffer, or the last read filled it and the socket holds
  // more. Requires: on the reading task.
  bool MoreInput() const;

 private:
  Client(Engine& engine, std::unique_ptr<deadline::TcpConn> conn);

  // What the fixed header told: total length, type, and how many bytes the
  // detection read (2 or 5).
  struct Header {
    std::size_t length = 0;
    packet::Type type;
    std::size_t detected = 0;
  };

  // Identifiers of PUBACK and PUBCOMP packets whose stored packets are yet
  // to be deleted.
  struct AckBatch {
    std::array<packet::ID, 128> ids;
    std::size_t n = 0;
  };

  [[nodiscard]] Status receiveOne();
  bool completePacketBuffered() const;
  void acknowledged(packet::ID id);
  void flushAcks(AckBatch& acks);
  [[nodiscard]] Status readFull(std::span<std::uint8_t> dst, bool started);
  [[nodiscard]] Status fillTo(std::size_t n, bool started);
  void consume(std::size_t n);
  [[nodiscard]] Result<Header> readHeader();
  [[nodiscard]] Status readPacket(packet::Generic& rec, const Header& h);
  template <typename T>
  [[nodiscard]] Status receiveAs(const Header& h);
  template <typename Pool>
  [[nodiscard]] Status receivePooled(const Header& h, Pool& pool);
  [[nodiscard]] Status dispatch(packet::Generic& pkt);
  [[nodiscard]] Status processConnect(packet::Connect& pkt);
  [[nodiscard]] Status processPingreq();
  [[nodiscard]] Status processDisconnect();
  [[nodiscard]] Status processPublish(packet::Publish& pkt);
  [[nodiscard]] Status processPubrec(packet::ID id);
  [[nodiscard]] Status processPubrel(packet::ID id);
  [[nodiscard]] Status processSubscribe(packet::Subscribe& pkt);
  [[nodiscard]] Status processUnsubscribe(packet::Unsubscribe& pkt);
  [[nodiscard]] Status handleMessage(const packet::Message& msg);
  void worked() { working_.store(false, std::memory_order_relaxed); }
  void addDeny(std::string_view what);
  void startNullTimer();

  // Fields, in the order of the client record.
  std::atomic<std::uint32_t> state_{kStateConnecting};
  Engine& engine_;
  std::shared_ptr<deadline::Deadliner> conn_;  // shared with the writer
  std::unique_ptr<flushwriter::Writer> writer_;
  std::string clientID_;
  bool cleanSession_ = false;
  // Set once on the reading task before the client becomes visible to any
  // other task (the backend's trees publish it under their locks).
  std::shared_ptr<session::Session> session_;
  std::atomic<bool> first_{true};
  std::optional<Clock::time_point> pubLimitTime_;
  std::optional<Clock::time_point> pingLimitTime_;
  std::atomic<bool> working_{false};

  // Read-ahead: one read takes as many bytes as are waiting (up to
  // kReadAhead), and the packets among them are handled one by one. The
  // buffer comes from the engine's pool and goes back once it is empty.
  // Used by the reading task only.
  static constexpr std::size_t kReadAhead = 16384;
  bufpool::Buffer rbuf_;
  std::size_t rpos_ = 0;  // first byte not yet handled
  std::size_t rend_ = 0;  // end of the bytes read
  bool last_fill_full_ = false;
  AckBatch* acks_ = nullptr;  // set while ReceiveSome runs

  const int fd_;  // the connection's descriptor, owned by conn_
  std::unique_ptr<poller::Desc> desc_;
  Timer null_timer_;
  DeliveryLane lane_;
};

}  // namespace brontel::broker
