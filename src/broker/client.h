// One MQTT connection: its reader, the CONNECT handshake, the message flows
// and the write path every reply and delivery takes.
//
// A Client is shared (std::shared_ptr) by its poller registration, the task
// handling its current readiness report, its null-connection timer, the
// delivery lane of the worker pool and the backend's routing trees; the
// connection closes when the last holder lets go.
//
// The reading side (ReadSome, Drain and the process* handlers) runs on one
// task at a time and never waits: a packet that has not fully arrived stays
// in the read state until the next readiness report. Deliveries (DeliverRun,
// called by the publish workers, one run at a time per client) and the
// reading side meet in the Outbox, whose lock orders the writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "broker/backend.h"
#include "broker/client_context.h"
#include "broker/worker_pool.h"
#include "bufpool/bufpool.h"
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
namespace brontel::poller {
class Desc;
}

namespace brontel::broker {

class Outbox;

// Texts of the errors that end a connection; the engine's callback compares
// ErrNotAuthorized by text.
inline const Error ErrFirstConnect{"first connect error"};
inline const Error ErrDupConnect{"dup connect"};
inline const Error ErrNotAuthorized{"ErrNotAuthorized"};
inline const Error ErrPingLimit{"ping limit disconnect"};
inline const Error ErrPubLimit{"pub limit disconnect"};
inline const Error ErrSafeDisconnect{"safe disconnect"};
inline const Error ErrReadBody{"read body err"};
inline const Error ErrReadLimit{"packetLength > readLimit"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
inline const Error ErrEOF{"EOF"};
inline const Error ErrEventReadHup{"EventReadHupError"};
// A socket error reported without a hang-up.
inline const Error ErrEventErr{"EventErrError"};
// A remaining-length integer written in more bytes than it needs.
inline const Error ErrOverlongLength{"malformed remaining length"};
// The connection was ended because a newer one logged in with its identifier.
inline const Error ErrTakenOver{"session taken over"};

// Connection states (Client::state()).
inline constexpr std::uint32_t kStateConnecting = 0;
inline constexpr std::uint32_t kStateConnected = 1;
inline constexpr std::uint32_t kStateDisconnected = 2;

// Local time as "2006-01-02 15:04:05.999999999 -0700 MST": the fraction
// without trailing zeros (none when whole), then the zone offset and its
// abbreviation. The value kept on the deny list starts with it.
std::string LocalTimeText(std::chrono::system_clock::time_point tp);

// Orders the identifiers of packets sent and never acknowledged as they were
// first sent. Identifiers are taken in turn from a counter that wraps from
// 65535 to 1, and those in flight cover less than the whole range, so the
// oldest follows the largest gap between two of them (counted round the
// wrap). Works on the identifiers alone: no counter has to survive a crash.
void SortBySendOrder(std::vector<packet::ID>& ids);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes an accepted, non-blocking connection, makes its Outbox and starts
  // the null-connection timer, which shuts the connection down after
  // `NullStoreTtl` seconds unless a login was accepted by then.
  [[nodiscard]] static std::shared_ptr<Client> New(ClientContext& ctx, UniqueFd conn);

  // Only New makes clients (the key keeps the constructor to it, while
  // std::make_shared may still call it: one allocation per client).
  class Key {
    friend class Client;
    Key() = default;
  };
  Client(Key, ClientContext& ctx, UniqueFd conn);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Reads what the socket holds and handles every complete packet, at most
  // `budget` of them, without waiting for more bytes. Returns true when the
  // budget ran out while input is still at hand (the caller continues on a
  // new task), false when the socket is drained. Any error ends the
  // connection (the engine stops watching it and, unless it is
  // ErrNotAuthorized, cleans it up). Requires: one task at a time.
  [[nodiscard]] Result<bool> ReadSome(int budget);

  // The connection hung up: handles the packets that arrived before the
  // hang-up. Returns the error that ended them, or EOF. Requires: as ReadSome.
  [[nodiscard]] Error Drain();

  // The end of a connection: publishes the will of a connected client (not
  // after DISCONNECT) and lets the backend terminate it. Runs once; later
  // calls do nothing. Returns the first error met, starting with `err`.
  [[nodiscard]] Status cleanup(const Error& err);

  // Ends this connection because a newer one logged in with its identifier:
  // shuts it down and cleans it up as a broken connection (its will is
  // published) before returning.
  void TakeOver();

  // Delivers one message through this client's lane, behind every delivery
  // queued before it. False when the worker pool stopped.
  bool Deliver(MessagePtr msg);

  // Delivers, through this client's lane, the messages queued for its
  // persistent session while it was away.
  bool DeliverOffline();

  // Delivers a run of routed messages in order: QoS lowered to the matching
  // subscription, a packet identifier and a stored copy for QoS 1 and 2
  // (stored before any byte is sent), encoded straight into the Outbox and
  // flushed once. Called by the publish workers, one run at a time. False
  // when some message could not be stored or written.
  bool DeliverRun(std::span<const MessagePtr> msgs);

  // The queue of this client's deliveries waiting for a publish worker.
  DeliveryLane& lane() { return lane_; }

  // Sends whatever the Outbox holds, at once.
  [[nodiscard]] Status Flush();

  // Encodes `pkt` into the Outbox; `flush` sends it with everything queued.
  [[nodiscard]] Status send(const packet::Generic& pkt, bool flush);

  // Accessors.
  const std::shared_ptr<session::Session>& Session() const { return session_; }
  bool CleanSession() const { return cleanSession_; }
  const std::string& ClientID() const { return clientID_; }
  // "host:port" of the peer ("[v6addr]:port" for IPv6).
  std::string RemoteAddr() const;
  std::uint32_t state() const { return state_.load(); }
  // True until a CONNECT has been fully handled.
  bool first() const { return first_.load(std::memory_order_acquire); }
  // True while deliveries to this client wait or run; a hint for choosers.
  bool working() const { return lane_.Busy(); }
  int fd() const { return conn_.get(); }

  // The engine's registration of this connection with its poller.
  poller::Desc* desc() const { return desc_.get(); }
  void set_desc(std::unique_ptr<poller::Desc> desc);

  // Shuts the connection down in both directions (the peer sees the end and
  // a pending registration reports a hang-up). Safe from any task.
  void shutdownConn();

 private:
  // Reads once from the socket into the read state. Returns false when the
  // socket had nothing (EAGAIN).
  [[nodiscard]] Result<bool> readSocket();
  // Handles the next complete packet of the read state. Returns false when
  // no complete packet is there yet.
  [[nodiscard]] Result<bool> nextPacket();
  [[nodiscard]] Status handlePacket(std::span<const std::uint8_t> bytes, packet::Type type);
  template <typename T>
  [[nodiscard]] Status receiveAs(std::span<const std::uint8_t> bytes);
  template <typename Pool>
  [[nodiscard]] Status receivePooled(std::span<const std::uint8_t> bytes, Pool& pool);
  void consume(std::size_t n);
  bool partial() const { return big_ != nullptr || rend_ > rpos_; }
  void armReadDeadline();
  void onReadDeadline();
  void acknowledged(packet::ID id);
  void flushAcks();
  void releaseReadState();

  [[nodiscard]] Status dispatch(packet::Generic& pkt);
  [[nodiscard]] Status processConnect(packet::Connect& pkt);
  [[nodiscard]] Status processPingreq();
  [[nodiscard]] Status processDisconnect();
  [[nodiscard]] Status processPublish(packet::Publish& pkt);
  [[nodiscard]] Status processPubrec(packet::ID id);
  [[nodiscard]] Status processPubrel(packet::ID id);
  [[nodiscard]] Status processSubscribe(packet::Subscribe& pkt);
  [[nodiscard]] Status processUnsubscribe(packet::Unsubscribe& pkt);
  [[nodiscard]] Status handleMessage(packet::Message& msg, bool move);
  [[nodiscard]] Status resendStored();
  void drainOffline();
  void addDeny(std::string_view what);
  void startNullTimer();

  ClientContext& ctx_;
  std::atomic<std::uint32_t> state_{kStateConnecting};
  UniqueFd conn_;
  std::shared_ptr<Outbox> out_;  // shared with the write watcher while bytes wait
  std::string clientID_;
  bool cleanSession_ = false;
  // Set once on the reading task before the client becomes visible to any
  // other task (the backend's trees publish it under their locks).
  std::shared_ptr<session::Session> session_;
  std::atomic<bool> first_{true};
  std::atomic<bool> cleaned_{false};
  bool registered_ = false;  // holds its identifier in the registry
  std::optional<Clock::time_point> pubLimitTime_;
  std::optional<Clock::time_point> pingLimitTime_;

  // Read state, used by the reading task only. Packets up to kReadAhead
  // bytes are gathered in a pooled buffer (which goes back once it is
  // empty); a larger one in a buffer of its own that grows with the bytes
  // that arrive, never from the claimed length alone.
  static constexpr std::size_t kReadAhead = 16384;
  bufpool::Buffer rbuf_;
  std::size_t rpos_ = 0;  // first byte not yet handled
  std::size_t rend_ = 0;  // end of the bytes read
  std::unique_ptr<std::uint8_t[]> big_;
  std::size_t big_cap_ = 0;
  std::size_t big_have_ = 0;
  std::size_t big_len_ = 0;
  packet::Type big_type_;
  // Identifiers of PUBACK and PUBCOMP packets whose stored packets are yet
  // to be deleted: deleted in one batch at the end of a read burst, or once
  // kAckBatch have gathered. Allocated by the first acknowledgement, so a
  // connection that never receives QoS 1 or 2 carries no batch.
  static constexpr std::size_t kAckBatch = 128;
  std::vector<packet::ID> acks_;

  // The read deadline: a packet that stops arriving for the deadline ends
  // the connection. Shared with the timer's callback, hence atomic.
  std::atomic<bool> partial_{false};
  std::atomic<bool> deadline_armed_{false};
  std::atomic<std::int64_t> last_read_ns_{0};
  Timer read_timer_;  // created once, then only reset

  std::unique_ptr<poller::Desc> desc_;
  Timer null_timer_;
  DeliveryLane lane_;
};

}  // namespace brontel::broker
