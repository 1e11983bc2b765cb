#include "velmora/backend/service_setup.h"

#include <platform/log/log.h>

#include "orvalis/client/client_builder.h"
#include "orvalis/transport/websocket.h"
#include "velmora/archive/archive.h"
#include "velmora/proxy/http_agent.h"
#include "velmora/proxy/proxy_connector.h"
#include "velmora/proxy/proxy_setting.h"
#include "zadazi/base/service_values.h"
#include "zadazi/crypto/random.h"

namespace velmora::backend {

namespace {

constexpr std::string_view kChatHost = "web.whatsapp.com";
constexpr std::string_view kStoreKeyService = "Velmora protocol store";

class ServiceSetup final : public ClientSetup {
 public:
  ServiceSetup(std::shared_ptr<const proxy::ProxySetting> proxy, std::filesystem::path archive_folder,
               bool basic_key_store)
      : proxy_(std::move(proxy)), archive_folder_(std::move(archive_folder)), basic_key_store_(basic_key_store) {}

  std::optional<std::string> configure(orvalis::client::ClientBuilder& builder,
                                       const std::shared_ptr<zadazi::runtime::Runtime>& runtime) override {
    static const proxy::ProxySetting kNone;
    const proxy::ProxySetting& setting = proxy_ ? *proxy_ : kNone;
    auto chosen = proxy::choose_proxy(setting, kChatHost, proxy::process_environment());
    if (!chosen) return chosen.error();
    if (*chosen) {
      platform::log::info(kBackendTarget, "connecting through the proxy {}", proxy::proxy_display_url(**chosen));
      proxy::ProxyConnector::Options options;
      options.settings = **chosen;
      builder.transport_factory(std::make_shared<proxy::ProxyConnector>(std::move(options)));
    } else {
      builder.transport_factory(orvalis::transport::WebSocketTransportFactory::with_defaults());
    }
    auto shared =
        proxy_ ? std::shared_ptr<const proxy::ProxySetting>(proxy_) : std::make_shared<const proxy::ProxySetting>();
    if (auto agent = proxy::http_agent(runtime, std::move(shared))) {
      builder.http_client(std::move(*agent));
    } else {
      platform::log::warn(kBackendTarget, "could not make the HTTP client: {}", agent.error().text);
    }
    return std::nullopt;
  }

  // Made once per account and kept in the credential store; never written beside the store in the clear.
  std::optional<std::array<std::uint8_t, 32>> store_key() override {
    const auto archive_path = archive_folder_ / "archive.db";
    auto store = archive::make_key_store(
        basic_key_store_ ? archive::KeyStorage::BasicFile : archive::KeyStorage::SecretService, archive_path);
    // Named after the archive's own entry, so each account's key is its own in either store.
    auto archive_entry = archive::archive_key::entry_user_name(archive_path);
    if (!archive_entry) {
      platform::log::warn(kBackendTarget, "could not name the protocol store's key: {}",
                          archive_entry.error().message());
      return std::nullopt;
    }
    const std::string user = "session-" + archive_entry->substr(archive_entry->find('-') + 1);
    std::array<std::uint8_t, 32> key{};
    if (auto held = store->read(kStoreKeyService, user)) {
      if (held->size() == key.size()) {
        std::copy(held->begin(), held->end(), key.begin());
        return key;
      }
    } else if (held.error().kind != platform::os::CredentialErrc::NoEntry) {
      platform::log::warn(kBackendTarget, "could not read the protocol store's key: {}", held.error().message());
      return std::nullopt;
    }
    zadazi::crypto::os_random(key);
    if (auto written = store->write(kStoreKeyService, user, key); !written) {
      platform::log::warn(kBackendTarget, "could not keep the protocol store's key: {}", written.error().message());
      return std::nullopt;
    }
    return key;
  }

 private:
  std::shared_ptr<const proxy::ProxySetting> proxy_;
  std::filesystem::path archive_folder_;
  bool basic_key_store_;
};

}  // namespace

std::shared_ptr<ClientSetup> make_service_setup(std::shared_ptr<const proxy::ProxySetting> proxy,
                                                std::filesystem::path archive_folder, bool basic_key_store) {
  return std::make_shared<ServiceSetup>(std::move(proxy), std::move(archive_folder), basic_key_store);
}

}  // namespace velmora::backend
