/*
 * Tests for Network drive it directly, with a fake transport, fake handlers and a log sink in
 * place of the real ones. They cover packet intake (checksums, decryption, envelopes and log
 * lines), the two hand-off lists, the wrapping on the send side, stream serving over socket pairs,
 * standalone readStream checks and a mutation fuzz loop. NetworkTest builds one Network per test
 * through Make, which also points the fake handlers back at it. StreamTest adds a server thread
 * that runs handleConn on one end of a socket pair. Most tests never call Start, so queued
 * messages are pulled with getNextMessage on the test thread rather than by packetHandler.
 */
#include "membership/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "membership/envelope.h"
#include "membership/test_fakes.h"
#include "membership/test_util.h"
#include "testutil/eventually.h"
#include "testutil/hex.h"
#include "testutil/sockets.h"

namespace brontel::membership {
namespace {

using namespace std::string_literals;
using testutil::Hex;

// Both keys are 16 bytes long; kOtherKey exists only to make decryption with kKey fail.
const std::string kKey = "0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210";
const std::string kFrom = "10.0.0.2:7946";

// Builds a whole ping packet, type byte included; the fake handlers record only the body, so
// expectations compare against substr(1).
std::string pingMsg(std::uint32_t seq = 1, std::string node = "a") {
  return encode(MessageType::pingMsg, Ping{seq, std::move(node)});
}

class NetworkTest : public testing::Test {
 protected:
  // The logger is replaced so that every test reads its log lines from sink_. handlers_.network is
  // set so the fake handlers can call back into the Network, for example to answer a ping on a
  // stream. Calling Make again replaces the previous Network.
  void Make(NetworkConfig cfg = {}) {
    cfg.logger = sink_.logger();
    net_ = std::make_unique<Network>(std::move(cfg), transport_, handlers_);
    handlers_.network = net_.get();
  }
  // The single added key is the one the keyring uses. EXPECT is used instead of ASSERT because
  // ASSERT cannot be used in a helper that returns a value.
  static std::shared_ptr<Keyring> Ring(const std::string& key) {
    auto r = std::make_shared<Keyring>();
    EXPECT_TRUE(r->AddKey(key).has_value());
    return r;
  }
  // Empties both hand-off lists in the order getNextMessage yields them and keeps only the bodies,
  // so callers can check that order.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = net_->getNextMessage()) out.push_back(m->buf);
    return out;
  }

  LogSink sink_;
  FakeHandlers handlers_;
  FakeTransport transport_;
  std::unique_ptr<Network> net_;
};

// The plain ping and its checksummed copy each reach the handler once. A copy with a corrupted
// checksum is dropped with a warning. An empty checksummed message is dropped without a log line.
TEST_F(NetworkTest, IngestPlainAndChecksummed) {
  Make();
  const std::string ping = pingMsg();
  net_->ingestPacket(ping, kFrom, Clock::now());
  net_->ingestPacket(AddChecksum(ping), kFrom, Clock::now());
  std::string bad = AddChecksum(ping);
  // Byte 4 is the last of the four checksum bytes that follow the type byte, as the layout check
  // in SendPathWrapping shows. The ping itself stays intact, only the comparison fails, and the
  // two logged values differ in their low bit.
  bad[4] ^= 1;
  net_->ingestPacket(bad, kFrom, Clock::now());
  // Exactly five bytes with the CRC of nothing: an empty message, dropped.
  net_->ingestPacket("\x0c\x00\x00\x00\x00"s, kFrom, Clock::now());
  // Two calls remain because the corrupted and the empty message are both dropped; the single
  // expected log line shows the empty one is dropped silently.
  const auto calls = handlers_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Call{"ping", ping.substr(1), kFrom}));
  EXPECT_EQ(calls[1], calls[0]);
  EXPECT_EQ(sink_.lines(),
            std::vector<std::string>{"[WARN] membership: Got invalid checksum for UDP packet: "
                                     "de358e40, de358e41"});
}

// Each case gets its own Network, handlers and sink, all sharing a keyring that holds kKey, so
// handler counts and log lines cannot leak from one case into the next.
TEST_F(NetworkTest, IngestEncrypted) {
  const struct {
    std::string name;
    bool verify_incoming;
    bool encrypt;
    std::string key;
    bool handled;
    std::string log;
  } cases[] = {
      {"encrypted, right key", true, true, kKey, true, ""},
      {"plain, verify on", true, false, kKey, false,
       "[ERR] membership: Decrypt packet failed: Payload is too small to decrypt: 16 "
       "from=10.0.0.2:7946"},
      {"plain, verify off", false, false, kKey, true, ""},
      {"wrong key", true, true, kOtherKey, false,
       "[ERR] membership: Decrypt packet failed: No installed keys could decrypt the message "
       "from=10.0.0.2:7946"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    FakeHandlers handlers;
    NetworkConfig cfg;
    cfg.keyring = Ring(kKey);
    cfg.GossipVerifyIncoming = c.verify_incoming;
    cfg.logger = sink.logger();
    // cfg is passed by value, and transport_ is shared across cases because intake alone is
    // exercised here.
    Network net(cfg, transport_, handlers);
    std::string pkt = pingMsg();
    if (c.encrypt) {
      std::string sealed;
      // Seals the ping with encryption version 1 and empty additional data; the sealed bytes
      // replace the plain packet.
      ASSERT_TRUE(encryptPayload(1, c.key, pkt, "", sealed).has_value());
      pkt = sealed;
    }
    net.ingestPacket(pkt, kFrom, Clock::now());
    // With verification on, the plain 16-byte ping is treated as ciphertext and rejected as too
    // small. With verification off, the same plain packet is still handled.
    EXPECT_EQ(handlers.calls().size(), c.handled ? 1u : 0u);
    if (!c.log.empty()) {
      EXPECT_EQ(sink.lines(), std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(sink.lines().empty());
    }
  }
}

// Both alive messages go to the high-priority list and come out newest first (B before A); the
// suspect message comes out after them.
TEST_F(NetworkTest, QueuedMessagesAliveFirstNewestFirst) {
  Make();
  const std::string a =
      encode(MessageType::aliveMsg, Alive{1, "A", "\x01\x02\x03\x04"s, 1, {}, {}});
  const std::string b =
      encode(MessageType::aliveMsg, Alive{1, "B", "\x01\x02\x03\x04"s, 1, {}, {}});
  const std::string c = encode(MessageType::suspectMsg, Suspect{1, "C", "x"});
  // handleCommand queues these three instead of calling the handlers.
  for (const auto& m : {a, b, c}) net_->handleCommand(m, kFrom, Clock::now());
  EXPECT_EQ(Drain(), (std::vector<std::string>{b.substr(1), a.substr(1), c.substr(1)}));
}

// With the default HandoffQueueDepth of 1024, only the 1025th suspect is dropped, and it produces
// one warning whose number is the message type.
TEST_F(NetworkTest, FullQueueDropsNewMessages) {
  Make();
  const std::string s = encode(MessageType::suspectMsg, Suspect{1, "C", "x"});
  for (int i = 0; i < 1025; ++i) net_->handleCommand(s, kFrom, Clock::now());
  EXPECT_EQ(sink_.lines(),
            std::vector<std::string>{"[WARN] membership: handler queue full, dropping message (3) "
                                     "from=10.0.0.2:7946"});
  // The suspects fill only the low-priority list, so this alive message is still queued, and
  // getNextMessage returns it ahead of them.
  net_->handleCommand(encode(MessageType::aliveMsg, Alive{1, "A", "\x01\x02\x03\x04"s, 1, {}, {}}),
                      kFrom, Clock::now());
  const auto first = net_->getNextMessage();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->msgType, MessageType::aliveMsg);
  // All 1024 accepted suspects are still there after the alive message.
  EXPECT_EQ(Drain().size(), 1024u);
}

// After Start, packetHandler takes the queued messages and calls the handlers on its own thread,
// so the test polls until both calls appear.
TEST_F(NetworkTest, QueuedMessagesReachHandlersOnTheHandlerTask) {
  Make();
  net_->Start();
  net_->handleCommand(encode(MessageType::deadMsg, Dead{1, "D", "x"}), kFrom, Clock::now());
  // A hand-built packet, a type byte followed by raw payload, queued beside the encoded dead
  // message.
  net_->handleCommand("\x08user bytes"s, kFrom, Clock::now());
  EXPECT_TRUE(testutil::Eventually([&] { return handlers_.calls().size() == 2; }));
  // Stop ends the tasks before net_ and handlers_ go away at the end of the test.
  net_->Stop();
}

// The outer compound holds a compressed compound of two pings plus one more ping, which gives
// three handler calls and no log line.
TEST_F(NetworkTest, EnvelopesAreUnwrapped) {
  Make();
  const std::string ping = pingMsg();
  const std::string inner = makeCompoundMessage({ping, ping});
  const std::string compressed = *compressPayload(inner);
  const std::string outer = makeCompoundMessage({compressed, ping});
  net_->handleCommand(outer, kFrom, Clock::now());
  EXPECT_EQ(handlers_.calls().size(), 3u);
  EXPECT_TRUE(sink_.lines().empty());

  // Five nested envelopes are more than any honest sender builds.
  std::string deep = ping;
  // Five compound layers around the ping are rejected as a whole: no new handler call, and one
  // error line.
  for (int i = 0; i < 5; ++i) deep = makeCompoundMessage({deep});
  net_->handleCommand(deep, kFrom, Clock::now());
  EXPECT_EQ(handlers_.calls().size(), 3u);
  EXPECT_TRUE(sink_.Has(
      "[ERR] membership: Envelopes nested too deeply, dropping message from=10.0.0.2:7946"));
  // Four layers are accepted, so the limit falls between four and five layers.
  std::string four = ping;
  for (int i = 0; i < 4; ++i) four = makeCompoundMessage({four});
  net_->handleCommand(four, kFrom, Clock::now());
  EXPECT_EQ(handlers_.calls().size(), 4u);
}

// Each malformed message must leave its own log line. Has searches all lines because lines from
// earlier cases stay in sink_.
TEST_F(NetworkTest, IntakeLogLines) {
  Make();
  // A compound of a ping and "abc"; dropping the last byte cuts the second part short, so it is
  // reported as one truncated message.
  const std::string two = makeCompoundMessage({pingMsg(), "abc"});
  const struct {
    std::string name;
    std::string msg;
    std::string log;
  } cases[] = {
      {"unknown type", "\x2a"s, "[ERR] membership: msg type (42) not supported from=10.0.0.2:7946"},
      {"stream-only type", "\x06"s,
       "[ERR] membership: msg type (6) not supported from=10.0.0.2:7946"},
      {"compound without count", "\x07"s,
       "[ERR] membership: Failed to decode compound request: missing compound length byte "
       "from=10.0.0.2:7946"},
      {"truncated compound", two.substr(0, two.size() - 1),
       "[WARN] membership: Compound request had 1 truncated messages from=10.0.0.2:7946"},
      {"bad compression",
       "\x09\x82\xa4"
       "Algo\x05\xa3"
       "Buf\xa0"s,
       "[ERR] membership: Failed to decompress payload: Cannot decompress unknown algorithm 5 "
       "from=10.0.0.2:7946"},
  };
  // The bad-compression case names an algorithm the decoder does not know, and that number appears
  // in the log line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_->handleCommand(c.msg, kFrom, Clock::now());
    EXPECT_TRUE(sink_.Has(c.log)) << testing::PrintToString(sink_.lines());
  }
}

// Each successful call puts one datagram on the fake transport, and transport_.sent keeps call
// order.
TEST_F(NetworkTest, SendPathWrapping) {
  NetworkConfig cfg;
  Make(cfg);
  // pmax is keyed by host text without the port, which matches the lookup rawSendMsgPacket does
  // when node_pmax is nullopt.
  handlers_.pmax["10.0.0.5"] = 5;
  handlers_.pmax["10.0.0.4"] = 4;
  // A 3-byte message stays uncompressed, no member, no checksum.
  ASSERT_TRUE(net_->sendMsg("10.0.0.3:7946", "abc").has_value());
  // A member named by its IP text with PMax 5 gets the checksum envelope.
  ASSERT_TRUE(net_->sendMsg("10.0.0.5:7946", "abc").has_value());
  // PMax 4 is below the checksum threshold of 5, so this message goes out unchanged (sent[2]).
  ASSERT_TRUE(net_->sendMsg("10.0.0.4:7946", "abc").has_value());
  // A long repetitive message is compressed.
  const std::string big = "\x08" + std::string(500, 'z');
  // sent[3] starts with the compression type and decompresses, under a limit of 1000, back to the
  // 501-byte original.
  ASSERT_TRUE(net_->sendMsg("10.0.0.3:7946", big).has_value());
  // Broadcasts are piggybacked in a compound.
  handlers_.broadcasts = {"b1", "b22"};
  ASSERT_TRUE(net_->sendMsg("10.0.0.3:7946", "abc").has_value());
  // A bad address fails and is logged.
  EXPECT_FALSE(net_->rawSendMsgPacket("nohost", std::nullopt, "abc").has_value());

  // transport_.mu_ guards sent, which the send paths append to.
  std::scoped_lock lock(transport_.mu_);
  ASSERT_EQ(transport_.sent.size(), 5u);
  EXPECT_EQ(transport_.sent[0], (std::pair<std::string, std::string>{"abc", "10.0.0.3:7946"}));
  // The checksum envelope is a type byte, four checksum bytes, and then the message unchanged.
  EXPECT_EQ(Hex(transport_.sent[1].first),
            "0c"
            "352441c2"
            "616263");
  EXPECT_EQ(transport_.sent[2].first, "abc");
  EXPECT_EQ(static_cast<std::uint8_t>(transport_.sent[3].first[0]), 9);
  EXPECT_EQ(decompressPayload(transport_.sent[3].first.substr(1), 1000), big);
  // The message comes first in the compound, followed by the broadcasts in the order handlers_
  // lists them.
  EXPECT_EQ(transport_.sent[4].first, makeCompoundMessage({"abc", "b1", "b22"}));
  EXPECT_TRUE(sink_.Has(
      "[ERR] membership: Failed to parse address \"nohost\": address nohost: missing port in "
      "address"));
}

// The output is longer than the three-byte input, yet it is still compressed, unlike the datagram
// path in SendPathWrapping.
TEST_F(NetworkTest, StreamsAreAlwaysCompressed) {
  Make();
  MemConn conn("");
  ASSERT_TRUE(net_->rawSendMsgStream(conn, "abc").has_value());
  EXPECT_EQ(static_cast<std::uint8_t>(conn.written[0]), 9);
  EXPECT_GT(conn.written.size(), 3u);
  // 100 is the decompression size limit.
  EXPECT_EQ(decompressPayload(conn.written.substr(1), 100), "abc");
}

// With compression off, a 32-byte message is encrypted with the keyring's key. Its first byte is
// the version that encryptionVersion picks: 0 for protocol 1, 1 for protocol 2. The two versions
// give different lengths (77 and 61 bytes), and decryptPayload with kKey recovers the original
// either way.
TEST_F(NetworkTest, EncryptedSendUsesPrimaryKeyAndVersion) {
  for (const std::uint8_t pv : {1, 2}) {
    SCOPED_TRACE(int{pv});
    FakeTransport transport;
    NetworkConfig cfg;
    cfg.keyring = Ring(kKey);
    cfg.ProtocolVersion = pv;
    cfg.EnableCompression = false;
    Network net(cfg, transport, handlers_);
    ASSERT_TRUE(net.rawSendMsgPacket("10.0.0.3:7946", std::nullopt, std::string(32, 'p')));
    std::scoped_lock lock(transport.mu_);
    ASSERT_EQ(transport.sent.size(), 1u);
    const std::string& sent = transport.sent[0].first;
    EXPECT_EQ(sent.size(), pv == 1 ? 77u : 61u);
    EXPECT_EQ(static_cast<std::uint8_t>(sent[0]), pv == 1 ? 0 : 1);
    const std::vector<std::string> keys = {kKey};
    EXPECT_EQ(decryptPayload(keys, sent, ""), std::string(32, 'p'));
  }
}

// ---- streams ----

class StreamTest : public NetworkTest {
 protected:
  // Runs handleConn on one end of a socket pair; returns the other end.
  UniqueFd Serve(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The server end runs handleConn on its own thread, which closes the stream when done. The
    // remote address given to FdConn is what appears as from= in log lines.
    auto [a, b] = testutil::SocketPair();
    server_ = std::jthread([this, fd = std::move(a)]() mutable {
      net_->handleConn(std::make_unique<FdConn>(std::move(fd), "10.0.0.7:7946"));
    });
    (void)timeout;
    return std::move(b);
  }
  // Moving a new thread into a joinable std::jthread first requests stop and joins the old one;
  // the tests join explicitly before reading results.
  std::jthread server_;
};

// A ping with an empty node name or "me" gets an ack with the ping's sequence number and no
// payload. A ping for "other" is dropped, the server closes the stream, and the client reads EOF.
// Make runs on each pass, so every pass has a fresh Network.
TEST_F(StreamTest, PingIsAnsweredUnlessNamedForSomeoneElse) {
  for (const std::string node : {"", "me", "other"}) {
    SCOPED_TRACE(node);
    Make();
    FdConn client(Serve());
    client.SetDeadline(Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(net_->rawSendMsgStream(client, pingMsg(77, node)).has_value());
    auto reply = net_->readStream(client);
    if (node == "other") {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), ErrEOF);
      server_.join();
      EXPECT_TRUE(
          sink_.Has("[WARN] membership: Got ping for unexpected node other from=10.0.0.7:7946"));
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->type, MessageType::ackRespMsg);
    EXPECT_EQ(reply->reader.Decode<AckResp>(), (AckResp{77, std::nullopt}));
    server_.join();
  }
}

// With a 200 ms TCPTimeout and a client that sends nothing, the server's read times out. It sends
// an error response with the timeout text and logs the failure. The client's 5-second deadline
// leaves room for that reply.
TEST_F(StreamTest, SilentPeerGetsErrorAfterTimeout) {
  NetworkConfig cfg;
  cfg.TCPTimeout = std::chrono::milliseconds(200);
  Make(cfg);
  FdConn client(Serve());
  client.SetDeadline(Clock::now() + std::chrono::seconds(5));
  auto reply = net_->readStream(client);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->type, MessageType::errMsg);
  EXPECT_EQ(reply->reader.Decode<ErrResp>(), ErrResp{"i/o timeout"});
  server_.join();
  EXPECT_TRUE(sink_.Has("[ERR] membership: failed to receive: i/o timeout from=10.0.0.7:7946"));
}

// The client sends two remote records with the join flag set. The server answers with
// handlers_.local_state in a push-pull message, then passes the remote records to the merge
// handler.
TEST_F(StreamTest, PushPullExchangesState) {
  Make();
  handlers_.local_state = {PushNodeState{"me", "\x7f\x00\x00\x01"s, 7000, std::nullopt, 1,
                                         NodeStateType::stateAlive, BuildVsnArray(2, 0, 0, 0)}};
  const std::vector<PushNodeState> remote = {
      PushNodeState{"r1", "\x0a\x00\x00\x01"s, 7001, "m", 3, NodeStateType::stateAlive,
                    BuildVsnArray(2, 0, 0, 0)},
      PushNodeState{"r2", std::string(16, '\x01'), 0, std::nullopt, 4, NodeStateType::stateDead,
                    std::nullopt}};
  FdConn client(Serve());
  client.SetDeadline(Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(net_->rawSendMsgStream(client, EncodePushPull(remote, "", true)).has_value());
  auto reply = net_->readStream(client);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  ASSERT_EQ(reply->type, MessageType::pushPullMsg);
  auto state = readRemoteState(reply->reader, 2, 9999);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(state->records, handlers_.local_state);
  server_.join();
  ASSERT_EQ(handlers_.merged.size(), 1u);
  auto want = remote;
  want[1].Port = 0;  // the fake's own port is 0 in this config
  EXPECT_EQ(handlers_.merged[0], want);
  // The first handler call is labelled send-state-join, which shows that the request's join flag
  // reached the handlers.
  EXPECT_EQ(handlers_.calls()[0].what, "send-state-join");
}

// Three streams in turn. The first is a user message whose header length is 5 and which carries 5
// bytes. The second is a stream of a type the server rejects, logged with its number. The third
// declares 10 bytes but sends 5 and then closes.
TEST_F(StreamTest, UserMessageAndUnknownType) {
  Make();
  {
    FdConn client(Serve());
    std::string msg = encode(MessageType::userMsg, UserMsgHeader{5});
    msg += "hello";
    ASSERT_TRUE(client.Write(msg).has_value());
    server_.join();
  }
  // The user message is recorded with an empty sender.
  EXPECT_EQ(handlers_.calls(), (std::vector<Call>{{"user", "hello", ""}}));
  {
    FdConn client(Serve());
    ASSERT_TRUE(client.Write("\x0b\x80"s).has_value());
    server_.join();
  }
  EXPECT_TRUE(sink_.Has("[ERR] membership: Received invalid msgType (11) from=10.0.0.7:7946"));
  {
    FdConn client(Serve());
    std::string msg = encode(MessageType::userMsg, UserMsgHeader{10});
    msg += "short";
    ASSERT_TRUE(client.Write(msg).has_value());
    // Closing the stream makes the server's read of the user message end at 5 of the 10 declared
    // bytes.
    client.Close();
    server_.join();
  }
  EXPECT_TRUE(sink_.Has(
      "[ERR] membership: Failed to receive user message: Failed to read full user message "
      "(5 / 10) from=10.0.0.7:7946"));
}

// Each case pairs different keyrings on the server and the client. The client Network only encodes
// the ping, and the test checks the server's log line giving why the receive failed.
TEST_F(StreamTest, EncryptionMismatches) {
  const struct {
    std::string name;
    std::shared_ptr<Keyring> server, client;
    std::string log;
  } cases[] = {
      {"plain to keyed", Ring(kKey), nullptr,
       "[ERR] membership: failed to receive: Encryption is configured but remote state is not "
       "encrypted from=10.0.0.7:7946"},
      {"keyed to plain", nullptr, Ring(kKey),
       "[ERR] membership: failed to receive: Remote state is encrypted and encryption is not "
       "configured from=10.0.0.7:7946"},
      {"other key", Ring(kKey), Ring(kOtherKey),
       "[ERR] membership: failed to receive: No installed keys could decrypt the message "
       "from=10.0.0.7:7946"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig cfg;
    cfg.keyring = c.server;
    Make(cfg);
    NetworkConfig ccfg;
    ccfg.keyring = c.client;
    FakeHandlers ch;
    Network client_net(ccfg, transport_, ch);
    FdConn client(Serve());
    client.SetDeadline(Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(client_net.rawSendMsgStream(client, pingMsg()).has_value());
    server_.join();
    EXPECT_TRUE(sink_.Has(c.log)) << testing::PrintToString(sink_.lines());
  }
}

// The frame header announces a size above the limit. readStream fails after consuming only the 5
// header bytes and leaves the 100 body bytes unread.
TEST(ReadStream, OversizedFrameRefusedBeforeReading) {
  auto ring = std::make_shared<Keyring>();
  ASSERT_TRUE(ring->AddKey(kKey).has_value());
  MemConn conn("\x0a\x01\x40\x00\x01"s + std::string(100, 'x'), 5);
  const auto m = readStream(conn, ring.get(), true);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "Remote node state is larger than limit (20971521)");
  EXPECT_EQ(conn.read_pos(), 5u);
}

// readStream decodes no further than the records. readRemoteState then reads the records and takes
// the raw bytes after them as user state.
TEST(ReadStream, RecordsThenRawBytes) {
  // Raw user state right after the records is left for the caller.
  const std::vector<PushNodeState> recs = {PushNodeState{
      "n", "\x01\x02\x03\x04"s, 1, std::nullopt, 1, NodeStateType::stateAlive, std::nullopt}};
  MemConn conn(EncodePushPull(recs, "USERSTATE", false), 3);
  auto m = readStream(conn, nullptr, true);
  ASSERT_TRUE(m.has_value());
  auto rs = readRemoteState(m->reader, 2, 7946);
  ASSERT_TRUE(rs.has_value()) << rs.error().text();
  EXPECT_EQ(rs->records, recs);
  EXPECT_EQ(rs->user_state, "USERSTATE");

  std::string cut = EncodePushPull(recs, "USERSTATE", false);
  // Removing 4 of the 9 user-state bytes leaves 5, which is reported as "5 / 9".
  cut.resize(cut.size() - 4);
  MemConn short_conn(cut, 3);
  auto m2 = readStream(short_conn, nullptr, true);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(readRemoteState(m2->reader, 2, 7946).error().text(),
            "Failed to read full user state (5 / 9)");
}

// A single readStream call removes both layers, the encryption and then the compression inside it,
// and yields the ping.
TEST(ReadStream, CompressedInsideEncrypted) {
  auto ring = std::make_shared<Keyring>();
  ASSERT_TRUE(ring->AddKey(kKey).has_value());
  const std::string inner = *compressPayload(pingMsg(9, "me"));
  const std::string frame = *EncryptStreamFrame(1, kKey, inner);
  MemConn conn(frame);
  auto m = readStream(conn, ring.get(), true);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->type, MessageType::pingMsg);
  EXPECT_EQ(m->reader.Decode<Ping>(), (Ping{9, "me"}));
}

// A seeded mutator (seed 77) makes the run repeatable. Over 1500 rounds, mutated packets and
// stream inputs are fed in, and the test passes if every round returns. A depth of 16 and a drain
// each round keep the hand-off lists short.
TEST(Fuzz, IntakeAndStreamsSurviveMutations) {
  LogSink sink;
  FakeHandlers handlers;
  FakeTransport transport;
  NetworkConfig cfg;
  cfg.logger = sink.logger();
  cfg.HandoffQueueDepth = 16;
  Network net(cfg, transport, handlers);
  const std::string ping = pingMsg();
  const std::vector<std::string> packets = {
      ping,
      AddChecksum(ping),
      makeCompoundMessage({ping, *compressPayload(makeCompoundMessage({ping, ping}))}),
      encode(MessageType::aliveMsg, Alive{1, "A", "\x01\x02\x03\x04"s, 1, "meta", "vsn"}),
  };
  const std::vector<std::string> streams = {
      EncodePushPull({PushNodeState{"n", "\x01\x02\x03\x04"s, 1, "m", 1, NodeStateType::stateAlive,
                                    std::nullopt}},
                     "US", true),
      *compressPayload(encode(MessageType::userMsg, UserMsgHeader{3}) + "abc"),
      ping,
  };
  Mutator m(77);
  for (int i = 0; i < 1500; ++i) {
    const std::string p = m.Mutate(packets[i % packets.size()]);
    net.ingestPacket(p, kFrom, Clock::now());
    while (net.getNextMessage()) {
    }
    // 1 + i % 9 cycles the second MemConn argument through 1 to 9 over successive rounds.
    MemConn conn(m.Mutate(streams[i % streams.size()]), 1 + i % 9);
    auto msg = readStream(conn, nullptr, false);
    // The result of readRemoteState is ignored; only that it returns matters.
    if (msg) {
      (void)readRemoteState(msg->reader, 2, 1);
    }
  }
}

}  // namespace
}  // namespace brontel::membership
