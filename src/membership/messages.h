#pragma once

// The membership wire format: message type bytes, the records every message
// carries, and their MessagePack forms.
//
// Writing uses exactly one form per value so that two members produce
// byte-identical messages: fixmap/map16/map32 headers, fixstr/str16/str32 for
// text and byte strings alike (never str8 or bin), nil for an absent byte
// string, the smallest integer form. Reading matches map keys by name, skips
// unknown keys, accepts the array form of a record, every str/bin form and nil
// for any string. A record whose address is not 4 or 16 bytes, whose port is
// above 65535 or whose sequence number or incarnation does not fit 32 bits is
// refused rather than truncated.
//
// All functions here are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brontel::membership {

// The first byte of every message.
enum class MessageType : std::uint8_t {
  pingMsg = 0,
  indirectPingMsg = 1,
  ackRespMsg = 2,
  suspectMsg = 3,
  aliveMsg = 4,
  deadMsg = 5,
  pushPullMsg = 6,
  compoundMsg = 7,
  userMsg = 8,
  compressMsg = 9,
  encryptMsg = 10,
  nackRespMsg = 11,
  hasCrcMsg = 12,
  errMsg = 13,
};

// Member states as carried in pushNodeState.State.
enum class NodeStateType : std::uint8_t {
  stateAlive = 0,
  stateSuspect = 1,
  stateDead = 2,
};

// The only compression algorithm.
enum class CompressionType : std::uint8_t {
  lzwAlgo = 0,
};

// A byte string that may be absent: absent is written as nil, present-but-
// empty as an empty string.
using OptBytes = std::optional<std::string>;

inline constexpr std::uint8_t ProtocolVersionMin = 1;
inline constexpr std::uint8_t ProtocolVersionMax = 5;

inline constexpr std::size_t compoundHeaderOverhead = 2;  // type and count bytes
inline constexpr std::size_t compoundOverhead = 2;        // length field per message
inline constexpr std::size_t userMsgOverhead = 1;
inline constexpr int lzwLitWidth = 8;

// Limits of received data.
inline constexpr std::size_t maxPushStateBytes = 20971520;  // encrypted frame, whole stream
inline constexpr std::size_t kMaxPacketDecompressed = 64 * 1024;
inline constexpr std::size_t kMaxStreamDecompressed = maxPushStateBytes;
inline constexpr int kMaxEnvelopeDepth = 4;                 // compound/compressed nesting
inline constexpr std::int64_t kMaxPushPullNodes = 1 << 16;  // records in one state exchange

struct Ping {
  std::uint32_t SeqNo = 0;
  std::string Node;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct IndirectPingReq {
  std::uint32_t SeqNo = 0;
  std::string Target;  // IP address bytes, 4 or 16
  std::uint16_t Port = 0;
  std::string Node;
  bool Nack = false;
  friend bool operator==(const IndirectPingReq&, const IndirectPingReq&) = default;
};

struct AckResp {
  std::uint32_t SeqNo = 0;
  OptBytes Payload;
  friend bool operator==(const AckResp&, const AckResp&) = default;
};

struct NackResp {
  std::uint32_t SeqNo = 0;
  friend bool operator==(const NackResp&, const NackResp&) = default;
};

struct ErrResp {
  std::string Error;
  friend bool operator==(const ErrResp&, const ErrResp&) = default;
};

struct Suspect {
  std::uint32_t Incarnation = 0;
  std::string Node;
  std::string From;
  friend bool operator==(const Suspect&, const Suspect&) = default;
};

struct Alive {
  std::uint32_t Incarnation = 0;
  std::string Node;
  std::string Addr;  // IP address bytes, 4 or 16
  std::uint16_t Port = 0;
  OptBytes Meta;
  OptBytes Vsn;  // six version bytes, or absent
  friend bool operator==(const Alive&, const Alive&) = default;
};

struct Dead {
  std::uint32_t Incarnation = 0;
  std::string Node;
  std::string From;
  friend bool operator==(const Dead&, const Dead&) = default;
};

struct PushPullHeader {
  std::int64_t Nodes = 0;         // records that follow; never negative once decoded
  std::int64_t UserStateLen = 0;  // raw bytes after the records; never negative once decoded
  bool Join = false;
  friend bool operator==(const PushPullHeader&, const PushPullHeader&) = default;
};

struct PushNodeState {
  std::string Name;
  std::string Addr;  // IP address bytes, 4 or 16
  std::uint16_t Port = 0;
  OptBytes Meta;
  std::uint32_t Incarnation = 0;
  NodeStateType State = NodeStateType::stateAlive;
  OptBytes Vsn;
  friend bool operator==(const PushNodeState&, const PushNodeState&) = default;
};

struct UserMsgHeader {
  std::int64_t UserMsgLen = 0;  // never negative once decoded
  friend bool operator==(const UserMsgHeader&, const UserMsgHeader&) = default;
};

struct Compress {
  CompressionType Algo = CompressionType::lzwAlgo;
  OptBytes Buf;
  friend bool operator==(const Compress&, const Compress&) = default;
};

// AppendRecord writes the MessagePack form of `r` at the end of `out`.
void AppendRecord(std::string& out, const Ping& r);
void AppendRecord(std::string& out, const IndirectPingReq& r);
void AppendRecord(std::string& out, const AckResp& r);
void AppendRecord(std::string& out, const NackResp& r);
void AppendRecord(std::string& out, const ErrResp& r);
void AppendRecord(std::string& out, const Suspect& r);
void AppendRecord(std::string& out, const Alive& r);
void AppendRecord(std::string& out, const Dead& r);
void AppendRecord(std::string& out, const PushPullHeader& r);
void AppendRecord(std::string& out, const PushNodeState& r);
void AppendRecord(std::string& out, const UserMsgHeader& r);
void AppendRecord(std::string& out, const Compress& r);

// encode: one type byte followed by the record.
template <typename R>
[[nodiscard]] std::string encode(MessageType t, const R& record) {
  std::string out(1, static_cast<char>(t));
  AppendRecord(out, record);
  return out;
}

// decode reads one record from the start of `body` (the bytes after the type
// byte); trailing bytes are ignored. R is one of the record types above.
template <typename R>
[[nodiscard]] Result<R> decode(std::string_view body);

// DecodePrefix is decode that also reports how many bytes the record took,
// for streams where more data follows the record. A record cut short fails
// with ErrShortRecord, so that a stream reader can fetch more bytes and retry.
template <typename R>
struct Decoded {
  R record;
  std::size_t used = 0;
};
template <typename R>
[[nodiscard]] Result<Decoded<R>> DecodePrefix(std::string_view body);

inline const Error ErrShortRecord{"unexpected EOF"};

// The six version bytes a member announces: PMin, PMax, PCur, DMin, DMax, DCur.
[[nodiscard]] std::string BuildVsnArray(std::uint8_t protocol_version, std::uint8_t delegate_min,
                                        std::uint8_t delegate_max, std::uint8_t delegate_cur);

}  // namespace brontel::membership
