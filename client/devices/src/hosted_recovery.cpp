#include "orvalis/devices/hosted_recovery.h"

#include <algorithm>
#include <set>

#include "orvalis/core/failures.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_person(std::string_view text) {
  auto jid = zadazi::binary::parse_jid(text);
  return jid && (jid->server == JidServer::Pn || jid->server == JidServer::Lid);
}

// An optional '+', then decimal digits only, within 16 bits.
std::optional<std::uint16_t> plain_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::expected<std::optional<std::uint16_t>, DynError> recovered_device_of(std::string_view text,
                                                                          std::string_view name) {
  if (text.size() > 1 && ends_with(text, ".0")) text.remove_suffix(2);
  if (ends_with(text, "_status") && is_person(text.substr(0, text.size() - 7))) text.remove_suffix(7);
  auto jid = zadazi::binary::parse_jid(text);
  // The text may name a phone number: the error does not carry it.
  if (!jid) return std::unexpected(client::hosted_identity_bad_address());
  const std::string_view local = text.substr(0, text.find('@'));
  if (const auto colon = local.find(':'); colon != std::string_view::npos) {
    const auto device = plain_u16(local.substr(colon + 1));
    if (!device || *device != jid->device)
      return std::unexpected(make_error("invalid stored Signal device during hosted identity recovery"));
  }
  if (jid->user.view() != name || jid->device == 0) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(jid->device);
}

Task<std::expected<DeviceListRecord, DynError>> recover_hosted_device_record(DeviceRegistry& registry, const Jid& user,
                                                                             const SignalAddressSources& sources,
                                                                             std::int64_t now_ms) {
  const RegistryKeys keys = co_await registry.keys_for_jid(user);
  std::vector<std::string> names{keys.primary};
  if (keys.secondary) names.push_back(*keys.secondary);
  std::set<std::uint16_t> devices;
  for (const auto& name : names) {
    std::vector<std::string> texts;
    if (sources.cached) texts = co_await sources.cached(name);
    if (sources.stored) {
      auto listed = co_await sources.stored(name);
      if (!listed) co_return std::unexpected(DynError(std::move(listed.error())));
      for (const auto& t : *listed)
        if (t) texts.emplace_back(*t);
    }
    for (const auto& t : texts) {
      auto device = recovered_device_of(t, name);
      if (!device) co_return std::unexpected(std::move(device.error()));
      if (*device) devices.insert(**device);
    }
  }
  DeviceListRecord out;
  out.user = store::share_text(user.user.view());
  for (const auto d : devices) out.devices.push_back({d, std::nullopt, false});
  out.timestamp = now_ms / 1000;
  co_return out;
}

}  // namespace orvalis::devices
