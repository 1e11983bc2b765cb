#include "orvalis/devices/adv_lock.h"

#include <algorithm>

#include "orvalis/core/device_registry_errors.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

namespace {

constexpr int kAttempts = 3;

bool same_alternate(const std::optional<Jid>& a, const std::optional<Jid>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->user.view() == b->user.view() && a->server == b->server && a->device == b->device &&
         a->integrator == b->integrator;
}

bool agent_counts(JidServer s) {
  return s != JidServer::Pn && s != JidServer::Lid && s != JidServer::Hosted && s != JidServer::HostedLid;
}

bool same_address(const Jid& a, const std::optional<Jid>& b) {
  return b && a.user.view() == b->user.view() && a.server == b->server && a.device == b->device &&
         a.integrator == b->integrator && (!agent_counts(a.server) || a.agent == b->agent);
}

bool recovery_passes(const AdvRecoveryCheck& r, const Jid& alias, const std::optional<Jid>& alternate) {
  if (same_address(alias, r.anchor)) {
    if (!r.expected_alternate) return !alternate;
    return alternate && same_address(*alternate, r.expected_alternate);
  }
  if (r.alias && same_address(alias, r.alias)) {
    if (r.expected_alternate) return alternate && same_address(*alternate, r.anchor);
    return !alternate;
  }
  return true;
}

}  // namespace

DynError recovery_alias_changed() { return make_error("account alias changed during ADV recovery"); }

Task<std::optional<Jid>> adv_alternate(DeviceRegistry& registry, const Jid& alias) {
  const RegistryKeys keys = co_await registry.keys_for_jid(alias);
  switch (keys.kind) {
    case RegistryKeys::Kind::FromPn:
      co_return Jid(keys.primary, JidServer::Lid);
    case RegistryKeys::Kind::FromLid:
      co_return Jid(*keys.secondary, JidServer::Pn);
    case RegistryKeys::Kind::Unmapped:
      break;
  }
  co_return std::nullopt;
}

Jid adv_lock_key(const Jid& address) {
  Jid key = address.with_device(0);
  if (key.server == JidServer::Hosted) key.server = JidServer::Pn;
  if (key.server == JidServer::HostedLid) key.server = JidServer::Lid;
  return key;
}

bool same_adv_user(const Jid& a, const Jid& b) {
  const Jid x = adv_lock_key(a);
  const Jid y = adv_lock_key(b);
  return x.user.view() == y.user.view() && x.server == y.server;
}

bool same_adv_user(const std::optional<Jid>& a, const std::optional<Jid>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return same_adv_user(*a, *b);
}

Task<std::expected<AdvLockGuard, DynError>> acquire_adv_lock(
    DeviceRegistry& registry, const LockDeviceSessions& lock_sessions, std::span<const Jid> aliases,
    std::optional<std::span<const std::optional<Jid>>> expected, const AdvRecoveryCheck* recovery) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::vector<Jid> keys;
    keys.reserve(aliases.size() * 2);
    for (const Jid& a : aliases) keys.push_back(adv_lock_key(a));
    std::vector<std::optional<Jid>> observed;
    observed.reserve(aliases.size());
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      std::optional<Jid> alternate = co_await adv_alternate(registry, aliases[i]);
      if (expected && (i >= expected->size() || !same_alternate((*expected)[i], alternate)))
        co_return std::unexpected(DynError(client::DeviceListEvictionAliasChanged{}));
      if (recovery && !recovery_passes(*recovery, aliases[i], alternate))
        co_return std::unexpected(recovery_alias_changed());
      if (alternate) keys.push_back(adv_lock_key(*alternate));
      observed.push_back(std::move(alternate));
    }
    std::sort(keys.begin(), keys.end(), [](const Jid& a, const Jid& b) { return Jid::cmp(a, b) < 0; });
    keys.erase(std::unique(keys.begin(), keys.end(), [](const Jid& a, const Jid& b) { return Jid::cmp(a, b) == 0; }),
               keys.end());

    SessionLockHandle sessions;
    if (lock_sessions && !keys.empty()) sessions = co_await lock_sessions(keys);
    auto update = co_await registry.lid_pn().mapping_lock();
    bool changed = false;
    const std::size_t n = std::min(aliases.size(), observed.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<Jid> again = co_await adv_alternate(registry, aliases[i]);
      if (recovery && !recovery_passes(*recovery, aliases[i], again)) {
        update.unlock();
        co_return std::unexpected(recovery_alias_changed());
      }
      if (!same_alternate(again, observed[i])) changed = true;
    }
    if (!changed) co_return AdvLockGuard(std::move(sessions), std::move(keys), std::move(update));
    update.unlock();
  }
  co_return std::unexpected(make_error("account aliases changed during ADV lock acquisition"));
}

Task<std::expected<void, DynError>> verify_recovery_aliases(DeviceRegistry& registry, const Jid& user,
                                                            const std::optional<Jid>& alternate) {
  if (!alternate) co_return std::expected<void, DynError>{};
  const Jid* pn = nullptr;
  const Jid* lid = nullptr;
  if (user.server == JidServer::Pn && alternate->server == JidServer::Lid) {
    pn = &user;
    lid = &*alternate;
  } else if (user.server == JidServer::Lid && alternate->server == JidServer::Pn) {
    pn = &*alternate;
    lid = &user;
  } else {
    co_return std::unexpected(make_error("invalid recovery alias namespaces"));
  }
  const std::string pn_user(pn->user.view());
  const std::string lid_user(lid->user.view());
  const auto changed = [] { return make_error("durable account alias changed during ADV recovery"); };

  auto lid_row = co_await registry.backend().get_lid_mapping(lid_user);
  if (!lid_row) co_return std::unexpected(DynError(std::move(lid_row.error())));
  if (*lid_row && ((*lid_row)->lid != lid_user || (*lid_row)->phone_number != pn_user))
    co_return std::unexpected(changed());
  auto pn_row = co_await registry.backend().get_pn_mapping(pn_user);
  if (!pn_row) co_return std::unexpected(DynError(std::move(pn_row.error())));
  if (!*pn_row) co_return std::expected<void, DynError>{};
  if ((*pn_row)->phone_number != pn_user) co_return std::unexpected(changed());
  if ((*pn_row)->lid == lid_user) co_return std::expected<void, DynError>{};
  // The phone number's row names another LID: still the pair when both rows were written together and the
  // cache, whose entries are live, maps each to the other.
  if (!*lid_row || (*lid_row)->created_at != (*pn_row)->created_at) co_return std::unexpected(changed());
  auto lid_of_pn = co_await registry.lid_pn().get_lid_for_pn(pn_user);
  auto pn_of_lid = co_await registry.lid_pn().get_pn_for_lid(lid_user);
  if (lid_of_pn != lid_user || pn_of_lid != pn_user) co_return std::unexpected(changed());
  co_return std::expected<void, DynError>{};
}

std::expected<void, DynError> check_response_alias_pairs(const zadazi::iq::DeviceListResponse& response,
                                                         const Jid& user, const std::optional<Jid>& alternate) {
  for (const auto& pair : response.lid_pairs) {
    const Jid p(pair.phone_number, JidServer::Pn);
    const Jid l(pair.lid, JidServer::Lid);
    const bool names_user = same_address(p, user) || same_address(l, user);
    const bool names_alternate = alternate && (same_address(p, *alternate) || same_address(l, *alternate));
    if (!names_user && !names_alternate) continue;
    const bool exact = alternate && ((same_address(p, user) && same_address(l, *alternate)) ||
                                     (same_address(l, user) && same_address(p, *alternate)));
    if (!exact) return std::unexpected(recovery_alias_changed());
  }
  return {};
}

}  // namespace orvalis::devices
