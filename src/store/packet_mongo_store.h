#pragma once

// PacketMongoStore keeps in-flight packets in MongoDB: database "brn_packets",
// collection "in" for direction "i" and "out" for every other direction, one
// document per save: {cid, pktid, pkt (binary), type, create_at}.

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/pkstore.h"

namespace brontel::store {

// The error of a lookup that finds no document.
inline const Error ErrNoDocuments{"mongo: no documents in result"};

// BsonPtr owns a BSON document (bson_t's alignment attribute keeps it out of
// std::unique_ptr's template arguments).
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BsonPtr() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_ = nullptr;
};

struct MongoURIDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using MongoURIPtr = std::unique_ptr<mongoc_uri_t, MongoURIDeleter>;

// The client settings: the connection string plus a pool of at most
// `max_pool` connections, write concern {w: 1, j: true}, read preference
// primary-preferred and 30-second connect and server-selection limits.
[[nodiscard]] Result<MongoURIPtr> MongoSettings(std::string_view uri, int max_pool);

// The document saved for one packet; `now_ms` is the save time in
// milliseconds since the Unix epoch.
BsonPtr BuildPacketDocument(std::string_view client_id, std::string_view pktid,
                            std::string_view bytes, std::string_view type_name,
                            std::int64_t now_ms);

// Decodes the packet of a stored document. A "pkt" field that is missing or
// not binary is an error; bytes that give no packet length are "decode err".
[[nodiscard]] Result<std::unique_ptr<packet::Generic>> DecodePacketDocument(const bson_t* doc);

// The createIndexes command for one collection: ascending single-field
// indexes on cid, pktid and create_at, the last with expireAfterSeconds when
// `ttl` is above 0.
BsonPtr IndexCommand(std::string_view collection, int ttl);

class PacketMongoStore : public PkStore {
 public:
  // Connects (30-second limit) and creates the indexes of "in" and "out".
  [[nodiscard]] static Result<std::unique_ptr<PacketMongoStore>> New(std::string_view uri, int ttl);
  ~PacketMongoStore() override;

  [[nodiscard]] Status SavePacket(std::string_view direction, std::string_view client_id,
                                  const packet::Generic& pkt) override;
  [[nodiscard]] Result<std::unique_ptr<packet::Generic>> LookupPacket(std::string_view direction,
                                                                      std::string_view client_id,
                                                                      packet::ID id) override;
  [[nodiscard]] Status DeletePacket(std::string_view direction, std::string_view client_id,
                                    packet::ID id) override;
  [[nodiscard]] Result<std::vector<std::unique_ptr<packet::Generic>>> AllPackets(
      std::string_view direction, std::string_view client_id) override;
  [[nodiscard]] Status ResetPackets(std::string_view client_id) override;
  void Close() override;

  // The collection name of a direction.
  static std::string_view storeForDirection(std::string_view direction) {
    return direction == kDirectionIn ? "in" : "out";
  }

 private:
  PacketMongoStore(MongoURIPtr uri, mongoc_client_pool_t* pool)
      : uri_(std::move(uri)), pool_(pool) {}
  [[nodiscard]] Status CreateIndexes(std::string_view collection, int ttl);

  class Lease;  // a client taken from the pool and one of its collections

  const std::string dbName = "brn_packets";
  MongoURIPtr uri_;
  mongoc_client_pool_t* pool_;
};

}  // namespace brontel::store
