#include "velmora/proxy/proxy_setting.h"

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

#include "platform/utf8/utf8.h"
#include "velmora/proxy/proxy_address.h"
#include "velmora/util/util.h"

namespace velmora::proxy {
namespace {

std::string_view trim(std::string_view s) { return util::trim_white_space(s); }

// A variable that is set and valid UTF-8.
std::optional<std::string> usable(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !platform::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

bool ProxySetting::set_configured(std::string_view text) {
  const std::string trimmed(trim(text));
  std::unique_lock lock(mutex_);
  if (trimmed == text_) return false;
  text_ = trimmed;
  return true;
}

std::string ProxySetting::text() const {
  std::shared_lock lock(mutex_);
  return text_;
}

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool excluded_by_no_proxy(std::string_view host, const EnvLookup& env) {
  auto list = usable(env, "NO_PROXY");
  if (!list) list = usable(env, "no_proxy");
  if (!list) return false;
  std::string_view rest = *list;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    if (entry == "*") return true;
    while (entry.starts_with("*.")) entry.remove_prefix(2);
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (!entry.empty()) {
      if (host == entry) return true;
      if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::expected<std::optional<ProxySettings>, std::string> choose_proxy(const ProxySetting& setting,
                                                                      std::string_view host, const EnvLookup& env) {
  const std::string configured = setting.text();
  if (!configured.empty()) {
    auto parsed = parse_proxy_address(configured);
    if (!parsed) {
      return std::unexpected(fmt::format(
          "The proxy in the settings cannot be used ({}). Velmora does not connect without it; correct or remove it "
          "in the settings.",
          parsed.error()));
    }
    return std::optional<ProxySettings>(std::move(*parsed));
  }
  if (excluded_by_no_proxy(host, env)) return std::optional<ProxySettings>{};
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"}) {
    auto value = usable(env, name);
    if (!value || trim(*value).empty()) continue;
    auto parsed = parse_proxy_address(*value);
    if (!parsed) {
      return std::unexpected(fmt::format(
          "The proxy in the environment variable {} cannot be used ({}). Velmora does not connect without it; "
          "correct the variable or unset it.",
          name, parsed.error()));
    }
    return std::optional<ProxySettings>(std::move(*parsed));
  }
  return std::optional<ProxySettings>{};
}

}  // namespace velmora::proxy
