#include "orvalis/devices/device_sync.h"

#include <algorithm>
#include <unordered_set>

#include "orvalis/core/device_registry_errors.h"
#include "orvalis/core/failures.h"
#include "orvalis/devices/adv_lock.h"
#include "platform/log/log.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::iq::DeviceListResponse;

namespace {
constexpr std::string_view kLog = "orvalis::usync";

std::vector<Jid> normalised(std::vector<Jid> users) {
  for (auto& j : users) j = j.to_non_ad();
  zadazi::binary::sort_and_dedup_jids(users);
  return users;
}

std::vector<Jid> response_users(const DeviceListResponse& r) {
  std::vector<Jid> out;
  out.reserve(r.users.size());
  for (const auto& u : r.users) out.push_back(u.user);
  return out;
}
}  // namespace

std::vector<store::SharedText> device_address_forms(const RegistryKeys& keys, std::uint16_t device) {
  const std::string& lid = keys.primary;
  const std::string& pn = keys.secondary ? *keys.secondary : keys.primary;
  const std::pair<const std::string*, JidServer> forms[] = {
      {&pn, JidServer::Pn}, {&lid, JidServer::Lid}, {&pn, JidServer::Hosted}, {&lid, JidServer::HostedLid}};
  std::vector<store::SharedText> out;
  for (const auto& [user, server] : forms) out.push_back(store::share_text(Jid(*user, server, 0, device).to_string()));
  return out;
}

Task<std::expected<void, store::StoreError>> cleanup_sender_key_device(DeviceRegistry& registry,
                                                                       const RegistryKeys& keys, std::uint16_t device) {
  const auto forms = device_address_forms(keys, device);
  co_return co_await registry.backend().delete_sender_key_device_rows(forms);
}

DeviceSync::DeviceSync(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<LidPnMapping> mapping,
                       IqRoundTrip round_trip, std::function<std::string()> next_sid, SignalSide& signal)
    : registry_(std::move(registry)),
      mapping_(std::move(mapping)),
      round_trip_(std::move(round_trip)),
      next_sid_(std::move(next_sid)),
      signal_(signal) {}

Task<std::expected<DeviceSync::Fetched, DynError>> DeviceSync::fetch(std::span<const Jid> users, DeviceSyncMode mode) {
  Fetched out;
  out.topology_version = registry_->topology().version();
  if (const auto journal = signal_.identity_journal()) out.watermark = read_write_watermark(*journal);
  auto reply = co_await round_trip_(zadazi::iq::build_usync_query(users, {}, next_sid_()));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = zadazi::iq::parse_device_list_reply(*reply, mode == DeviceSyncMode::Strict);
  if (!parsed) co_return std::unexpected(make_error(parsed.error().text));
  out.response = std::move(*parsed);
  co_return out;
}

namespace {

// A surviving device's address keeps the user's form; its hosted bit picks the hosted server.
Jid device_address(const Jid& user, const DeviceInfo& device) {
  JidServer server = user.server;
  if (server == JidServer::Pn || server == JidServer::Hosted)
    server = device.is_hosted ? JidServer::Hosted : JidServer::Pn;
  if (server == JidServer::Lid || server == JidServer::HostedLid)
    server = device.is_hosted ? JidServer::HostedLid : JidServer::Lid;
  return Jid(user.user.view(), server, 0, device.device_id);
}

std::string shown_user(const Jid& j) { return zadazi::binary::RedactedJid(j).to_string(); }

}  // namespace

Task<std::expected<DeviceListPublication, DynError>> prepare_device_list_publication(
    DeviceRegistry& registry, const VerifiedDeviceLists& verified, DeviceSyncMode mode,
    const zadazi::runtime::MutexGuard& lease, std::int64_t now_seconds, const HostedPublicationInput* hosted) {
  const DeviceListResponse& response = verified.response;
  const std::vector<Jid> users = response_users(response);
  auto batch = co_await registry.load_device_records_batch_leased(users, RegistryAliasMap{}, lease);
  if (batch.error) co_return std::unexpected(std::move(*batch.error));
  auto* stored = &batch.records;
  const bool lenient = mode == DeviceSyncMode::Lenient;

  DeviceListPublication out;
  std::vector<std::vector<Jid>> addresses;  // one per list to write
  for (std::size_t i = 0; i < response.users.size(); ++i) {
    const auto& entry = response.users[i];
    const zadazi::pairing::KeyIndexList* list = verified.verified[i] ? &verified.verified[i]->list : nullptr;
    const std::span<const DeviceInfo> devices = verified.devices[i];
    std::optional<DeviceListRecord> in_use = i < stored->size() ? std::move((*stored)[i]) : std::nullopt;

    // A hosted list verified under the key it carries, which may replace the stored identities.
    std::optional<HostedRecord> hosted_record;
    const bool is_hosted =
        std::any_of(entry.devices.begin(), entry.devices.end(), [](const auto& d) { return d.is_hosted; });
    // The account under ADV recovery verified under the key the recovery proved: that key replaces the stored
    // one as a hosted account's would.
    const bool recovering =
        hosted != nullptr && hosted->recovery && !is_hosted && same_adv_user(entry.user, hosted->recovery->account);
    if (hosted != nullptr && list != nullptr && (is_hosted || recovering)) {
      auto settled = co_await settle_hosted_identity(registry, *hosted, entry.user, verified.verified[i]->key, in_use,
                                                     mode, now_seconds, recovering);
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      if (settled->skip) continue;
      hosted_record = std::move(settled->record);
    }

    // A new raw id means the account was reset: the stored list is replaced, not merged.
    std::optional<DeviceListRecord> reset;
    if (list && in_use && in_use->raw_id && *in_use->raw_id != list->raw_id) {
      platform::log::info(kLog,
                          "raw_id mismatch for user {} in usync: stored={}, received={}. Scheduling record reset.",
                          shown_user(entry.user), *in_use->raw_id, list->raw_id);
      reset = std::move(in_use);
      in_use.reset();
    }
    std::optional<std::uint32_t> raw_id;
    if (list) {
      raw_id = list->raw_id;
    } else if (in_use && !in_use->devices.empty()) {
      raw_id = in_use->raw_id;
    }

    if (devices.empty()) {
      if (mode == DeviceSyncMode::StaleOnEvictionChange)
        co_return std::unexpected(
            make_error("device-list refresh left no valid devices for {}", shown_user(entry.user)));
      if (!lenient && reset) out.reset_users.push_back({std::move(*reset), entry.user, true});
      continue;
    }
    if (in_use) {
      std::unordered_set<std::uint16_t> ids;
      for (const auto& d : devices) ids.insert(d.device_id);
      for (const auto& d : in_use->devices)
        if (stored_device_changed(d, ids, devices, list)) out.removed_devices.emplace_back(entry.user, d.device_id);
    }
    if (reset) out.reset_users.push_back({std::move(*reset), entry.user, false});
    if (hosted_record)
      if (auto added = add_hosted_record(out.hosted_records, std::move(*hosted_record)); !added)
        co_return std::unexpected(std::move(added.error()));

    std::vector<Jid> mine;
    if (!lenient)
      for (const auto& d : devices) mine.push_back(device_address(entry.user, d));
    addresses.push_back(std::move(mine));
    DeviceListRecord record;
    record.raw_id = raw_id;
    record.user = store::share_text(entry.user.user.view());
    record.devices.assign(devices.begin(), devices.end());
    record.timestamp = now_seconds;
    record.phash = entry.hash;
    out.lists.push_back(std::move(record));
  }

  // Both forms of one account answered: the later list speaks for it.
  std::vector<bool> contributes(out.lists.size(), true);
  if (!lenient && response.users.size() > 1 && out.lists.size() >= 2) {
    std::vector<std::string> primary;
    for (const auto& l : out.lists) primary.push_back((co_await registry.keys_for_user(*l.user)).primary);
    for (std::size_t j = 0; j < primary.size(); ++j)
      for (std::size_t k = j + 1; k < primary.size(); ++k)
        if (primary[j] == primary[k]) contributes[j] = false;
  }
  for (std::size_t j = 0; j < addresses.size(); ++j)
    if (contributes[j])
      out.device_addresses.insert(out.device_addresses.end(), addresses[j].begin(), addresses[j].end());
  if (hosted != nullptr && !hosted->scope_held &&
      (!out.hosted_records.empty() || !out.reset_users.empty() || !out.removed_devices.empty()))
    co_return std::unexpected(DynError(client::DeviceListMaintenanceRequired{}));
  co_return out;
}

namespace {

// A failed clean-up leaves the in-memory tracking claiming the device may still hold the key; forgetting it
// there makes the next send ask the store again.
Task<std::expected<void, DynError>> cleanup_or_forget(DeviceRegistry& registry, const PublicationSignal& signal,
                                                      const RegistryKeys& keys, std::uint16_t device) {
  auto cleaned = co_await cleanup_sender_key_device(registry, keys, device);
  if (cleaned) co_return std::expected<void, DynError>{};
  co_await signal.side.forget_sender_key_device(keys.primary, device);
  if (keys.secondary) co_await signal.side.forget_sender_key_device(*keys.secondary, device);
  co_return std::unexpected(DynError(std::move(cleaned.error())));
}

}  // namespace

Task<std::expected<std::vector<Jid>, DynError>> publish_device_lists(DeviceRegistry& registry,
                                                                     const PublicationSignal& signal,
                                                                     DeviceListPublication publication) {
  if (auto written = co_await registry.store_device_records(std::move(publication.lists)); !written)
    co_return std::unexpected(std::move(written.error()));

  // A device that left loses its sessions (the primary keeps them) and its place in sender-key tracking.
  for (const auto& removed : publication.removed_devices) {
    const std::uint16_t device = removed.second;
    const RegistryKeys keys = co_await registry.keys_for_jid(removed.first);
    if (device != 0) {
      if (signal.scope == nullptr) co_return std::unexpected(DynError(client::DeviceListMaintenanceRequired{}));
      std::vector<std::uint16_t> one(1, device);
      co_await signal.side.retire_device_sessions(keys, std::move(one));
      if (const auto side = signal.side.scope_signal(*signal.scope)) {
        auto committed = co_await commit_signal_scope(*side);
        if (!committed) co_return std::unexpected(std::move(committed.error()));
      }
    }
    if (auto cleaned = co_await cleanup_or_forget(registry, signal, keys, device); !cleaned)
      co_return std::unexpected(std::move(cleaned.error()));
  }
  // A reset account loses every companion it had.
  for (const auto& reset : publication.reset_users) {
    const RegistryKeys keys = co_await registry.keys_for_jid(reset.user);
    std::vector<std::uint16_t> companions;
    for (const auto& d : reset.previous.devices) {
      if (d.device_id == 0) continue;
      companions.push_back(d.device_id);
      if (auto cleaned = co_await cleanup_or_forget(registry, signal, keys, d.device_id); !cleaned)
        co_return std::unexpected(std::move(cleaned.error()));
    }
    if (signal.scope == nullptr) co_return std::unexpected(DynError(client::DeviceListMaintenanceRequired{}));
    if (const auto side = signal.side.scope_signal(*signal.scope)) {
      auto cleared = co_await clear_companion_devices(*side, keys, reset.previous);
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    } else if (!companions.empty()) {
      co_await signal.side.retire_device_sessions(keys, std::move(companions));
    }
    if (reset.invalidate_cache) co_await registry.invalidate_device_cache_leased(reset.user.user.view());
  }
  co_return std::move(publication.device_addresses);
}

Task<std::expected<std::optional<std::vector<Jid>>, DynError>> DeviceSync::run_ordinary_device_sync(
    OrdinaryDeviceSyncRequest request) {
  const DeviceListResponse& response = request.response;
  std::vector<Jid> projected;
  projected.reserve(response.lid_pairs.size() * 2);
  for (const auto& pair : response.lid_pairs) {
    projected.emplace_back(pair.phone_number, JidServer::Pn);
    projected.emplace_back(pair.lid, JidServer::Lid);
  }
  // Only chooses between a run without and one inside maintenance, so it takes no lease.
  bool stored = false;
  if (!projected.empty()) {
    auto batch = co_await registry_->load_device_records_batch(projected, RegistryAliasMap{});
    // What the cache answered still counts.
    if (batch.error)
      platform::log::warn("orvalis::client::device_registry", "device registry: projected DB lookup failed: {}",
                          batch.error->alternate());
    stored = std::any_of(batch.records.begin(), batch.records.end(), [](const auto& r) { return r.has_value(); });
  }
  std::optional<std::span<const Jid>> users;
  if (request.users_to_return) users = std::span<const Jid>(*request.users_to_return);
  DeviceSyncRun run;
  run.response = &response;
  run.mode = request.mode;
  run.topology_version = request.topology_version;
  run.watermark = request.watermark;
  run.expected = request.expected;
  run.started = request.started.get();
  run.users_to_return = users;
  run.identities = request.identities;
  run.abandoned = request.abandoned;
  if (!stored) {
    auto first = co_await run_device_sync(run);
    if (first || first.error().downcast_ref<client::DeviceListMaintenanceRequired>() == nullptr)
      co_return std::move(first);
  }
  if (request.pending_error) co_return std::unexpected(std::move(*request.pending_error));
  auto scope = co_await signal_.enter_signal_maintenance();
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  run.caller_scope = &*scope;
  auto outcome = co_await run_device_sync(run);
  scope->reset();
  co_return outcome;
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::authoritative_device_refresh(std::vector<Jid> users,
                                                                                         DeviceSyncMode mode) {
  if (users.empty()) co_return std::vector<Jid>{};
  if (mode == DeviceSyncMode::Strict) {
    auto fetched = co_await fetch(users, mode);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return co_await fetch_devices_unchecked(fetched->watermark, fetched->response, mode);
  }
  for (int i = 0; i < 3; ++i) {
    auto fetched = co_await fetch(users, mode);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto synced = co_await sync_owned_devices(fetched->watermark, fetched->topology_version, fetched->response,
                                              std::nullopt, mode);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    if (*synced) co_return std::move(**synced);
    users = response_users(fetched->response);
  }
  co_return std::unexpected(make_error("device registry kept changing while an authoritative refresh was in flight"));
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::fetch_devices_unchecked(WriteWatermark watermark,
                                                                                    const DeviceListResponse& response,
                                                                                    DeviceSyncMode mode) {
  auto synced = co_await sync_owned_devices(watermark, std::nullopt, response, std::nullopt, mode);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  if (!*synced) co_return std::unexpected(make_error("unchecked device response was stale"));
  co_return std::move(**synced);
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::refresh_devices_with_adv_recovery(std::vector<Jid> users,
                                                                                              DeviceSyncMode mode) {
  auto refreshed = co_await authoritative_device_refresh(std::move(users), mode);
  if (refreshed) co_return std::move(refreshed);
  const auto* adv = refreshed.error().downcast_ref<client::AdvSignatureError>();
  if (adv == nullptr || !adv->write_watermark) co_return std::move(refreshed);
  const Jid user = adv->address.to_non_ad();
  const std::vector<Jid> answered = response_users(adv->response);

  // The failed user alone first: its list may have settled meanwhile, else its new identity is proven.
  std::vector<Jid> devices;
  std::vector<Jid> alone{user};
  auto single = co_await authoritative_device_refresh(std::move(alone), DeviceSyncMode::StaleOnEvictionChange);
  if (single) {
    devices = std::move(*single);
  } else {
    auto recovered = co_await run_adv_recovery(std::move(single.error()));
    if (!recovered) co_return std::unexpected(client::device_list_refresh_failed(user, std::move(recovered.error())));
    devices = std::move(*recovered);
  }
  if (answered.size() == 1) co_return devices;

  // The others never reached the registry: the answer is asked for again, the recovered user now stored.
  auto again = co_await authoritative_device_refresh(answered, mode);
  if (!again) co_return std::move(again);
  const RegistryKeys keys = co_await registry_->keys_for_jid(user);
  const bool covered = std::any_of(again->begin(), again->end(), [&](const Jid& j) {
    return j.user.view() == keys.primary || (keys.secondary && j.user.view() == *keys.secondary);
  });
  if (covered) co_return std::move(again);
  std::vector<Jid> one{user};
  auto [found, missing] = co_await registry_->get_devices_from_registry_batch(one);
  if (!missing.empty())
    co_return std::unexpected(make_error("device registry no longer contains {} after ADV recovery", shown_user(user)));
  again->insert(again->end(), found.begin(), found.end());
  co_return std::move(again);
}

namespace {

bool is_user_server(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

// One of the account's own users, whichever device.
bool same_user(const Jid& a, const Jid& b) {
  return a.user.view() == b.user.view() && a.server == b.server && a.integrator == b.integrator &&
         (is_user_server(a.server) || a.agent == b.agent);
}

}  // namespace

Task<void> DeviceSync::recover_group_signatures(const DeviceListResponse& response, GroupRecoveries& recoveries) {
  const OwnAddresses own = signal_.own_addresses();
  for (const auto& entry : response.users) {
    const Jid& user = entry.user;
    if (!entry.signed_key_index ||
        std::any_of(entry.devices.begin(), entry.devices.end(), [](const auto& d) { return d.is_hosted; }))
      continue;
    std::optional<IdentityKey> key;
    {
      std::vector<Jid> aliases{user};
      auto guard = co_await acquire_adv_lock(*registry_, signal_.session_locks(), aliases);
      if (!guard) continue;
      auto held = co_await primary_identity_with_alias(*registry_, signal_.primary_identity_source(), user);
      if (held) key = *held;
    }
    // An undecodable list is left to the sync to judge.
    if (!key || zadazi::pairing::verify_key_index_list(*entry.signed_key_index, *key) ||
        !zadazi::pairing::decode_key_index_list(*entry.signed_key_index))
      continue;
    if ((own.first && same_user(user, *own.first)) || (own.second && same_user(user, *own.second))) continue;
    if (recoveries.budget == 0) continue;
    if (!recoveries.attempted.insert(user.to_non_ad()).second) continue;
    --recoveries.budget;
    std::vector<Jid> alone{user};
    auto recovered =
        co_await refresh_devices_with_adv_recovery(std::move(alone), DeviceSyncMode::StaleOnEvictionChange);
    if (!recovered) {
      const bool signature = recovered.error().downcast_ref<client::AdvSignatureError>() != nullptr;
      platform::log::warn(kLog, "Group ADV recovery failed for {} ({}); retaining previous devices", shown_user(user),
                          signature ? "signature verification" : "request or persistence");
    }
  }
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::group_device_refresh(std::vector<Jid> users, bool force) {
  users = normalised(std::move(users));
  if (users.empty()) co_return std::vector<Jid>{};
  GroupRecoveries recoveries;
  std::optional<std::vector<Jid>> pending;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::vector<Jid> asked = pending ? std::move(*pending) : users;
    pending.reset();
    auto fetched = co_await fetch(asked, DeviceSyncMode::Lenient);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_await recover_group_signatures(fetched->response, recoveries);
    auto synced = co_await sync_owned_devices(fetched->watermark, fetched->topology_version, fetched->response, users,
                                              DeviceSyncMode::Lenient);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    if (*synced) co_return std::move(**synced);
    if (force) continue;
    auto [found, missing] = co_await registry_->get_devices_from_registry_batch(users);
    if (missing.empty()) co_return std::move(found);
    pending = std::move(missing);
  }
  co_return std::unexpected(make_error("device registry kept changing while a group refresh was in flight"));
}

Task<std::expected<std::pair<std::vector<Jid>, bool>, DynError>> DeviceSync::get_user_devices(std::vector<Jid> users,
                                                                                              bool group_refresh) {
  for (auto& j : users) j = j.to_non_ad();
  auto [found, missing] = co_await registry_->get_devices_from_registry_batch(users);
  if (missing.empty()) co_return std::pair{std::move(found), true};
  missing = normalised(std::move(missing));
  const std::size_t n = missing.size();
  platform::log::debug(kLog, "get_user_devices: Cache miss, fetching from network for {} unique users", n);
  // Two awaits in one conditional expression miscompile under g++ 12.
  std::expected<std::vector<Jid>, DynError> fetched = std::vector<Jid>{};
  if (group_refresh) {
    fetched = co_await group_device_refresh(std::move(missing), false);
  } else {
    fetched = co_await refresh_devices_with_adv_recovery(std::move(missing), DeviceSyncMode::Strict);
  }
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  std::vector<std::string> fetched_users;
  for (const auto& j : *fetched) fetched_users.emplace_back(j.user.view());
  std::sort(fetched_users.begin(), fetched_users.end());
  fetched_users.erase(std::unique(fetched_users.begin(), fetched_users.end()), fetched_users.end());
  const bool complete = fetched_users.size() == n;

  // A user the registry answered under one form and the service under the other keeps the fresh answer.
  if (!fetched->empty() && !found.empty()) {
    auto guard = co_await registry_->lid_pn().mapping_lock();
    std::unordered_set<std::string> covered;
    for (const auto& j : *fetched) {
      if (covered.contains(std::string(j.user.view()))) continue;
      const RegistryKeys keys = co_await registry_->keys_for_jid(j);
      covered.insert(keys.primary);
      if (keys.secondary) covered.insert(*keys.secondary);
    }
    std::erase_if(found, [&](const Jid& j) { return covered.contains(std::string(j.user.view())); });
  }
  found.insert(found.end(), fetched->begin(), fetched->end());
  co_return std::pair{std::move(found), complete};
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::get_devices_for_users(std::span<const Jid> users) {
  std::vector<Jid> plain(users.begin(), users.end());
  auto got = co_await get_user_devices(std::move(plain), false);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->first);
}

Task<std::expected<std::pair<std::vector<Jid>, bool>, DynError>> DeviceSync::resolve_participant_devices(
    const zadazi::group_routing::GroupRoutingInfo& group, Jid own, bool refresh) {
  const bool by_lid = group.addressing_mode == zadazi::group_routing::AddressingMode::Lid;
  const auto asked_as = [&](const Jid& j) {
    if (by_lid && j.server == JidServer::Lid)
      if (const Jid* pn = group.pn_for_lid(j.user.view())) return pn->to_non_ad();
    return j.to_non_ad();
  };
  std::vector<Jid> users;
  users.reserve(group.participants.size() + 1);
  bool own_listed = false;
  for (const Jid& p : group.participants) {
    own_listed = own_listed || p.user.view() == own.user.view();
    users.push_back(asked_as(p));
  }
  if (!own_listed) users.push_back(asked_as(own));

  std::vector<Jid> devices;
  bool flag = true;
  if (refresh) {
    auto fetched = co_await group_device_refresh(std::move(users), true);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    devices = std::move(*fetched);
  } else {
    auto got = co_await get_user_devices(std::move(users), true);
    if (!got) co_return std::unexpected(std::move(got.error()));
    devices = std::move(got->first);
    flag = got->second;
  }
  if (by_lid)
    for (Jid& d : devices) d = group.to_lid_jid(std::move(d));
  co_return std::pair{std::move(devices), flag};
}

Task<std::expected<std::vector<Jid>, DynError>> DeviceSync::run_adv_recovery(DynError failure) {
  // Eligibility: anything else is handed back as it came.
  const auto* adv = failure.downcast_ref<client::AdvSignatureError>();
  if (adv == nullptr || adv->hosted || !signal_.fetches_primary_identities() || !signal_.keeps_hosted_identities())
    co_return std::unexpected(std::move(failure));
  // The failed answer, and the views of it the refresh noted, come with the failure.
  const DeviceListResponse& response = adv->response;
  if (signal_.inside_inbound_hook())
    co_return std::unexpected(
        make_error("Signal maintenance cannot run inside an inbound durability hook; retry from a control task"));
  const Jid user = adv_lock_key(adv->address);
  const OwnAddresses own = signal_.own_addresses();
  const auto is_own = [&](const Jid& j) {
    return (own.first && same_adv_user(*own.first, j)) || (own.second && same_adv_user(*own.second, j));
  };
  if (is_own(user)) co_return std::unexpected(std::move(failure));
  const auto entry = std::find_if(response.users.begin(), response.users.end(),
                                  [&](const auto& u) { return same_adv_user(u.user, user); });
  if (entry == response.users.end() || !entry->signed_key_index ||
      !zadazi::pairing::decode_key_index_list(*entry->signed_key_index))
    co_return std::unexpected(std::move(failure));
  // Read back by the sync: no identity of the aliases may be retired after this point.
  AdvRecoveryContext context;
  if (const auto journal = signal_.identity_journal()) {
    const auto position = zadazi::store::ring_first_open_entry(*journal);
    if (position.valid) context.journal_position = position.position;
  }

  // The alias the answer names for the user, which must be the one the mapping holds, both ways.
  std::optional<Jid> told;
  for (const auto& pair : response.lid_pairs) {
    const Jid p(pair.phone_number, JidServer::Pn);
    const Jid l(pair.lid, JidServer::Lid);
    std::optional<Jid> candidate;
    if (same_adv_user(p, user)) {
      candidate = l;
    } else if (same_adv_user(l, user)) {
      candidate = p;
    }
    if (!candidate) continue;
    if (told && !same_adv_user(*told, *candidate)) co_return std::unexpected(recovery_alias_changed());
    if (!told) told = candidate;
  }
  std::optional<Jid> alternate;
  bool mapped_alternate = false;
  {
    auto update = co_await registry_->lid_pn().mapping_lock();
    const auto other_of = [&](const Jid& j) -> Task<std::optional<Jid>> {
      const RegistryKeys keys = co_await registry_->keys_for_jid(j);
      if (!keys.secondary) co_return std::nullopt;
      if (j.server == JidServer::Lid) co_return Jid(*keys.secondary, JidServer::Pn);
      co_return Jid(keys.primary, JidServer::Lid);
    };
    auto cached = co_await other_of(user);
    if (cached) {
      auto back = co_await other_of(*cached);
      if (!back || !same_adv_user(*back, user) || (told && !same_adv_user(*told, *cached)))
        co_return std::unexpected(recovery_alias_changed());
      alternate = cached;
      mapped_alternate = true;
    } else {
      alternate = told;
    }
    if (alternate && is_own(*alternate))
      co_return std::unexpected(make_error("ADV recovery cannot replace our paired primary through an alias"));
    auto durable = co_await verify_recovery_aliases(*registry_, user, alternate);
    if (!durable) co_return std::unexpected(std::move(durable.error()));
    if (auto pairs = check_response_alias_pairs(response, user, alternate); !pairs)
      co_return std::unexpected(std::move(pairs.error()));
    if (!cached && told) {
      auto mapped = co_await other_of(*told);
      if (mapped) co_return std::unexpected(recovery_alias_changed());
    }
  }

  // Under the ADV lock the two forms hold still: checked again, and they must not already hold two different
  // identities.
  std::optional<IdentityKey> held;
  {
    std::vector<Jid> aliases{user};
    if (alternate) aliases.push_back(*alternate);
    const AdvRecoveryCheck check{user, mapped_alternate ? alternate : std::nullopt, alternate};
    auto guard = co_await acquire_adv_lock(*registry_, signal_.session_locks(), aliases, std::nullopt, &check);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (alternate && is_own(*alternate))
      co_return std::unexpected(make_error("ADV recovery cannot replace our paired primary through an alias"));
    auto durable = co_await verify_recovery_aliases(*registry_, user, alternate);
    if (!durable) co_return std::unexpected(std::move(durable.error()));
    auto own_key = co_await signal_.primary_identity(user);
    if (!own_key) co_return std::unexpected(std::move(own_key.error()));
    held = *own_key;
    std::optional<IdentityKey> held_alternate;
    if (alternate) {
      auto other = co_await signal_.primary_identity(*alternate);
      if (!other) co_return std::unexpected(std::move(other.error()));
      held_alternate = *other;
    }
    bool conflict = false;
    if (held_alternate)
      conflict = mapped_alternate ? (held && *held != *held_alternate) : (!held || *held != *held_alternate);
    if (conflict) co_return std::unexpected(make_error("conflicting primary identities during ADV recovery"));
    // What the sync checks again under its own locks: each alias still holds what it held here.
    context.aliases.push_back({user, held.has_value(), held.value_or(IdentityKey{})});
    if (alternate)
      context.aliases.push_back({*alternate, held_alternate.has_value(), held_alternate.value_or(IdentityKey{})});
  }

  // The server's current identity must verify the very list that failed.
  auto fetched = co_await signal_.fetch_primary_identity(user);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const IdentityKey key = *fetched;
  if (!zadazi::pairing::verify_key_index_list(*entry->signed_key_index, key))
    co_return std::unexpected(std::move(failure));
  if (!signal_.owner_alive()) co_return std::unexpected(make_error("client ownership unavailable during ADV recovery"));

  context.expected_alternate = mapped_alternate ? alternate : std::nullopt;
  context.alias = alternate;
  context.account = user;
  context.primary_identity = key;
  std::vector<ExpectedIdentity> none;
  WriteWatermark watermark;
  if (adv->write_watermark) watermark = WriteWatermark{true, *adv->write_watermark};
  auto synced =
      co_await run_owned_adv_device_sync(response, DeviceSyncMode::StaleOnEvictionChange, adv->topology_version,
                                         watermark, std::move(none), std::nullopt, std::move(context));
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  if (!*synced) co_return std::unexpected(make_error("device topology changed during ADV identity recovery"));
  platform::log::info(kLog, "ADV recovery adopted a new primary identity for {}",
                      zadazi::binary::RedactedJid(user).to_string());
  co_return std::move(**synced);
}

}  // namespace orvalis::devices
