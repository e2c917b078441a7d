/*
 * Keeps in-flight packets in MongoDB through a pool of libmongoc clients. New builds the URI
 * settings, creates the pool, pings the admin database and creates indexes on the "in" and "out"
 * collections. Each later operation takes a Lease for its collection, which pops a client and
 * gives it back when the scope ends. Packets are encoded to bytes and stored with their client id
 * and decimal packet id, and DecodePacketDocument turns a found document back into a packet.
 * Driver calls that can block run inside BlockingSection.
 */
#include "store/packet_mongo_store.h"

#include <chrono>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "base/log.h"
#include "packet/packet.h"
#include "store/packet_bytes.h"

namespace brontel::store {
namespace {

// The same 30000 ms limit serves as both the connect timeout and the server-selection timeout.
constexpr int kConnectTimeoutMs = 30'000;

Error BsonError(const bson_error_t& e) { return Error(e.message); }

// mongoc_init must run before any other driver call; std::call_once runs it exactly once, even
// when several threads reach it together.
void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// With pktid null the filter matches every document of the client; otherwise it matches only that
// packet id. A key length of -1 means the key is NUL-terminated, while value lengths are passed
// explicitly, so the views need no terminator.
BsonPtr Filter(std::string_view client_id, const std::string* pktid) {
  BsonPtr f(bson_new());
  bson_append_utf8(f.get(), "cid", -1, client_id.data(), static_cast<int>(client_id.size()));
  if (pktid != nullptr) {
    bson_append_utf8(f.get(), "pktid", -1, pktid->data(), static_cast<int>(pktid->size()));
  }
  return f;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Lease takes a client from the pool for one operation and gives it back.
class PacketMongoStore::Lease {
 public:
  Lease(mongoc_client_pool_t* pool, const std::string& db, std::string_view collection)
      : pool_(pool) {
    // mongoc_client_pool_pop waits while every pooled client is in use, so it is marked as
    // blocking.
    BlockingSection blocking;
    client_ = mongoc_client_pool_pop(pool_);
    coll_ = mongoc_client_get_collection(client_, db.c_str(), std::string(collection).c_str());
  }
  // The collection is destroyed before its client goes back to the pool, because the collection
  // handle belongs to that client.
  ~Lease() {
    mongoc_collection_destroy(coll_);
    mongoc_client_pool_push(pool_, client_);
  }
  // Copying is deleted so each popped client is pushed back exactly once.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_collection_t* coll() { return coll_; }
  mongoc_client_t* client() { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  mongoc_collection_t* coll_;
};

Result<MongoURIPtr> MongoSettings(std::string_view uri, int max_pool) {
  EnsureInit();
  bson_error_t err;
  MongoURIPtr u(mongoc_uri_new_with_error(std::string(uri).c_str(), &err));
  if (!u) return Fail(BsonError(err));
  mongoc_uri_set_option_as_int32(u.get(), MONGOC_URI_MAXPOOLSIZE, max_pool);
  mongoc_uri_set_option_as_int32(u.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(u.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectTimeoutMs);
  // The URI keeps its own copy of the write concern and read preference, so the local objects are
  // destroyed right after being set.
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  mongoc_write_concern_set_w(wc, 1);
  mongoc_write_concern_set_journal(wc, true);
  mongoc_uri_set_write_concern(u.get(), wc);
  mongoc_write_concern_destroy(wc);
  mongoc_read_prefs_t* rp = mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED);
  mongoc_uri_set_read_prefs_t(u.get(), rp);
  mongoc_read_prefs_destroy(rp);
  return u;
}

BsonPtr BuildPacketDocument(std::string_view client_id, std::string_view pktid,
                            std::string_view bytes, std::string_view type_name,
                            std::int64_t now_ms) {
  BsonPtr d(bson_new());
  bson_append_utf8(d.get(), "cid", -1, client_id.data(), static_cast<int>(client_id.size()));
  bson_append_utf8(d.get(), "pktid", -1, pktid.data(), static_cast<int>(pktid.size()));
  bson_append_binary(d.get(), "pkt", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()));
  bson_append_utf8(d.get(), "type", -1, type_name.data(), static_cast<int>(type_name.size()));
  bson_append_date_time(d.get(), "create_at", -1, now_ms);
  return d;
}

Result<std::unique_ptr<packet::Generic>> DecodePacketDocument(const bson_t* doc) {
  bson_iter_t it;
  // Only the first "pkt" key is read, and its binary subtype is ignored.
  if (!bson_iter_init_find(&it, doc, "pkt") || !BSON_ITER_HOLDS_BINARY(&it)) {
    return Fail(Error("stored packet is not binary"));
  }
  bson_subtype_t subtype;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  auto pkt = DecodeStoredPacket(std::string_view(reinterpret_cast<const char*>(data), len));
  // A decode that succeeds but yields no packet becomes ErrDecode; errors from DecodeStoredPacket
  // pass through unchanged.
  if (pkt && !*pkt) return Fail(ErrDecode);
  return pkt;
}

BsonPtr IndexCommand(std::string_view collection, int ttl) {
  BsonPtr cmd(bson_new());
  bson_append_utf8(cmd.get(), "createIndexes", -1, collection.data(),
                   static_cast<int>(collection.size()));
  bson_t indexes;
  // BSON arrays are documents keyed "0", "1", "2", which is why each index is appended under
  // std::to_string(i).
  bson_append_array_begin(cmd.get(), "indexes", -1, &indexes);
  const char* fields[] = {"cid", "pktid", "create_at"};
  for (int i = 0; i < 3; ++i) {
    const std::string pos = std::to_string(i);
    bson_t index, key;
    bson_append_document_begin(&indexes, pos.c_str(), -1, &index);
    bson_append_document_begin(&index, "key", -1, &key);
    BSON_APPEND_INT32(&key, fields[i], 1);
    bson_append_document_end(&index, &key);
    const std::string name = std::string(fields[i]) + "_1";
    BSON_APPEND_UTF8(&index, "name", name.c_str());
    // Only create_at (i == 2) gets the TTL; with ttl 3600 the index "create_at_1" carries
    // expireAfterSeconds 3600, and ttl 0 or below adds no expiry.
    if (i == 2 && ttl > 0) BSON_APPEND_INT32(&index, "expireAfterSeconds", ttl);
    bson_append_document_end(&indexes, &index);
  }
  bson_append_array_end(cmd.get(), &indexes);
  return cmd;
}

Result<std::unique_ptr<PacketMongoStore>> PacketMongoStore::New(std::string_view uri, int ttl) {
  // The pool may hold two clients per CPU; with 4 CPUs that is at most 8 connections.
  auto settings = MongoSettings(uri, 2 * NumCPU());
  if (!settings) return Fail(settings.error());
  bson_error_t err;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(settings->get(), &err);
  if (pool == nullptr) return Fail(BsonError(err));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // From here the store owns the pool, so every early return below destroys it through
  // ~PacketMongoStore and Close.
  std::unique_ptr<PacketMongoStore> store(new PacketMongoStore(std::move(*settings), pool));
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
    bool ok;
    {
      BlockingSection blocking;
      ok = mongoc_client_command_simple(client, "admin", ping.get(), nullptr, nullptr, &err);
    }
    // The ping client is pushed back before ok is checked, so the pool has all its clients again
    // when a failed store is destroyed.
    mongoc_client_pool_push(pool, client);
    if (!ok) return Fail(BsonError(err));
  }
  // A failure on "in" is only logged; only a failure on "out" makes New fail.
  if (auto st = store->CreateIndexes("in", ttl); !st) Log(st.error());
  if (auto st = store->CreateIndexes("out", ttl); !st) {
    Log(st.error());
    return Fail(st.error());
  }
  return store;
}

PacketMongoStore::~PacketMongoStore() { Close(); }

void PacketMongoStore::Close() {
  // Nulling pool_ lets Close run again, from the destructor, without destroying the pool twice.
  if (pool_ != nullptr) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
}

Status PacketMongoStore::CreateIndexes(std::string_view collection, int ttl) {
  // The lease is used here for its client only; createIndexes goes through a database handle that
  // is destroyed before returning.
  Lease lease(pool_, dbName, collection);
  mongoc_database_t* db = mongoc_client_get_database(lease.client(), dbName.c_str());
  BsonPtr cmd = IndexCommand(collection, ttl);
  bson_error_t err;
  bool ok;
  {
    BlockingSection blocking;
    ok = mongoc_database_write_command_with_opts(db, cmd.get(), nullptr, nullptr, &err);
  }
  mongoc_database_destroy(db);
  if (!ok) return Fail(BsonError(err));
  return {};
}

Status PacketMongoStore::SavePacket(std::string_view direction, std::string_view client_id,
                                    const packet::Generic& pkt) {
  const auto bytes = EncodeStoredPacket(pkt);
  // A packet for which EncodeStoredPacket gives no bytes is skipped, and the call still reports
  // success.
  if (!bytes) return {};
  // The id is stored as decimal text, such as 42 as "42", the same form LookupPacket and
  // DeletePacket put into their filters.
  const std::string pktid = std::to_string(*packet::GetID(pkt));
  BsonPtr doc = BuildPacketDocument(client_id, pktid, *bytes, pkt.Type().String(), NowMs());
  Lease lease(pool_, dbName, storeForDirection(direction));
  bson_error_t err;
  // The blocking section lasts until return, covering the insert.
  BlockingSection blocking;
  // insert_one adds a new document on every save, so saving one id twice leaves two documents.
  if (!mongoc_collection_insert_one(lease.coll(), doc.get(), nullptr, nullptr, &err)) {
    return Fail(BsonError(err));
  }
  return {};
}

Result<std::unique_ptr<packet::Generic>> PacketMongoStore::LookupPacket(std::string_view direction,
                                                                        std::string_view client_id,
                                                                        packet::ID id) {
  const std::string pktid = std::to_string(id);
  BsonPtr filter = Filter(client_id, &pktid);
  // With limit 1 only the first matching document is decoded, even when several copies of the id
  // exist.
  BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
  Lease lease(pool_, dbName, storeForDirection(direction));
  BlockingSection blocking;
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(lease.coll(), filter.get(), opts.get(), nullptr);
  const bson_t* doc = nullptr;
  // The result stays ErrNoDocuments when the cursor yields nothing and reports no error.
  Result<std::unique_ptr<packet::Generic>> result = Fail(ErrNoDocuments);
  if (mongoc_cursor_next(cursor, &doc)) {
    result = DecodePacketDocument(doc);
  } else if (bson_error_t err; mongoc_cursor_error(cursor, &err)) {
    result = Fail(BsonError(err));
  }
  mongoc_cursor_destroy(cursor);
  return result;
}

Status PacketMongoStore::DeletePacket(std::string_view direction, std::string_view client_id,
                                      packet::ID id) {
  const std::string pktid = std::to_string(id);
  BsonPtr filter = Filter(client_id, &pktid);
  Lease lease(pool_, dbName, storeForDirection(direction));
  bson_error_t err;
  BlockingSection blocking;
  // delete_many removes every saved copy of the id; a failure is only logged and the call still
  // returns success.
  if (!mongoc_collection_delete_many(lease.coll(), filter.get(), nullptr, nullptr, &err)) {
    Log(err.message);
  }
  return {};
}

Result<std::vector<std::unique_ptr<packet::Generic>>> PacketMongoStore::AllPackets(
    std::string_view direction, std::string_view client_id) {
  BsonPtr filter = Filter(client_id, nullptr);
  Lease lease(pool_, dbName, storeForDirection(direction));
  BlockingSection blocking;
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(lease.coll(), filter.get(), nullptr, nullptr);
  std::vector<std::unique_ptr<packet::Generic>> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    auto pkt = DecodePacketDocument(doc);
    // Documents that fail to decode or yield no packet are skipped instead of failing the call.
    if (pkt && *pkt) out.push_back(std::move(*pkt));
  }
  bson_error_t err;
  const bool failed = mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  // A cursor error found after iterating fails the whole call and discards the packets gathered so
  // far.
  if (failed) return Fail(BsonError(err));
  return out;
}

Status PacketMongoStore::ResetPackets(std::string_view client_id) {
  BsonPtr filter = Filter(client_id, nullptr);
  // Each collection gets its own lease, and delete errors are ignored, so ResetPackets always
  // returns success.
  for (std::string_view name : {"in", "out"}) {
    Lease lease(pool_, dbName, name);
    bson_error_t err;
    BlockingSection blocking;
    (void)mongoc_collection_delete_many(lease.coll(), filter.get(), nullptr, nullptr, &err);
  }
  return {};
}

}  // namespace brontel::store
