// How the application's clients reach the service: the chat endpoint directly, or through the proxy that
// the settings (else the environment) choose for the chat host; the HTTP client over the same proxy choice;
// and the key of each account's protocol store, kept in the same credential store as the archive's key.
//
// A test points the program at a stand-in on this machine through two environment variables:
// VELMORA_CHAT_ENDPOINT (a ws:// or wss:// URL) and VELMORA_CHAT_ROOT (the 64 hex digits of the root key
// that signs the stand-in's certificates, optionally followed by ":" and its serial). Both are refused
// unless the endpoint is a loopback address, so that nothing in the environment can make the client
// trust a server elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/backend/backend_handle.h"

namespace velmora::proxy {
class ProxySetting;
}

namespace velmora::backend {

struct ServiceEndpoint {
  std::string url;
  std::optional<std::array<std::uint8_t, 32>> root_key;  // none: the service's own
  std::uint32_t root_serial = 0;
  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

// The endpoint the environment names; none when VELMORA_CHAT_ENDPOINT is unset, the reason when a value
// cannot be used (a host that is not loopback, a malformed key, a root key without an endpoint).
[[nodiscard]] std::expected<std::optional<ServiceEndpoint>, std::string> service_endpoint_from(
    const std::function<std::optional<std::string>(const char*)>& env);

// `endpoint` none: the service's own endpoint and root key.
[[nodiscard]] std::shared_ptr<ClientSetup> make_service_setup(std::shared_ptr<const proxy::ProxySetting> proxy,
                                                              std::filesystem::path archive_folder,
                                                              bool basic_key_store,
                                                              std::optional<ServiceEndpoint> endpoint = std::nullopt);

}  // namespace velmora::backend
