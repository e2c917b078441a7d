#pragma once

// KorvoBackend is the broker's Backend: it routes with two topic trees of its
// own (the connected clients under the filters they subscribed, and the
// identifiers of disconnected persistent sessions under their QoS 1 and 2
// filters) and keeps everything else in the engine's session store, packet
// store and retained-message tree. It adds no lock of its own: the trees,
// the stores and the counters are each safe for concurrent use.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "broker/backend.h"
#include "broker/backend_hooks.h"
#include "topic/tree.h"

namespace brontel::broker {

class KorvoBackend final : public Backend {
 public:
  // A backend with empty trees, not yet bound to an engine (see Open).
  [[nodiscard]] static std::unique_ptr<KorvoBackend> NewKorvoBackend();

  KorvoBackend();
  KorvoBackend(const KorvoBackend&) = delete;
  KorvoBackend& operator=(const KorvoBackend&) = delete;
  ~KorvoBackend() override;

  // Installs the extension-service connection (authentication mode 2) or the
  // cluster link. Call before the listener opens; nullptr removes it.
  void SetExtensionService(std::shared_ptr<ExtensionService> service);
  void SetClusterLink(std::shared_ptr<ClusterLink> link);

  void Open(Engine& engine) override;
  [[nodiscard]] Result<bool> Authenticate(const ClientPtr& client, std::string_view username,
                                          std::string_view password) override;
  [[nodiscard]] Result<SetupResult> Setup(const ClientPtr& client,
                                          std::string_view client_id) override;
  void QueueOffline(const ClientPtr& client) override;
  [[nodiscard]] Status Terminate(const ClientPtr& client, const Error& reason) override;
  [[nodiscard]] Status Subscribe(const ClientPtr& client,
                                 const packet::Subscription& subscription) override;
  [[nodiscard]] Status Unsubscribe(const ClientPtr& client, std::string_view filter) override;
  void StoreRetained(const ClientPtr& client, const packet::Message& message) override;
  void ClearRetained(const ClientPtr& client, std::string_view topic) override;
  void QueueRetained(const ClientPtr& client, std::string_view filter) override;
  [[nodiscard]] Status Publish(const ClientPtr& client, MessagePtr message) override;
  [[nodiscard]] Status PublishMono(MessagePtr message) override;
  [[nodiscard]] Result<std::vector<ClientPtr>> GetMatchTopicClients(
      std::string_view topic) override;
  void Flush() override;

  // A request to the extension service: the answer object, or
  // ErrNoExtensionService when none is connected, or the exchange's error.
  [[nodiscard]] Result<nlohmann::json> CoapSend(std::string_view path,
                                                const nlohmann::json& fields);
  // A notification to the extension service; nothing without one.
  void CoapSendError(std::string_view path, const nlohmann::json& fields);

 private:
  // Delivers to the matching connected clients and queues for the matching
  // offline sessions: the local part of every publication.
  void routeLocal(const MessagePtr& message);
  bool hasExtension() const;

  // Connected clients under the filters they subscribed, as sent.
  topic::Tree<ClientPtr> subscribedClients;
  // Identifiers of disconnected persistent sessions under their QoS 1 and 2
  // filters.
  topic::Tree<std::string> offlineSubscriptions;
  Engine* engine_ = nullptr;  // set by Open; the engine outlives the backend's use

  // Set before serving starts and not changed afterwards.
  std::shared_ptr<ExtensionService> extension_;
  std::shared_ptr<ClusterLink> cluster_;
};

}  // namespace brontel::broker
