#include "orvalis/devices/registry_keys.h"

namespace orvalis::devices {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

RegistryKeys registry_keys_for_user(const LidPnCache& cache, std::string_view user) {
  if (auto pn = cache.get_pn_for_lid(user)) return {RegistryKeys::Kind::FromLid, std::string(user), std::move(*pn)};
  if (auto lid = cache.get_lid_for_pn(user)) return {RegistryKeys::Kind::FromPn, std::move(*lid), std::string(user)};
  return {RegistryKeys::Kind::Unmapped, std::string(user), std::nullopt};
}

RegistryKeys registry_keys_for_jid(const LidPnCache& cache, const Jid& jid) {
  const std::string_view user = jid.user.view();
  switch (jid.server) {
    case JidServer::Lid:
      if (auto pn = cache.get_pn_for_lid(user)) return {RegistryKeys::Kind::FromLid, std::string(user), std::move(*pn)};
      return {RegistryKeys::Kind::Unmapped, std::string(user), std::nullopt};
    case JidServer::Pn:
      if (auto lid = cache.get_lid_for_pn(user))
        return {RegistryKeys::Kind::FromPn, std::move(*lid), std::string(user)};
      return {RegistryKeys::Kind::Unmapped, std::string(user), std::nullopt};
    default:
      return registry_keys_for_user(cache, user);
  }
}

std::vector<std::string> registry_key_strings(const LidPnCache& cache, std::string_view user) {
  RegistryKeys keys = registry_keys_for_user(cache, user);
  std::vector<std::string> out{std::move(keys.primary)};
  if (keys.secondary) out.push_back(std::move(*keys.secondary));
  return out;
}

std::vector<Jid> device_jids_for_user(const Jid& user, std::span<const store::DeviceInfo> devices) {
  std::vector<Jid> out;
  out.reserve(devices.size());
  const Jid base = user.to_non_ad();
  for (const auto& d : devices) {
    Jid j = base.with_device(d.device_id);
    switch (base.server) {
      case JidServer::Pn:
      case JidServer::Hosted:
        j.server = d.is_hosted ? JidServer::Hosted : JidServer::Pn;
        break;
      case JidServer::Lid:
      case JidServer::HostedLid:
        j.server = d.is_hosted ? JidServer::HostedLid : JidServer::Lid;
        break;
      default:
        break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace orvalis::devices
