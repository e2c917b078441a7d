/*
 * Reads one message from a connection stream in bounded pieces, and builds the state-exchange
 * message. StreamReader keeps a buffer and a read position over a Conn, counts every byte taken
 * from the connection against one budget, and reads more only when a record is cut short.
 * readStream reads the type byte, then unwraps an encrypted frame and one compression layer, each
 * time replacing the reader with one that serves the unwrapped bytes from memory. readRemoteState
 * decodes the header, its records and the user state in the order EncodePushPull writes them.
 */
#include "membership/stream.h"

#include <algorithm>
#include <utility>

#include "membership/envelope.h"
#include "membership/security.h"

namespace brontel::membership {
namespace {

// Minimum size of each read from the connection.
constexpr std::size_t kReadChunk = 4096;
// What one stream may deliver in all: the largest message plus its framing
// (type byte and length of an encrypted frame).
constexpr std::size_t kStreamBudget = maxPushStateBytes + 16;

}  // namespace

StreamReader::StreamReader(Conn* conn, std::string buffered, std::size_t consumed_so_far)
    : conn_(conn), buf_(std::move(buffered)), consumed_(consumed_so_far) {}

// A reader without a connection is at its end once its buffer is used up.
Status StreamReader::fill(std::size_t want) {
  if (conn_ == nullptr) return Fail(ErrEOF);
  if (consumed_ >= kStreamBudget) return Fail(ErrStreamTooLarge);
  // Once at least half the buffer is consumed, the consumed prefix is dropped. For example, with
  // 10000 bytes buffered and pos_ at 6000, the first 6000 bytes go.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Each read is at least one chunk but never goes past the budget. With consumed_ 100 bytes short
  // of the budget, a request for 8192 reads at most 100.
  const std::size_t chunk = std::min(std::max(want, kReadChunk), kStreamBudget - consumed_);
  const std::size_t at = buf_.size();
  buf_.resize(at + chunk);
  auto n = conn_->Read(std::span<char>(buf_.data() + at, chunk));
  // On failure the spare space is dropped again, so buf_ holds only bytes that actually arrived.
  if (!n) {
    buf_.resize(at);
    return Fail(n.error());
  }
  buf_.resize(at + *n);
  consumed_ += *n;
  return {};
}

template <typename R>
Result<R> StreamReader::Decode() {
  for (;;) {
    // avail is taken afresh on each pass, because fill may erase or grow buf_ and so invalidate
    // the previous view.
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    auto d = DecodePrefix<R>(avail);
    if (d) {
      pos_ += d->used;
      return std::move(d->record);
    }
    if (d.error() != ErrShortRecord) return Fail(d.error());
    // Grow the read geometrically so a large record costs few re-parses.
    if (auto st = fill(std::max(avail.size(), kReadChunk)); !st) {
      // An end with nothing buffered is a clean end between records; an end inside a record is
      // ErrShortRecord. Memory-only readers reach this as soon as their bytes run out.
      if (st.error() == ErrEOF) {
        return Fail(avail.empty() ? ErrEOF : ErrShortRecord);
      }
      return Fail(st.error());
    }
  }
}

std::string StreamReader::ReadUpTo(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      // Any failure ends the loop, and the short result is how the caller learns of it. Each
      // refill asks for at most 16 chunks.
      if (!fill(std::min(n - out.size(), kReadChunk * 16))) break;
    }
    const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return out;
}

Result<std::uint8_t> StreamReader::ReadByte() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    if (auto st = fill(kReadChunk); !st) return Fail(st.error());
  }
  return static_cast<std::uint8_t>(buf_[pos_++]);
}

Result<std::string> StreamReader::ReadExactly(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      // An end after some bytes arrived reports ErrShortRecord; an end before any bytes reports
      // the connection's own error, such as ErrEOF.
      if (auto st = fill(std::min(n - out.size(), kReadChunk * 16)); !st) {
        return Fail(st.error() == ErrEOF && !out.empty() ? ErrShortRecord : st.error());
      }
    }
    const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return out;
}

// Decode is defined in this file, so each record type decoded elsewhere needs an explicit
// instantiation in this list.
#define BRONTEL_INSTANTIATE(R) template Result<R> StreamReader::Decode<R>();
BRONTEL_INSTANTIATE(Ping)
BRONTEL_INSTANTIATE(IndirectPingReq)
BRONTEL_INSTANTIATE(AckResp)
BRONTEL_INSTANTIATE(NackResp)
BRONTEL_INSTANTIATE(ErrResp)
BRONTEL_INSTANTIATE(Suspect)
BRONTEL_INSTANTIATE(Alive)
BRONTEL_INSTANTIATE(Dead)
BRONTEL_INSTANTIATE(PushPullHeader)
BRONTEL_INSTANTIATE(PushNodeState)
BRONTEL_INSTANTIATE(UserMsgHeader)
BRONTEL_INSTANTIATE(Compress)
#undef BRONTEL_INSTANTIATE

Result<StreamMessage> readStream(Conn& conn, const Keyring* keyring, bool gossip_verify_incoming) {
  StreamMessage msg;
  // Starts on the connection with an empty buffer and nothing consumed.
  msg.reader = StreamReader(&conn, std::string(), 0);
  auto type = msg.reader.ReadByte();
  if (!type) return Fail(type.error());
  const bool have_keys = keyring != nullptr && !keyring->empty();
  std::uint8_t t = *type;
  if (t == static_cast<std::uint8_t>(MessageType::encryptMsg)) {
    if (!have_keys) return Fail(ErrStreamEncryptedNoKeys);
    auto len_bytes = msg.reader.ReadExactly(4);
    if (!len_bytes) return Fail(len_bytes.error());
    std::uint32_t len = 0;
    // Builds a big-endian length: bytes 00 00 01 00 give 256.
    for (unsigned char c : *len_bytes) len = (len << 8) | c;
    // The limit is checked before any ciphertext is read.
    if (len > maxPushStateBytes) {
      return Fail(Errorf("Remote node state is larger than limit ({})", len));
    }
    auto cipher = msg.reader.ReadExactly(len);
    if (!cipher) return Fail(cipher.error());
    // The type byte and the length bytes serve as associated data, which binds them to the
    // ciphertext.
    const std::string aad = std::string(1, static_cast<char>(t)) + *len_bytes;
    const std::vector<std::string> keys = keyring->GetKeys();
    auto plain = decryptPayload(keys, *cipher, aad);
    if (!plain) return Fail(plain.error());
    if (plain->empty()) return Fail(ErrStreamNoType);
    t = static_cast<std::uint8_t>((*plain)[0]);
    plain->erase(0, 1);
    // From here on, only the decrypted bytes are read; the connection is not touched again.
    msg.reader = StreamReader(nullptr, std::move(*plain), 0);
  } else if (have_keys && gossip_verify_incoming) {
    return Fail(ErrStreamNotEncrypted);
  }
  // Only one compression layer is unwrapped; a compressMsg type found inside it is returned as the
  // message type.
  if (t == static_cast<std::uint8_t>(MessageType::compressMsg)) {
    auto c = msg.reader.Decode<Compress>();
    if (!c) return Fail(c.error());
    // Decompressed output is capped at kMaxStreamDecompressed.
    auto inner = decompressBuffer(*c, kMaxStreamDecompressed);
    if (!inner) return Fail(inner.error());
    if (inner->empty()) return Fail(ErrStreamNoType);
    t = static_cast<std::uint8_t>((*inner)[0]);
    inner->erase(0, 1);
    msg.reader = StreamReader(nullptr, std::move(*inner), 0);
  }
  msg.type = static_cast<MessageType>(t);
  return msg;
}

Result<RemoteState> readRemoteState(StreamReader& reader, std::uint8_t protocol_version,
                                    std::uint16_t own_port) {
  auto header = reader.Decode<PushPullHeader>();
  if (!header) return Fail(header.error());
  RemoteState rs;
  rs.join = header->Join;
  // Records are added as they arrive; the announced count only bounds the loop.
  rs.records.reserve(static_cast<std::size_t>(std::min<std::int64_t>(header->Nodes, 64)));
  for (std::int64_t i = 0; i < header->Nodes; ++i) {
    auto rec = reader.Decode<PushNodeState>();
    if (!rec) return Fail(rec.error());
    rs.records.push_back(std::move(*rec));
  }
  if (header->UserStateLen > 0) {
    const auto want = static_cast<std::size_t>(header->UserStateLen);
    // The user state is read as raw bytes after the records; a short read means the stream ended
    // or failed.
    rs.user_state = reader.ReadUpTo(want);
    if (rs.user_state.size() != want) {
      return Fail(Errorf("Failed to read full user state ({} / {})", rs.user_state.size(), want));
    }
  }
  for (auto& r : rs.records) {
    // Below protocol version 2, every record takes own_port; from version 2 on, only a port of 0
    // is filled in.
    if (protocol_version < 2 || r.Port == 0) r.Port = own_port;
  }
  return rs;
}

std::string EncodePushPull(const std::vector<PushNodeState>& records, std::string_view user_state,
                           bool join) {
  // The header counts come from the actual records and user state, so the reader's loop and length
  // check match what follows.
  std::string out = encode(MessageType::pushPullMsg,
                           PushPullHeader{static_cast<std::int64_t>(records.size()),
                                          static_cast<std::int64_t>(user_state.size()), join});
  for (const auto& r : records) AppendRecord(out, r);
  out.append(user_state);
  return out;
}

}  // namespace brontel::membership
