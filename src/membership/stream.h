#pragma once

// Reading one stream message: the encrypted frame and one level of
// compression are unwrapped, then the caller decodes the records the type
// calls for, one after another, and reads raw bytes that follow them.
//
// Reading is bounded: at most maxPushStateBytes are taken from one stream,
// and nothing is allocated from an announced length before the bytes arrive.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "membership/messages.h"
#include "membership/transport.h"

namespace brontel::membership {

class Keyring;

inline const Error ErrStreamEncryptedNoKeys{
    "Remote state is encrypted and encryption is not configured"};
inline const Error ErrStreamNotEncrypted{
    "Encryption is configured but remote state is not encrypted"};
inline const Error ErrStreamTooLarge{"stream exceeds the size limit"};
inline const Error ErrStreamNoType{"stream message has no type byte"};

// StreamReader hands out the records and raw bytes of one stream message.
// It reads from `conn` (when given) through its own buffer; a message that
// was decrypted or decompressed is served from memory. Not thread-safe.
class StreamReader {
 public:
  StreamReader() = default;
  // Serves `buffered` first, then reads from `conn` (may be null).
  StreamReader(Conn* conn, std::string buffered, std::size_t consumed_so_far);

  // Decodes the next record, consuming exactly its bytes. A stream that ends
  // inside the record fails with ErrShortRecord (or the connection's error).
  // R is one of the record types of messages.h.
  template <typename R>
  [[nodiscard]] Result<R> Decode();

  // Reads up to `n` raw bytes; fewer come back only when the stream ended or
  // failed (the caller reports "x / n").
  std::string ReadUpTo(std::size_t n);

  // Reads one byte.
  [[nodiscard]] Result<std::uint8_t> ReadByte();
  // Reads exactly n bytes.
  [[nodiscard]] Result<std::string> ReadExactly(std::size_t n);

 private:
  // Appends at least one more byte to buf_ (up to `want` more); false at end.
  [[nodiscard]] Status fill(std::size_t want);

  Conn* conn_ = nullptr;
  std::string buf_;
  std::size_t pos_ = 0;       // consumed part of buf_
  std::size_t consumed_ = 0;  // bytes taken from the connection so far
};

struct StreamMessage {
  MessageType type = MessageType::pingMsg;
  StreamReader reader;
};

// readStream reads the type byte (and unwraps an encrypted frame and one
// compression level). `keyring` may be null. Errors: ErrEOF when the stream
// ends before the type byte, the texts of the encryption layer,
// "Remote node state is larger than limit (%d)", ErrStreamNoType.
[[nodiscard]] Result<StreamMessage> readStream(Conn& conn, const Keyring* keyring,
                                               bool gossip_verify_incoming);

// The remote side of a state exchange.
struct RemoteState {
  bool join = false;
  std::vector<PushNodeState> records;
  std::string user_state;
};

// readRemoteState reads a pushPullHeader, its records and its raw user state.
// Ports are fixed up: with `protocol_version` below 2 every port becomes
// `own_port`, otherwise only ports of 0 do.
[[nodiscard]] Result<RemoteState> readRemoteState(StreamReader& reader,
                                                  std::uint8_t protocol_version,
                                                  std::uint16_t own_port);

// Builds the stream message of a state exchange (type byte included):
// pushPullMsg, header, records, user state.
[[nodiscard]] std::string EncodePushPull(const std::vector<PushNodeState>& records,
                                         std::string_view user_state, bool join);

}  // namespace brontel::membership
