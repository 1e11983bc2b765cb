// How the application's clients reach the service: the chat endpoint directly, or through the proxy that
// the settings (else the environment) choose for the chat host; the HTTP client over the same proxy choice;
// and the key of each account's protocol store, kept in the same credential store as the archive's key.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/backend/backend_handle.h"

namespace velmora::proxy {
class ProxySetting;
}

namespace velmora::backend {

[[nodiscard]] std::shared_ptr<ClientSetup> make_service_setup(std::shared_ptr<const proxy::ProxySetting> proxy,
                                                              std::filesystem::path archive_folder,
                                                              bool basic_key_store);

}  // namespace velmora::backend
