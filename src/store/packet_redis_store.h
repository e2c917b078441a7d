#pragma once

// PacketRedisStore keeps in-flight packets in Redis: one hash per client and
// direction, fields are decimal packet identifiers, values the packet's wire
// bytes as lower-case hexadecimal text.
//
// Both directions live in the same Redis database, so their hashes are kept
// apart by name: the hash of client C is "i:" + C for direction "i" and
// "o:" + C for direction "o". The fixed two-byte prefix makes the mapping
// one-to-one for every client identifier.

#include <hiredis/hiredis.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/pkstore.h"

namespace brontel::store {

// Where and how to reach the Redis server, from a "redis://" URL.
struct RedisOptions {
  std::string username;
  std::string password;
  std::string host = "localhost";
  int port = 6379;
  int db = 0;

  friend bool operator==(const RedisOptions&, const RedisOptions&) = default;
};

// Parses redis://[user[:password]@][host][:port][/db]. A query part, a
// non-numeric database or a bad port is an error.
[[nodiscard]] Result<RedisOptions> ParseRedisURL(std::string_view url);

// RedisClient is a small pool of connections to one server, safe for
// concurrent use. Commands are sent binary-safe (argument vectors); a command
// that fails on the connection is retried up to three times on a new one.
class RedisClient {
 public:
  using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

  RedisClient(RedisOptions opts, int pool_size);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. A Redis error reply becomes an Error with its text; a
  // nil reply is returned as a reply of type REDIS_REPLY_NIL.
  [[nodiscard]] Result<Reply> Do(const std::vector<std::string_view>& args);
  void Close();

 private:
  [[nodiscard]] Result<redisContext*> Acquire();
  void Release(redisContext* c, bool broken);
  [[nodiscard]] Result<redisContext*> Dial();

  const RedisOptions opts_;
  const int pool_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<redisContext*> idle_;  // guarded by mu_
  int open_ = 0;                     // connections in use or idle; guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

class PacketRedisStore : public PkStore {
 public:
  // Parses the URL, creates both clients and PINGs each; their errors are returned.
  [[nodiscard]] static Result<std::unique_ptr<PacketRedisStore>> New(std::string_view url, int ttl);

  [[nodiscard]] Status SavePacket(std::string_view direction, std::string_view client_id,
                                  const packet::Generic& pkt) override;
  // A failing command (a missing field included) or bytes that give no packet
  // length yield no packet and no error.
  [[nodiscard]] Result<std::unique_ptr<packet::Generic>> LookupPacket(std::string_view direction,
                                                                      std::string_view client_id,
                                                                      packet::ID id) override;
  [[nodiscard]] Status DeletePacket(std::string_view direction, std::string_view client_id,
                                    packet::ID id) override;
  [[nodiscard]] Result<std::vector<std::unique_ptr<packet::Generic>>> AllPackets(
      std::string_view direction, std::string_view client_id) override;
  [[nodiscard]] Status ResetPackets(std::string_view client_id) override;
  void Close() override;

  // The hash that holds the client's packets of one direction.
  static std::string HashName(std::string_view direction, std::string_view client_id);

 private:
  PacketRedisStore(std::unique_ptr<RedisClient> in, std::unique_ptr<RedisClient> out, int ttl)
      : inClient(std::move(in)), outClient(std::move(out)), ttl(ttl) {}
  RedisClient& ClientFor(std::string_view direction) {
    return direction == kDirectionIn ? *inClient : *outClient;
  }
  [[nodiscard]] Status ResetHash(RedisClient& client, const std::string& hash);

  std::unique_ptr<RedisClient> inClient;
  std::unique_ptr<RedisClient> outClient;
  const int ttl;
};

// Lower-case hexadecimal text of bytes, and back ("encoding/hex: ..." errors).
std::string HexEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

}  // namespace brontel::store
