/*
 * Runs the receive and send sides of the membership protocol over a Transport. Start launches
 * three tasks. streamListen passes each accepted connection to an executor task that serves one
 * request. packetListen decrypts, checks and unwraps each packet and answers probes inline through
 * Handlers, while the suspect, alive, dead and user messages it meets are put in two mutex-guarded
 * queues that packetHandler drains. Outgoing packets gain piggybacked broadcasts, compression, a
 * checksum and encryption in that order, the reverse of the receive path. Stop ends the tasks and
 * open streams, and the destructor calls it.
 */
#include "membership/net.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/executor.h"
#include "membership/envelope.h"

namespace brontel::membership {
namespace {

// How often the listening tasks look at the stop flag while idle.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

int typeNumber(MessageType t) { return static_cast<int>(t); }

}  // namespace

Network::Network(NetworkConfig config, Transport& transport, Handlers& handlers)
    : config_(std::move(config)), transport_(transport), handlers_(handlers) {}

// Stop also covers a Network that was never started: with no tasks and no streams its wait returns
// at once.
Network::~Network() { Stop(); }

void Network::log(std::string_view line) const {
  if (config_.logger) config_.logger(line);
}

// Encryption counts as enabled only with a keyring holding at least one key; otherwise packets are
// neither encrypted nor decrypted.
bool Network::encryptionEnabled() const {
  return config_.keyring != nullptr && !config_.keyring->empty();
}

void Network::Start() {
  // A second Start while the tasks exist does nothing.
  if (!threads_.empty()) return;
  threads_.emplace_back([this] { streamListen(); });
  threads_.emplace_back([this] { packetListen(); });
  threads_.emplace_back([this] { packetHandler(); });
}

void Network::Stop() {
  // The order matters. The flag ends both listen loops within one kIdlePoll, closing handoff_ch_
  // releases packetHandler from Pop, and joining before the abort loop means streamListen can
  // launch no new connection task. The wait also covers tasks counted in pending_streams_ that
  // have not yet registered in streams_; those see stopping_ in handleConn and return.
  stopping_.store(true);
  handoff_ch_.Close();
  threads_.clear();  // joins the three tasks
  std::unique_lock lock(streams_mu_);
  for (Conn* c : streams_) c->Abort();
  // The wait releases streams_mu_ while blocked, so finishing tasks can erase themselves and
  // decrement the counter.
  streams_cv_.wait(lock, [&] { return streams_.empty() && pending_streams_ == 0; });
}

// ---- intake ----

void Network::packetListen() noexcept {
  auto& ch = transport_.PacketCh();
  while (!stopping_.load()) {
    // An empty result from a closed channel ends the task; an empty result from an open one just
    // means the poll timed out.
    auto p = ch.PopFor(kIdlePoll);
    if (!p) {
      if (ch.closed()) return;
      continue;
    }
    ingestPacket(p->Buf, p->From, p->Timestamp);
  }
}

void Network::streamListen() noexcept {
  auto& ch = transport_.StreamCh();
  while (!stopping_.load()) {
    auto c = ch.PopFor(kIdlePoll);
    if (!c) {
      if (ch.closed()) return;
      continue;
    }
    std::unique_ptr<Conn> conn = std::move(*c);
    {
      std::scoped_lock lock(streams_mu_);
      // The slot is reserved under the lock before the task is launched, so the limit counts tasks
      // still waiting on the executor as well as running ones.
      if (pending_streams_ >= kMaxStreamHandlers) {
        log(fmt::format("[ERR] membership: Too many concurrent streams, closing {}",
                        LogAddress(conn->RemoteAddr())));
        continue;  // `conn` closes here
      }
      ++pending_streams_;
    }
    // The decrement and notify come only after handleConn has returned and destroyed the
    // connection, which Stop's wait relies on.
    Executor::Default().Go([this, conn = std::move(conn)]() mutable noexcept {
      handleConn(std::move(conn));
      std::scoped_lock lock(streams_mu_);
      --pending_streams_;
      streams_cv_.notify_all();
    });
  }
}

void Network::ingestPacket(std::string_view buf, const std::string& from, TimePoint timestamp) {
  std::string plain;
  // Every key in the keyring is tried. If decryption fails while GossipVerifyIncoming is off, the
  // packet is handled as the bytes that arrived. plain keeps decrypted bytes alive for the buf
  // view.
  if (encryptionEnabled()) {
    const std::vector<std::string> keys = config_.keyring->GetKeys();
    auto decrypted = decryptPayload(keys, buf, "");
    if (!decrypted) {
      if (config_.GossipVerifyIncoming) {
        log(fmt::format("[ERR] membership: Decrypt packet failed: {} {}", decrypted.error(),
                        LogAddress(from)));
        return;
      }
    } else {
      plain = std::move(*decrypted);
      buf = plain;
    }
  }
  // A hasCrcMsg packet is the type byte, a big-endian CRC-32, and the message it covers. For a
  // packet starting 0c 12 34 56 78, the expected value is 0x12345678. A hasCrcMsg packet shorter
  // than 5 bytes is not stripped and reaches the unsupported-type log in handleCommandAt.
  if (buf.size() >= 5 &&
      static_cast<std::uint8_t>(buf[0]) == static_cast<std::uint8_t>(MessageType::hasCrcMsg)) {
    const std::uint32_t crc = Crc32(buf.substr(5));
    std::uint32_t expected = 0;
    for (int i = 1; i <= 4; ++i) expected = (expected << 8) | static_cast<std::uint8_t>(buf[i]);
    if (crc != expected) {
      log(fmt::format("[WARN] membership: Got invalid checksum for UDP packet: {:x}, {:x}", crc,
                      expected));
      return;
    }
    buf.remove_prefix(5);
  }
  handleCommand(buf, from, timestamp);
}

void Network::handleCommand(std::string_view buf, const std::string& from, TimePoint timestamp) {
  handleCommandAt(buf, from, timestamp, 0);
}

// Like handleCompressed, this rebuilds the envelope with its type byte and starts again at depth
// 0, copying the body.
void Network::handleCompound(std::string_view body, const std::string& from, TimePoint timestamp) {
  handleCommandAt(std::string(1, static_cast<char>(MessageType::compoundMsg)) + std::string(body),
                  from, timestamp, 0);
}

void Network::handleCompressed(std::string_view body, const std::string& from,
                               TimePoint timestamp) {
  handleCommandAt(std::string(1, static_cast<char>(MessageType::compressMsg)) + std::string(body),
                  from, timestamp, 0);
}

void Network::handleCommandAt(std::string_view buf, const std::string& from, TimePoint timestamp,
                              int depth) {
  // depth counts envelopes already opened on this path. An empty part carries no type byte and is
  // ignored.
  if (buf.empty()) return;
  const auto t = static_cast<MessageType>(static_cast<std::uint8_t>(buf[0]));
  const std::string_view body = buf.substr(1);
  switch (t) {
    // Probes are answered on the calling task; gossip and user messages go through queueMessage to
    // packetHandler.
    case MessageType::pingMsg:
      handlers_.handlePing(body, from);
      return;
    case MessageType::indirectPingMsg:
      handlers_.handleIndirectPing(body, from);
      return;
    case MessageType::ackRespMsg:
      handlers_.handleAck(body, from, timestamp);
      return;
    case MessageType::nackRespMsg:
      handlers_.handleNack(body, from);
      return;
    case MessageType::suspectMsg:
    case MessageType::deadMsg:
    case MessageType::userMsg:
    case MessageType::aliveMsg:
      queueMessage(t, body, from);
      return;
    case MessageType::compoundMsg:
    case MessageType::compressMsg:
      break;
    default:
      log(fmt::format("[ERR] membership: msg type ({}) not supported {}", typeNumber(t),
                      LogAddress(from)));
      return;
  }
  // Honest senders nest at most compound(compressed(compound(...))); a deeper
  // stack is hostile and would otherwise multiply decompression work.
  if (depth >= kMaxEnvelopeDepth) {
    log(fmt::format("[ERR] membership: Envelopes nested too deeply, dropping message {}",
                    LogAddress(from)));
    return;
  }
  if (t == MessageType::compoundMsg) {
    auto parts = decodeCompoundMessage(body);
    if (!parts) {
      log(fmt::format("[ERR] membership: Failed to decode compound request: {} {}", parts.error(),
                      LogAddress(from)));
      return;
    }
    // Truncated parts are only counted; the complete ones are still handled.
    if (parts->trunc > 0) {
      log(fmt::format("[WARN] membership: Compound request had {} truncated messages {}",
                      parts->trunc, LogAddress(from)));
    }
    for (std::string_view part : parts->parts) {
      handleCommandAt(part, from, timestamp, depth + 1);
    }
    return;
  }
  // Output is capped at kMaxPacketDecompressed, 64 KiB, at each level.
  auto inner = decompressPayload(body, kMaxPacketDecompressed);
  if (!inner) {
    log(fmt::format("[ERR] membership: Failed to decompress payload: {} {}", inner.error(),
                    LogAddress(from)));
    return;
  }
  handleCommandAt(*inner, from, timestamp, depth + 1);
}

// Alive messages get their own queue, which getNextMessage drains first. A full queue drops the
// incoming message rather than block the receive task. The push onto handoff_ch_ only wakes
// packetHandler, which then drains both queues, so one signal can cover several messages.
void Network::queueMessage(MessageType t, std::string_view body, const std::string& from) {
  {
    std::scoped_lock lock(msg_queue_mu_);
    auto& queue = t == MessageType::aliveMsg ? high_priority_ : low_priority_;
    if (queue.size() >= config_.HandoffQueueDepth) {
      log(fmt::format("[WARN] membership: handler queue full, dropping message ({}) {}",
                      typeNumber(t), LogAddress(from)));
      return;
    }
    // An exact-size copy: the packet's buffer is not kept alive by the queue.
    queue.push_back(MsgHandoff{t, std::string(body), from});
  }
  (void)handoff_ch_.TryPush(true);
}

std::optional<MsgHandoff> Network::getNextMessage() {
  std::scoped_lock lock(msg_queue_mu_);
  // Both queues work as stacks, so the most recently queued message is handled first. No
  // low-priority message is taken while an alive message waits.
  for (auto* queue : {&high_priority_, &low_priority_}) {
    if (!queue->empty()) {
      MsgHandoff m = std::move(queue->back());
      queue->pop_back();
      return m;
    }
  }
  return std::nullopt;
}

void Network::packetHandler() noexcept {
  // Pop returns false once Stop closes the channel. The inner loop also stops as soon as stopping_
  // is set, leaving any queued messages unhandled.
  while (handoff_ch_.Pop()) {
    while (!stopping_.load()) {
      auto m = getNextMessage();
      if (!m) break;
      switch (m->msgType) {
        case MessageType::suspectMsg:
          handlers_.handleSuspect(m->buf, m->from);
          break;
        case MessageType::aliveMsg:
          handlers_.handleAlive(m->buf, m->from);
          break;
        case MessageType::deadMsg:
          handlers_.handleDead(m->buf, m->from);
          break;
        case MessageType::userMsg:
          handlers_.notifyMsg(m->buf);
          break;
        default:
          log(fmt::format("[ERR] membership: Message type ({}) not supported {} (packet handler)",
                          typeNumber(m->msgType), LogAddress(m->from)));
          break;
      }
    }
  }
}

void Network::sendErrResp(Conn& conn, const std::string& text) {
  // The read may have failed by running into the deadline; the answer gets a
  // fresh one so the peer still learns why it is cut off.
  conn.SetDeadline(Clock::now() + config_.TCPTimeout);
  if (auto st = rawSendMsgStream(conn, encode(MessageType::errMsg, ErrResp{text})); !st) {
    log(fmt::format("[ERR] membership: Failed to send error: {} {}", st.error(),
                    LogAddress(conn.RemoteAddr())));
  }
}

void Network::handleConn(std::unique_ptr<Conn> conn) {
  {
    std::scoped_lock lock(streams_mu_);
    // The check and the insert share streams_mu_ with Stop's abort loop, so each connection is
    // either reachable by Stop or never served. A refused connection closes when conn is
    // destroyed.
    if (stopping_.load()) return;
    streams_.insert(conn.get());
  }
  serveConn(*conn);
  // The connection is closed before its entry is erased, so Stop's wait cannot end while it is
  // still open.
  conn->Close();
  std::scoped_lock lock(streams_mu_);
  streams_.erase(conn.get());
  streams_cv_.notify_all();
}

void Network::serveConn(Conn& conn) {
  const std::string peer = LogAddress(conn.RemoteAddr());
  log(fmt::format("[DEBUG] membership: Stream connection {}", peer));
  tcp_accept_.fetch_add(1);
  // One deadline covers reading the request and writing any answer, apart from an error reply,
  // which sets its own.
  conn.SetDeadline(Clock::now() + config_.TCPTimeout);
  auto msg = readStream(conn);
  if (!msg) {
    // ErrEOF, a peer closing without sending anything, gets no log and no reply.
    if (msg.error() == ErrEOF) return;
    log(fmt::format("[ERR] membership: failed to receive: {} {}", msg.error(), peer));
    sendErrResp(conn, msg.error().text());
    return;
  }
  switch (msg->type) {
    case MessageType::pingMsg: {
      auto ping = msg->reader.Decode<Ping>();
      if (!ping) {
        log(fmt::format("[ERR] membership: Failed to decode ping: {} {}", ping.error(), peer));
        return;
      }
      // An empty Node skips the name check.
      if (!ping->Node.empty() && ping->Node != handlers_.localName()) {
        log(fmt::format("[WARN] membership: Got ping for unexpected node {} {}", ping->Node, peer));
        return;
      }
      const std::string ack = encode(MessageType::ackRespMsg, AckResp{ping->SeqNo, std::nullopt});
      if (auto st = rawSendMsgStream(conn, ack); !st) {
        log(fmt::format("[ERR] membership: Failed to send ack: {} {}", st.error(), peer));
      }
      return;
    }
    case MessageType::pushPullMsg: {
      struct Counted {
        std::atomic<int>& n;
        ~Counted() { n.fetch_sub(1); }
      } counted{push_pull_req_};
      // counted is built before the increment, yet its destructor undoes it on every return path,
      // the refusal included. fetch_add yields the count before this request and the +1 adds it,
      // so with a limit of N the request that would be the Nth in flight is refused.
      if (push_pull_req_.fetch_add(1) + 1 >= maxPushPullRequests) {
        log("[ERR] membership: Too many pending push/pull requests");
        return;
      }
      auto remote = readRemoteState(msg->reader, config_.ProtocolVersion, config_.GossipPort);
      if (!remote) {
        log(fmt::format("[ERR] membership: Failed to read remote state: {} {}", remote.error(),
                        peer));
        return;
      }
      // The local state is sent before the remote state is merged, and a failed send skips the
      // merge.
      if (auto st = handlers_.sendLocalState(conn, remote->join); !st) {
        log(fmt::format("[ERR] membership: Failed to push local state: {} {}", st.error(), peer));
        return;
      }
      if (auto st = handlers_.mergeRemoteState(*remote); !st) {
        log(fmt::format("[ERR] membership: Failed push/pull merge: {} {}", st.error(), peer));
      }
      return;
    }
    case MessageType::userMsg:
      if (auto st = readUserMsg(msg->reader); !st) {
        log(fmt::format("[ERR] membership: Failed to receive user message: {} {}", st.error(),
                        peer));
      }
      return;
    default:
      log(fmt::format("[ERR] membership: Received invalid msgType ({}) {}", typeNumber(msg->type),
                      peer));
      return;
  }
}

// ---- sending ----

Status Network::sendMsg(const std::string& addr, std::string msg) {
  // room is the budget left for piggybacked broadcasts. For example, UDPBufferSize 1400 and a
  // 100-byte message leave 1400 - 100 - 2 = 1298 bytes, minus the encryption overhead when
  // outgoing encryption is on. Signed arithmetic lets an oversized message yield zero or less,
  // which asks for no broadcasts.
  std::int64_t room = static_cast<std::int64_t>(config_.UDPBufferSize) -
                      static_cast<std::int64_t>(msg.size()) -
                      static_cast<std::int64_t>(compoundHeaderOverhead);
  if (encryptionEnabled() && config_.GossipVerifyOutgoing) {
    room -= static_cast<std::int64_t>(encryptOverhead(encryptionVersion()));
  }
  std::vector<std::string> extra;
  if (room > 0) {
    // compoundOverhead is passed so each broadcast is charged for its length field.
    extra = handlers_.getBroadcasts(compoundOverhead, static_cast<std::size_t>(room));
  }
  if (extra.empty()) return rawSendMsgPacket(addr, std::nullopt, std::move(msg));
  // The count is one byte; the packet budget keeps far below this anyway.
  if (extra.size() > 254) extra.resize(254);
  // The caller's message goes first, followed by at most 254 broadcasts, so the count fits one
  // byte.
  extra.insert(extra.begin(), std::move(msg));
  return rawSendMsgPacket(addr, std::nullopt, makeCompoundMessage(extra));
}

Status Network::rawSendMsgPacket(const std::string& addr, std::optional<std::uint8_t> node_pmax,
                                 std::string msg) {
  // The compressed form replaces the message only when it is smaller. A compression error is
  // logged, and the message then goes out uncompressed.
  if (config_.EnableCompression) {
    auto compressed = compressPayload(msg);
    if (!compressed) {
      log(fmt::format("[WARN] membership: Failed to compress payload: {}", compressed.error()));
    } else if (compressed->size() < msg.size()) {
      msg = std::move(*compressed);
    }
  }
  // Without a given protocol maximum, the member is looked up by the host part of addr; when the
  // lookup yields nothing, no checksum is added.
  if (!node_pmax) {
    auto hp = SplitHostPort(addr);
    if (!hp) {
      log(fmt::format("[ERR] membership: Failed to parse address \"{}\": {}", addr, hp.error()));
      return Fail(hp.error());
    }
    node_pmax = handlers_.memberProtocolMax(hp->first);
  }
  // Only peers with a protocol maximum of 5 or more get a checksum. It is added after compression
  // and before encryption, so the receiver checks it after decrypting and before decompressing.
  if (node_pmax && *node_pmax >= 5) {
    msg = AddChecksum(msg);
  }
  if (encryptionEnabled() && config_.GossipVerifyOutgoing) {
    std::string sealed;
    if (auto st =
            encryptPayload(encryptionVersion(), config_.keyring->GetPrimaryKey(), msg, "", sealed);
        !st) {
      log(fmt::format("[ERR] membership: Encryption of message failed: {}", st.error()));
      return st;
    }
    msg = std::move(sealed);
  }
  // The byte count is taken after encryption and before the write, so it also counts writes that
  // fail.
  udp_sent_.fetch_add(static_cast<std::int64_t>(msg.size()));
  auto sent = transport_.WriteTo(msg, addr);
  if (!sent) return Fail(sent.error());
  return {};
}

Status Network::rawSendMsgStream(Conn& conn, std::string bytes) {
  // Unlike the packet path, a successful compression is used even when it is not smaller.
  if (config_.EnableCompression) {
    auto compressed = compressPayload(bytes);
    if (!compressed) {
      log(fmt::format("[ERROR] membership: Failed to compress payload: {}", compressed.error()));
    } else {
      bytes = std::move(*compressed);
    }
  }
  if (encryptionEnabled() && config_.GossipVerifyOutgoing) {
    auto frame = EncryptStreamFrame(encryptionVersion(), config_.keyring->GetPrimaryKey(), bytes);
    if (!frame) {
      log(fmt::format("[ERROR] membership: Failed to encrypt local state: {}", frame.error()));
      return Fail(frame.error());
    }
    bytes = std::move(*frame);
  }
  tcp_sent_.fetch_add(static_cast<std::int64_t>(bytes.size()));
  return conn.Write(bytes);
}

Status Network::sendUserMsg(const std::string& addr, std::string_view bytes) {
  auto conn = transport_.DialTimeout(addr, config_.TCPTimeout);
  if (!conn) return Fail(conn.error());
  (*conn)->SetDeadline(Clock::now() + config_.TCPTimeout);
  // The header record announces the length, and the raw bytes follow it unframed; readUserMsg
  // reads exactly that many after decoding the header. The connection is closed whatever the write
  // returned.
  std::string msg =
      encode(MessageType::userMsg, UserMsgHeader{static_cast<std::int64_t>(bytes.size())});
  msg.append(bytes);
  auto st = rawSendMsgStream(**conn, std::move(msg));
  (*conn)->Close();
  return st;
}

Status Network::readUserMsg(StreamReader& reader) {
  auto header = reader.Decode<UserMsgHeader>();
  if (!header) return Fail(header.error());
  // A zero length delivers nothing to notifyMsg.
  if (header->UserMsgLen > 0) {
    const auto want = static_cast<std::size_t>(header->UserMsgLen);
    const std::string data = reader.ReadUpTo(want);
    // A stream that ends early fails with both counts rather than delivering part of the message.
    if (data.size() != want) {
      return Fail(Errorf("Failed to read full user message ({} / {})", data.size(), want));
    }
    handlers_.notifyMsg(data);
  }
  return {};
}

Result<StreamMessage> Network::readStream(Conn& conn) {
  return membership::readStream(conn, config_.keyring.get(), config_.GossipVerifyIncoming);
}

Status Network::SendTo(const std::string& addr, std::string_view msg) {
  // The packet is the userMsg type byte followed by the raw bytes with no header record. It
  // bypasses sendMsg, so no broadcasts ride along.
  std::string buf(1, static_cast<char>(MessageType::userMsg));
  buf.append(msg);
  return rawSendMsgPacket(addr, std::nullopt, std::move(buf));
}

Status Network::SendReliable(const std::string& addr, std::string_view msg) {
  // The reliable path delivers over a stream connection instead of a packet.
  return sendUserMsg(addr, msg);
}

}  // namespace brontel::membership
