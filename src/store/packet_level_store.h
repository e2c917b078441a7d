#pragma once

// PacketLevelStore keeps the in-flight packets in two korvo databases under
// the data directory, one per direction ("instores", "outstores"). A record is
// keyed by (client identifier, decimal packet identifier) and holds the
// packet's MQTT wire encoding. Relies on korvo's thread safety; holds no lock.

#include <memory>
#include <string_view>

#include "korvo/kvdb.h"
#include "store/pkstore.h"

namespace brontel::store {

class PacketLevelStore final : public PkStore {
 public:
  ~PacketLevelStore() override;

  // A direction other than "i" or "o" is a programming error and stops the
  // process (fatal error "unknown direction").
  [[nodiscard]] Status SavePacket(std::string_view direction, std::string_view client_id,
                                  const packet::Generic& pkt) override;
  // Fails with korvo::ErrNotFound when nothing is stored, ErrDecode when the
  // stored bytes give no packet length, or the codec's error.
  [[nodiscard]] Result<std::unique_ptr<packet::Generic>> LookupPacket(std::string_view direction,
                                                                      std::string_view client_id,
                                                                      packet::ID id) override;
  // A failed delete is written to the log; never fails.
  [[nodiscard]] Status DeletePacket(std::string_view direction, std::string_view client_id,
                                    packet::ID id) override;
  // One atomic batch; the same error rules as SavePacket.
  [[nodiscard]] Status SavePackets(std::string_view direction, std::string_view client_id,
                                   std::span<const packet::Generic* const> pkts) override;
  // One atomic batch; a failure is written to the log; never fails.
  [[nodiscard]] Status DeletePackets(std::string_view direction, std::string_view client_id,
                                     std::span<const packet::ID> ids) override;
  // In the text order of the decimal identifiers (1, 10, 2).
  [[nodiscard]] Result<std::vector<std::unique_ptr<packet::Generic>>> AllPackets(
      std::string_view direction, std::string_view client_id) override;
  [[nodiscard]] Status ResetPackets(std::string_view client_id) override;
  void Close() override;

 private:
  friend Result<std::unique_ptr<PacketLevelStore>> NewPacketLevelStore(std::string_view dir,
                                                                       int ttl);
  explicit PacketLevelStore(int ttl) : ttl_(ttl) {}
  korvo::Kvdb& storeFor(std::string_view direction);

  std::unique_ptr<korvo::Kvdb> in_store_;   // direction "i"
  std::unique_ptr<korvo::Kvdb> out_store_;  // direction "o"
  const int ttl_;                           // seconds; 0 keeps packets until deleted
};

// Opens dir + "/instores" and dir + "/outstores" (with expiry). A database that
// fails to open stops the process (fatal error, status 2).
[[nodiscard]] Result<std::unique_ptr<PacketLevelStore>> NewPacketLevelStore(std::string_view dir,
                                                                            int ttl);

}  // namespace brontel::store
