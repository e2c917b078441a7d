#pragma once

// Network is the network side of a membership instance: it takes datagrams
// and streams from the Transport, unwraps their envelopes and routes the
// messages to the Handlers, and it sends packets and streams on behalf of
// the probe, gossip and state-exchange logic.
//
// Tasks: packetListen (pings, indirect pings, acks and nacks are handled
// right there), packetHandler (suspect, alive, dead and user messages, taken
// from two hand-off lists, alive first and newest first), streamListen, and
// one executor task per accepted stream (at most kMaxStreamHandlers at once).
// Locks: msg_queue_mu_ guards the two lists only and is never held while
// calling out; streams_mu_ guards the set of open streams.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "membership/handlers.h"
#include "membership/logger.h"
#include "membership/messages.h"
#include "membership/security.h"
#include "membership/stream.h"
#include "membership/transport.h"

namespace brontel::membership {

struct NetworkConfig {
  std::chrono::nanoseconds TCPTimeout = std::chrono::seconds(10);
  std::size_t UDPBufferSize = 1400;
  std::size_t HandoffQueueDepth = 1024;
  bool EnableCompression = true;
  bool GossipVerifyIncoming = true;
  bool GossipVerifyOutgoing = true;
  std::uint8_t ProtocolVersion = 2;
  // The own gossip port, used to fix up ports of received state records.
  std::uint16_t GossipPort = 0;
  // Null when no keyring is configured; shared with the instance.
  std::shared_ptr<Keyring> keyring;
  Logger logger;
};

inline constexpr int maxPushPullRequests = 128;
inline constexpr int kMaxStreamHandlers = 256;

// One queued message: the type, the body after the type byte (its own
// exact-size copy) and the sender.
struct MsgHandoff {
  MessageType msgType = MessageType::pingMsg;
  std::string buf;
  std::string from;
};

class Network {
 public:
  // `transport` and `handlers` must outlive the Network.
  Network(NetworkConfig config, Transport& transport, Handlers& handlers);
  ~Network();  // Stop()
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts streamListen, packetListen and packetHandler.
  void Start();
  // Ends the tasks (queued messages are abandoned), interrupts open streams
  // and waits for their tasks. Call after the transport was shut down.
  void Stop();

  // ---- intake ----
  void ingestPacket(std::string_view buf, const std::string& from, TimePoint timestamp);
  void handleCommand(std::string_view buf, const std::string& from, TimePoint timestamp);
  void handleCompound(std::string_view body, const std::string& from, TimePoint timestamp);
  void handleCompressed(std::string_view body, const std::string& from, TimePoint timestamp);
  std::optional<MsgHandoff> getNextMessage();
  // Serves one accepted stream; closes it when done.
  void handleConn(std::unique_ptr<Conn> conn);

  // ---- sending ----
  template <typename R>
  [[nodiscard]] Status encodeAndSendMsg(const std::string& addr, MessageType t, const R& record) {
    return sendMsg(addr, encode(t, record));
  }
  // Sends `msg` with as many piggybacked broadcasts as fit.
  [[nodiscard]] Status sendMsg(const std::string& addr, std::string msg);
  // Compresses, checksums (for members with PMax >= 5; `node_pmax` is the
  // PMax of the destination member, nullopt to look it up by the host text),
  // encrypts and sends one datagram.
  [[nodiscard]] Status rawSendMsgPacket(const std::string& addr,
                                        std::optional<std::uint8_t> node_pmax, std::string msg);
  // Compresses, encrypts and writes one stream message.
  [[nodiscard]] Status rawSendMsgStream(Conn& conn, std::string bytes);
  [[nodiscard]] Status sendUserMsg(const std::string& addr, std::string_view bytes);
  [[nodiscard]] Status readUserMsg(StreamReader& reader);
  // readStream with this member's keyring and verification setting.
  [[nodiscard]] Result<StreamMessage> readStream(Conn& conn);

  // Public sends: a user message as a packet, or as a stream.
  [[nodiscard]] Status SendTo(const std::string& addr, std::string_view msg);
  [[nodiscard]] Status SendReliable(const std::string& addr, std::string_view msg);

  // Encryption version used for sending: 0 with protocol version 1, else 1.
  std::uint8_t encryptionVersion() const { return config_.ProtocolVersion < 2 ? 0 : 1; }
  bool encryptionEnabled() const;

  // Counters (membership.udp.sent, membership.tcp.sent, membership.tcp.accept).
  std::int64_t udp_sent() const { return udp_sent_.load(); }
  std::int64_t tcp_sent() const { return tcp_sent_.load(); }
  std::int64_t tcp_accept() const { return tcp_accept_.load(); }

  void log(std::string_view line) const;

 private:
  void packetListen() noexcept;
  void streamListen() noexcept;
  void packetHandler() noexcept;
  void queueMessage(MessageType t, std::string_view body, const std::string& from);
  void handleCommandAt(std::string_view buf, const std::string& from, TimePoint timestamp,
                       int depth);
  void sendErrResp(Conn& conn, const std::string& text);
  void serveConn(Conn& conn);

  const NetworkConfig config_;
  Transport& transport_;
  Handlers& handlers_;

  std::mutex msg_queue_mu_;
  std::deque<MsgHandoff> high_priority_;  // guarded by msg_queue_mu_
  std::deque<MsgHandoff> low_priority_;   // guarded by msg_queue_mu_
  Chan<bool> handoff_ch_{1};

  std::atomic<bool> stopping_{false};
  std::atomic<int> push_pull_req_{0};

  std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  std::set<Conn*> streams_;  // open streams being served; guarded by streams_mu_
  int pending_streams_ = 0;  // stream tasks started and not finished; guarded by streams_mu_

  std::atomic<std::int64_t> udp_sent_{0};
  std::atomic<std::int64_t> tcp_sent_{0};
  std::atomic<std::int64_t> tcp_accept_{0};

  std::vector<std::jthread> threads_;
};

}  // namespace brontel::membership
