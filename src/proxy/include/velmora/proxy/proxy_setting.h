// The process's one proxy choice: the text typed in the settings (kept behind a reader-writer lock), else
// the standard environment variables. An unusable proxy never turns into a direct connection: the choice
// is then an error with the sentence to show, and the connection waits until the proxy is corrected.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmora/proxy/proxy_connector.h"

namespace velmora::proxy {

class ProxySetting {
 public:
  // Trims the text; true when it changed.
  bool set_configured(std::string_view text);
  [[nodiscard]] std::string text() const;

 private:
  mutable std::shared_mutex mutex_;
  std::string text_;
};

// An environment variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
[[nodiscard]] EnvLookup process_environment();

// True when NO_PROXY (else no_proxy) excludes the host: "*", the host itself, or a parent domain of it.
[[nodiscard]] bool excluded_by_no_proxy(std::string_view host, const EnvLookup& env);

// The proxy for a connection to `host`: none for a direct connection, or the reason none may be made.
[[nodiscard]] std::expected<std::optional<ProxySettings>, std::string> choose_proxy(const ProxySetting& setting,
                                                                                    std::string_view host,
                                                                                    const EnvLookup& env);

}  // namespace velmora::proxy
