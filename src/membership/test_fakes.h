#pragma once

// Fakes for the network-side tests: handlers that record what reaches them,
// a transport that records what is sent, and an in-memory connection.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "membership/handlers.h"
#include "membership/net.h"
#include "membership/transport.h"

namespace brontel::membership {

// Collects log lines.
class LogSink {
 public:
  Logger logger() {
    // The lambda captures this, so the LogSink must outlive every logger taken from it.
    return [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    // A copy is returned, so the caller can read it without holding the lock.
    return lines_;
  }
  bool Has(std::string_view line) {
    std::scoped_lock lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool HasPrefix(std::string_view prefix) {
    std::scoped_lock lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Call {
  std::string what;  // "ping", "alive", "user", ...
  std::string body;
  std::string from;
  // The defaulted equality compares all three fields memberwise, so whole Call vectors can be
  // compared.
  friend bool operator==(const Call&, const Call&) = default;
};

class FakeHandlers : public Handlers {
 public:
  std::string localName() override { return "me"; }
  void handlePing(std::string_view body, const std::string& from) override {
    add("ping", body, from);
  }
  void handleIndirectPing(std::string_view body, const std::string& from) override {
    add("indirect", body, from);
  }
  void handleAck(std::string_view body, const std::string& from, TimePoint) override {
    add("ack", body, from);
  }
  void handleNack(std::string_view body, const std::string& from) override {
    add("nack", body, from);
  }
  void handleSuspect(std::string_view body, const std::string& from) override {
    add("suspect", body, from);
  }
  void handleAlive(std::string_view body, const std::string& from) override {
    add("alive", body, from);
  }
  void handleDead(std::string_view body, const std::string& from) override {
    add("dead", body, from);
  }
  // User messages carry no sender, so from is recorded as empty.
  void notifyMsg(std::string_view body) override { add("user", body, ""); }
  Status sendLocalState(Conn& conn, bool join) override {
    add(join ? "send-state-join" : "send-state", "", "");
    // The call is recorded before the state is sent, so it shows up even when the send fails.
    return network->rawSendMsgStream(conn, EncodePushPull(local_state, "", false));
  }
  Status mergeRemoteState(const RemoteState& remote) override {
    std::scoped_lock lock(mu_);
    merged.push_back(remote.records);
    return {};
  }
  // The first argument is ignored. The selection is greedy: each broadcast costs its size plus 2,
  // and one that does not fit is skipped while later ones may still fit. Example: with limit 10
  // and sizes 5, 4 and 1, the 5 costs 7 and leaves 3, the 4 needs 6 and is skipped, and the 1
  // costs 3 and is taken.
  std::vector<std::string> getBroadcasts(std::size_t, std::size_t limit) override {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& b : broadcasts) {
      if (b.size() + 2 <= limit) {
        out.push_back(b);
        limit -= b.size() + 2;
      }
    }
    return out;
  }
  std::optional<std::uint8_t> memberProtocolMax(const std::string& name) override {
    std::scoped_lock lock(mu_);
    auto it = pmax.find(name);
    // Names never put in pmax report no protocol maximum.
    if (it == pmax.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Call> calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

  // Unlike the fields marked as guarded, network and local_state are read without mu_.
  Network* network = nullptr;
  std::vector<PushNodeState> local_state;
  std::vector<std::vector<PushNodeState>> merged;  // guarded by mu_
  std::vector<std::string> broadcasts;             // guarded by mu_
  std::map<std::string, std::uint8_t> pmax;        // guarded by mu_

 private:
  void add(std::string what, std::string_view body, const std::string& from) {
    std::scoped_lock lock(mu_);
    calls_.push_back(Call{std::move(what), std::string(body), from});
  }
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

class FakeTransport : public Transport {
 public:
  Result<std::unique_ptr<Conn>> DialTimeout(const std::string& addr,
                                            std::chrono::nanoseconds) override {
    // Every dial fails, naming the requested address.
    return Fail(Errorf("dial tcp {}: connection refused", addr));
  }
  Result<AdvertiseAddr> FinalAdvertiseAddr(const std::string&, int port) override {
    // A fixed 4-byte address is returned with the given port, and the requested IP is ignored.
    return AdvertiseAddr{"\x7f\x00\x00\x01", static_cast<std::uint16_t>(port)};
  }
  Chan<Packet>& PacketCh() override { return packets_; }
  Chan<std::unique_ptr<Conn>>& StreamCh() override { return streams_; }
  Result<TimePoint> WriteTo(std::string_view bytes, const std::string& addr) override {
    std::scoped_lock lock(mu_);
    sent.push_back({std::string(bytes), addr});
    // The current time is returned as the send timestamp, and every write succeeds.
    return Clock::now();
  }
  Status Shutdown() override {
    // Closing both channels is how the fake signals shutdown to whatever reads from them.
    packets_.Close();
    streams_.Close();
    return {};
  }

  // mu_ is public so that a test can lock it while reading sent.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent;  // bytes, address; guarded by mu_

 private:
  Chan<Packet> packets_{0};
  Chan<std::unique_ptr<Conn>> streams_{0};
};

// A connection that reads from a fixed string (in pieces of `chunk` bytes)
// and records what is written.
class MemConn : public Conn {
 public:
  explicit MemConn(std::string in, std::size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // Once all input has been consumed, each read reports EOF. An empty input does so on its first
    // read.
    if (pos_ == in_.size()) return Fail(ErrEOF);
    // Reads are capped at chunk_ bytes, to exercise partial reads. Example: a 10-byte input with
    // chunk 7 and a 16-byte buffer gives 7 bytes, then 3, then EOF.
    const std::size_t n = std::min({out.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    written.append(data);
    return {};
  }
  void SetDeadline(TimePoint) override {}
  std::string RemoteAddr() const override { return "10.0.0.9:7946"; }
  void Close() override {}
  void Abort() override {}

  // This lets a test check how much input a reader consumed.
  std::size_t read_pos() const { return pos_; }
  std::string written;

 private:
  std::string in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace brontel::membership
