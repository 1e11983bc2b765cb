#include "orvalis/devices/registry_keys.h"

namespace orvalis::devices {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

Task<RegistryKeys> registry_keys_for_user(LidPnCache& cache, std::string user) {
  if (auto pn = co_await cache.get_pn_for_lid(user))
    co_return RegistryKeys{RegistryKeys::Kind::FromLid, user, std::move(*pn)};
  if (auto lid = co_await cache.get_lid_for_pn(user))
    co_return RegistryKeys{RegistryKeys::Kind::FromPn, std::move(*lid), user};
  co_return RegistryKeys{RegistryKeys::Kind::Unmapped, std::move(user), std::nullopt};
}

Task<RegistryKeys> registry_keys_for_jid(LidPnCache& cache, Jid jid) {
  std::string user(jid.user.view());
  switch (jid.server) {
    case JidServer::Lid:
      if (auto pn = co_await cache.get_pn_for_lid(user))
        co_return RegistryKeys{RegistryKeys::Kind::FromLid, std::move(user), std::move(*pn)};
      co_return RegistryKeys{RegistryKeys::Kind::Unmapped, std::move(user), std::nullopt};
    case JidServer::Pn:
      if (auto lid = co_await cache.get_lid_for_pn(user))
        co_return RegistryKeys{RegistryKeys::Kind::FromPn, std::move(*lid), std::move(user)};
      co_return RegistryKeys{RegistryKeys::Kind::Unmapped, std::move(user), std::nullopt};
    default:
      co_return co_await registry_keys_for_user(cache, std::move(user));
  }
}

Task<std::vector<std::string>> registry_key_strings(LidPnCache& cache, std::string user) {
  RegistryKeys keys = co_await registry_keys_for_user(cache, std::move(user));
  std::vector<std::string> out;
  out.push_back(std::move(keys.primary));
  if (keys.secondary) out.push_back(std::move(*keys.secondary));
  co_return out;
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
