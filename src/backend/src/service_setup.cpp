#include "velmora/backend/service_setup.h"

#include <arpa/inet.h>
#include <platform/log/log.h>

#include <charconv>

#include "orvalis/client/client.h"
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

bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return key;
}

class ServiceSetup final : public ClientSetup {
 public:
  ServiceSetup(std::shared_ptr<const proxy::ProxySetting> proxy, std::filesystem::path archive_folder,
               bool basic_key_store, std::optional<ServiceEndpoint> endpoint)
      : proxy_(std::move(proxy)),
        archive_folder_(std::move(archive_folder)),
        basic_key_store_(basic_key_store),
        endpoint_(std::move(endpoint)) {}

  std::optional<std::string> configure(orvalis::client::ClientBuilder& builder,
                                       const std::shared_ptr<zadazi::runtime::Runtime>& runtime) override {
    if (endpoint_) {
      configure_local(builder);
    } else if (auto refused = configure_service(builder)) {
      return refused;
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

  // A server on this machine: never through a proxy. It has no version page, so the built-in version is
  // used instead of asking the service's web host for one.
  void configure_local(orvalis::client::ClientBuilder& builder) {
    platform::log::info(kBackendTarget, "connecting to the chat endpoint {}", endpoint_->url);
    orvalis::transport::WebSocketTransportFactory::Options transport;
    transport.url = endpoint_->url;
    transport.origin = std::string(zadazi::base::service::kWebOrigin);
    builder.transport_factory(std::make_shared<orvalis::transport::WebSocketTransportFactory>(std::move(transport)));
    auto& options = builder.options();
    options.override_version = options.built_in_version;
    if (endpoint_->root_key)
      options.trust_root = orvalis::client::TrustRoot{*endpoint_->root_key, endpoint_->root_serial};
  }

  std::optional<std::string> configure_service(orvalis::client::ClientBuilder& builder) {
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
    return std::nullopt;
  }

  std::expected<std::optional<WebConnect>, std::string> web_proxy(const std::string& host) override {
    static const proxy::ProxySetting kNone;
    auto chosen = proxy::choose_proxy(proxy_ ? *proxy_ : kNone, host, proxy::process_environment());
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::optional<WebConnect>();
    auto shared =
        proxy_ ? std::shared_ptr<const proxy::ProxySetting>(proxy_) : std::make_shared<const proxy::ProxySetting>();
    return std::optional<WebConnect>(proxy::http_stream_opener(std::move(shared)));
  }

  // Made once per account and kept in the credential store; never written beside the store in the clear.
  std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> store_key() override {
    const auto archive_path = archive_folder_ / "archive.db";
    auto store = archive::make_key_store(
        basic_key_store_ ? archive::KeyStorage::BasicFile : archive::KeyStorage::SecretService, archive_path);
    // Named after the archive's own entry, so each account's key is its own in either store.
    auto archive_entry = archive::archive_key::entry_user_name(archive_path);
    if (!archive_entry)
      return std::unexpected("could not name the protocol store's key: " + archive_entry.error().message());
    const std::string user = "session-" + archive_entry->substr(archive_entry->find('-') + 1);
    std::array<std::uint8_t, 32> key{};
    if (auto held = store->read(kStoreKeyService, user)) {
      if (held->size() == key.size()) {
        std::copy(held->begin(), held->end(), key.begin());
        return key;
      }
    } else if (held.error().kind != platform::os::CredentialErrc::NoEntry) {
      return std::unexpected("could not read the protocol store's key: " + held.error().message());
    }
    zadazi::crypto::os_random(key);
    if (auto written = store->write(kStoreKeyService, user, key); !written) {
      return std::unexpected("could not keep the protocol store's key: " + written.error().message());
    }
    return key;
  }

 private:
  std::shared_ptr<const proxy::ProxySetting> proxy_;
  std::filesystem::path archive_folder_;
  bool basic_key_store_;
  std::optional<ServiceEndpoint> endpoint_;
};

}  // namespace

std::expected<std::optional<ServiceEndpoint>, std::string> service_endpoint_from(
    const std::function<std::optional<std::string>(const char*)>& env) {
  auto url = env("VELMORA_CHAT_ENDPOINT");
  auto root = env("VELMORA_CHAT_ROOT");
  if (!url) {
    if (root) return std::unexpected(std::string("VELMORA_CHAT_ROOT is set without VELMORA_CHAT_ENDPOINT"));
    return std::nullopt;
  }
  auto parsed = orvalis::transport::parse_websocket_url(*url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) {
    return std::unexpected("VELMORA_CHAT_ENDPOINT is not a ws:// or wss:// URL: " + *url);
  }
  if (!loopback_host(parsed->bare_host())) {
    return std::unexpected("VELMORA_CHAT_ENDPOINT must name this machine (a loopback address): " + *url);
  }
  ServiceEndpoint endpoint;
  endpoint.url = std::move(*url);
  if (root) {
    const std::string_view text = *root;
    const auto colon = text.find(':');
    endpoint.root_key = parse_key_hex(text.substr(0, colon));
    bool serial_ok = true;
    if (colon != std::string_view::npos) {
      const auto digits = text.substr(colon + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), endpoint.root_serial);
      serial_ok = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size();
    }
    if (!endpoint.root_key || !serial_ok) {
      return std::unexpected(std::string("VELMORA_CHAT_ROOT is not 64 hex digits with an optional :serial"));
    }
  }
  return endpoint;
}

std::shared_ptr<ClientSetup> make_service_setup(std::shared_ptr<const proxy::ProxySetting> proxy,
                                                std::filesystem::path archive_folder, bool basic_key_store,
                                                std::optional<ServiceEndpoint> endpoint) {
  return std::make_shared<ServiceSetup>(std::move(proxy), std::move(archive_folder), basic_key_store,
                                        std::move(endpoint));
}

}  // namespace velmora::backend
