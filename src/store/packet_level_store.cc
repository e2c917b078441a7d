#include "store/packet_level_store.h"

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "packet/packet.h"
#include "store/data_dir.h"
#include "store/packet_bytes.h"

namespace brontel::store {
namespace {

constexpr int kKeyLen = 18;

// The packet identifier as decimal text without leading zeros.
class IdText {
 public:
  explicit IdText(packet::ID id) {
    len_ = static_cast<std::size_t>(std::to_chars(buf_, buf_ + sizeof buf_, id).ptr - buf_);
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[8];
  std::size_t len_;
};

// Opens the database `name` of the data directory `base`; a failure is
// fatal (a database held by another broker is named as such).
std::unique_ptr<korvo::Kvdb> openKvdb(const std::string& base, std::string_view name) {
  const std::string dir = base + "/" + std::string(name);
  auto db = korvo::OpenKvdb(dir, /*enableChan=*/false, /*enableTtl=*/true, kKeyLen);
  if (!db) {
    Fatal(OpenError(base, dir, db.error()));
  }
  return std::move(*db);
}

// Rebuilds a packet from its wire encoding.
[[nodiscard]] Result<std::unique_ptr<packet::Generic>> decodePacket(std::string_view bytes) {
  Result<std::unique_ptr<packet::Generic>> pkt = DecodeStoredPacket(bytes);
  if (pkt && *pkt == nullptr) {
    return Fail(ErrDecode);
  }
  return pkt;
}

}  // namespace

Result<std::unique_ptr<PacketLevelStore>> NewPacketLevelStore(std::string_view dir, int ttl) {
  std::unique_ptr<PacketLevelStore> s(new PacketLevelStore(ttl));
  const std::string base(dir);
  s->in_store_ = openKvdb(base, "instores");
  s->out_store_ = openKvdb(base, "outstores");
  return s;
}

PacketLevelStore::~PacketLevelStore() = default;

korvo::Kvdb& PacketLevelStore::storeFor(std::string_view direction) {
  if (direction == kDirectionIn) {
    return *in_store_;
  }
  if (direction == kDirectionOut) {
    return *out_store_;
  }
  Fatal(Error("unknown direction"));
}

// A failed write is returned: the caller would otherwise believe the packet
// safe for a later resend when it is not.
Status PacketLevelStore::SavePacket(std::string_view direction, std::string_view client_id,
                                    const packet::Generic& pkt) {
  korvo::Kvdb& db = storeFor(direction);
  const std::optional<packet::ID> id = packet::GetID(pkt);
  if (!id) {
    return {};
  }
  // Thread-local so that saving allocates nothing once the buffer has grown.
  thread_local std::string buf;
  buf.resize(pkt.Len());
  auto n =
      pkt.Encode(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  if (!n) {
    return {};
  }
  return db.PutMix(client_id, IdText(*id).view(), std::string_view(buf.data(), *n), ttl_);
}

Status PacketLevelStore::SavePackets(std::string_view direction, std::string_view client_id,
                                     std::span<const packet::Generic* const> pkts) {
  korvo::Kvdb& db = storeFor(direction);
  // Per-thread scratch, so that a batch allocates nothing once it has grown:
  // every encoding goes into one buffer, then the records point into it.
  thread_local std::string buf;
  thread_local std::vector<IdText> ids;
  thread_local std::vector<std::size_t> ends;
  thread_local std::vector<korvo::KvView> records;
  buf.clear();
  ids.clear();
  ends.clear();
  records.clear();
  for (const packet::Generic* pkt : pkts) {
    const std::optional<packet::ID> id = packet::GetID(*pkt);
    if (!id) {
      continue;
    }
    const std::size_t at = buf.size();
    buf.resize(at + pkt->Len());
    auto n = pkt->Encode(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data() + at), buf.size() - at));
    if (!n) {
      buf.resize(at);
      continue;
    }
    buf.resize(at + *n);
    ids.emplace_back(*id);
    ends.push_back(buf.size());
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    records.push_back({ids[i].view(), std::string_view(buf).substr(from, ends[i] - from)});
    from = ends[i];
  }
  Status st = records.empty() ? Status{} : db.PutMixAll(client_id, records, ttl_);
  if (buf.capacity() > (std::size_t{1} << 20)) {
    buf = std::string();  // one batch of large packets does not pin its memory
  }
  return st;
}

Status PacketLevelStore::DeletePackets(std::string_view direction, std::string_view client_id,
                                       std::span<const packet::ID> ids) {
  korvo::Kvdb& db = storeFor(direction);
  thread_local std::vector<IdText> texts;
  thread_local std::vector<std::string_view> keys;
  texts.clear();
  keys.clear();
  for (packet::ID id : ids) {
    texts.emplace_back(id);
  }
  for (const IdText& t : texts) {
    keys.push_back(t.view());
  }
  if (Status st = db.DelColMixAll(client_id, keys); !st) {
    Log(st.error().text());
  }
  return {};
}

Result<std::unique_ptr<packet::Generic>> PacketLevelStore::LookupPacket(std::string_view direction,
                                                                        std::string_view client_id,
                                                                        packet::ID id) {
  korvo::Kvdb& db = storeFor(direction);
  Result<std::string> bytes = db.GetMix(client_id, IdText(id).view());
  if (!bytes) {
    return Fail(bytes.error());
  }
  return decodePacket(*bytes);
}

Status PacketLevelStore::DeletePacket(std::string_view direction, std::string_view client_id,
                                      packet::ID id) {
  korvo::Kvdb& db = storeFor(direction);
  if (Status st = db.DelColMix(client_id, IdText(id).view()); !st) {
    Log(st.error().text());
  }
  return {};
}

Result<std::vector<std::unique_ptr<packet::Generic>>> PacketLevelStore::AllPackets(
    std::string_view direction, std::string_view client_id) {
  korvo::Kvdb& db = storeFor(direction);
  if (!korvo::ValidName(client_id)) {
    return Fail(korvo::ErrBadName);
  }
  std::vector<std::unique_ptr<packet::Generic>> pkts;
  for (const korvo::KvItem& item : db.AllByKVMix(client_id)) {
    if (auto pkt = decodePacket(item.Value); pkt) {
      pkts.push_back(std::move(*pkt));
    }
  }
  return pkts;
}

Status PacketLevelStore::ResetPackets(std::string_view client_id) {
  if (Status st = in_store_->DelMix(client_id); !st) {
    return st;
  }
  return out_store_->DelMix(client_id);
}

void PacketLevelStore::Close() {
  (void)in_store_->Close();
  (void)out_store_->Close();
}

}  // namespace brontel::store
