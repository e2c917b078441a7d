#pragma once

// The broker's side of the cluster: one gossip membership instance built from
// the command line, this node's metadata record carried by the membership,
// one CoAP connection to the sync port of every other live member, a task
// that re-joins members that went offline, and the "/sync" handler that
// routes what peers forward.
//
// Every message an MQTT client publishes on an ordinary topic is sent to each
// other member as one non-confirmable CoAP message; the receiver routes it to
// its own subscribers only, so a message travels at most one hop.
//
// Trust: a sync datagram is accepted only from the IP address of a member
// currently online and only with the right token (compared in constant time).
// Connections are dialled only at a member's own gossip IP with the sync port
// its metadata names, never at an address named in metadata alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "broker/backend.h"
#include "broker/backend_hooks.h"
#include "coap/addr.h"
#include "coap/client.h"
#include "coap/message.h"
#include "membership/memberlist.h"
#include "membership/state.h"
#include "packet/message.h"

namespace brontel::broker {

// The whole sync datagram (header, token, options, payload) must fit the
// receiver's buffer; a larger message is not forwarded.
inline constexpr std::size_t kMaxSyncDatagram = 4096;
// Upper bound on open sync connections (one per member endpoint).
inline constexpr std::size_t kMaxSyncConns = 1024;
// Receive buffer asked for on the sync socket, in bytes.
inline constexpr int kSyncReceiveBuffer = 4 << 20;
// Re-join period used when the configured one is not positive.
inline constexpr std::chrono::seconds kDefaultOfflineLimit{10};
// How long the leave announcement may take at shutdown.
inline constexpr std::chrono::seconds kLeaveTimeout{5};

inline const Error ErrMemberListNil{"memberList nil"};
inline const Error ErrMemberNotFound{"not found"};
inline const Error ErrSyncTooLarge{"sync message too large"};
inline const Error ErrSyncQOS{"sync message qos above 2"};
inline const Error ErrSyncEmptyTopic{"sync message with empty topic"};
inline const Error ErrSyncTokenTooLong{"invalid token length: -csk must be at most 8 bytes"};

using MetaTime = std::chrono::system_clock::time_point;

// The node metadata record each member carries as its membership metadata.
struct Meta {
  std::string Addr;        // advertised membership IP text
  std::string Name;        // member name
  int Port = 0;            // sync port
  std::string PublicAddr;  // public address or "unknown"
  std::string Version;     // broker version text
  MetaTime Uptime{};       // when the record was built
  MetaTime Datetime{};     // zero in the stored record

  friend bool operator==(const Meta&, const Meta&) = default;
};

// RFC 3339 text in local time ("Z" when the offset is zero), up to nine
// fraction digits without trailing zeros; the zero time is
// "0001-01-01T00:00:00Z".
std::string FormatMetaTime(MetaTime t);
// The JSON object with the keys "addr", "name", "port", "public_addr",
// "version", "uptime", "datetime" in this order.
std::string EncodeMeta(const Meta& m);
// Decodes a metadata record; missing keys stay empty or zero. Fails on text
// that is not a JSON object or on a value of the wrong kind.
[[nodiscard]] Result<Meta> DecodeMeta(std::string_view json);

// The sync datagram for `message`: non-confirmable GET, token `token`, ETag
// "raugsl", Uri-Path "sync", Max-Age 3, the MessagePack message record as
// payload. Fails with ErrSyncTooLarge above kMaxSyncDatagram bytes and with
// the codec's error for a token longer than 8 bytes.
[[nodiscard]] Result<std::string> EncodeSync(const packet::Message& message, std::string_view token,
                                             std::uint16_t message_id);
// Decodes a sync payload into a message. Refuses QoS above 2 and an empty
// topic.
[[nodiscard]] Result<packet::Message> DecodeSyncPayload(std::string_view payload);

// The UDP socket of the sync server on `port`: dual-stack on every
// interface (members may advertise IPv6 addresses), or IPv4 only where the
// host has no IPv6. A port in use is an error.
[[nodiscard]] Result<UniqueFd> ListenSync(int port);

struct ClusterOptions {
  std::string gtoken;      // -crk: gossip key, 16, 24 or 32 bytes, or empty
  std::string node_name;   // -nid
  std::string members;     // -mbs, comma-separated
  std::string version;     // broker version text
  int gport = 7946;        // -crp
  int listen_at = 7947;    // -csp, the sync port
  std::string sync_token;  // -csk
  int offline_limit = 10;  // -ol, seconds; <= 0 means kDefaultOfflineLimit
};

// Cluster is the ClusterLink of the backend. Build it before the backend
// opens, owned by a shared_ptr; InitMemberList starts the membership later in start-up. Forward
// sends nothing until then.
class Cluster : public ClusterLink, public std::enable_shared_from_this<Cluster> {
 public:
  // `publish_mono` routes a received message locally only.
  Cluster(ClusterOptions options, std::function<Status(MessagePtr)> publish_mono);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts the membership: "cluster.log" in `dir` (the executable's
  // directory) recreated, the instance created,
  // this node's metadata set, the configured members joined and the re-join
  // task started. On failure nothing of the cluster runs.
  [[nodiscard]] Status InitMemberList(const std::string& dir);
  // Announces the departure (at most kLeaveTimeout), stops the membership
  // and the re-join task. Idempotent.
  void Stop();

  // ClusterLink: sends `message` to every other online member endpoint on
  // an executor task.
  void Forward(const MessagePtr& message) override;

  // The "/sync" handler: never answers.
  std::optional<coap::Message> HandleSync(int socket, const coap::Addr& peer,
                                          const coap::Message& m);

  // The metadata of each live member (this one included), membership order.
  std::vector<std::string> MemberMetas();
  // The first member named `name` (v true) or not named `name` (v false).
  [[nodiscard]] Result<std::pair<membership::Node, Meta>> GetMember(std::string_view name, bool v);

  // Event hooks (called by the membership under its table lock).
  void NotifyJoin(const membership::Node& node);
  void NotifyLeave(const membership::Node& node);
  void NotifyUpdate(const membership::Node& node);

  // The metadata this node publishes (after InitMemberList).
  Meta LocalMeta() const;
  // Members with a sync endpoint, for tests and diagnostics.
  std::size_t ConnectedForTesting();

 private:
  struct Peer {
    std::string address;   // gossip "ip:port"
    std::string ip;        // raw IP bytes of the member
    std::string endpoint;  // "ip:syncport", empty when unknown
    std::shared_ptr<coap::Conn> conn;
    bool failing = false;  // a send failed since the last join/update
  };

  void connect(const membership::Node& node, const char* what);
  void sendAll(const std::string& datagram);
  void clusterRunner(std::stop_token stop);
  void clusterJoin();
  bool memberIP(const coap::Addr& peer);

  const ClusterOptions opts_;
  const std::function<Status(MessagePtr)> publish_mono_;
  std::unique_ptr<membership::Membership> list_;
  Meta meta_;
  std::string own_endpoint_;  // "ip:syncport" of this node

  mutable std::shared_mutex mu_;
  std::map<std::string, bool> cluster_;  // guarded by mu_; address -> online
  std::map<std::string, Peer> peers_;    // guarded by mu_; online members by name

  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::jthread runner_;
};

}  // namespace brontel::broker
