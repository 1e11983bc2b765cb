// One run of the device sync body and the checks it makes on the way: the locks in their order (maintenance
// scope, ADV lock, topology lease), the staleness of the answer, the identities the caller expected, the
// eviction of replaced hosted identities' cached lists and the publication.
#include <algorithm>

#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/device_sync.h"
#include "platform/log/log.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::iq::DeviceListResponse;

namespace {

// A registry migration of the pairs a run learned takes the lease and the update lock itself. Let in while
// the run gives them up and takes them again (the eviction does), its journal entries would read as a foreign
// change of the very users the run watches; so it waits for the run to end, whichever way it ends.
Task<void> after_run(std::shared_ptr<zadazi::runtime::AsyncMutex> run, Task<void> migration) {
  { auto ended = co_await run->lock(); }
  co_await std::move(migration);
}

DynError maintenance_required() { return DynError(client::DeviceListMaintenanceRequired{}); }
DynError abandoned() { return make_error("device sync abandoned by its caller"); }
DynError retired() { return make_error("primary identity retired during ADV recovery"); }

// Retiring sessions, clearing companions or checking a hosted identity changes Signal state that inbound
// handlers share, so it waits for maintenance.
bool verified_lists_need_maintenance(const VerifiedDeviceLists& verified) {
  for (std::size_t i = 0; i < verified.response.users.size(); ++i) {
    if (i < verified.changed.size() && verified.changed[i]) return true;
    for (const auto& d : verified.response.users[i].devices)
      if (d.is_hosted) return true;
  }
  return false;
}

// The verified answer without the dropped users (and the pairs that name them).
void drop_users(VerifiedDeviceLists& verified, std::span<const Jid> dropped) {
  const auto is_dropped = [&](const Jid& j) {
    return std::any_of(dropped.begin(), dropped.end(), [&](const Jid& d) { return same_adv_user(d, j); });
  };
  VerifiedDeviceLists kept;
  for (std::size_t i = 0; i < verified.response.users.size(); ++i) {
    if (is_dropped(verified.response.users[i].user)) continue;
    kept.response.users.push_back(std::move(verified.response.users[i]));
    kept.verified.push_back(std::move(verified.verified[i]));
    kept.devices.push_back(std::move(verified.devices[i]));
    kept.changed.push_back(verified.changed[i]);
  }
  for (auto& p : verified.response.lid_pairs)
    if (!is_dropped(Jid(p.phone_number, JidServer::Pn)) && !is_dropped(Jid(p.lid, JidServer::Lid)))
      kept.response.lid_pairs.push_back(std::move(p));
  verified = std::move(kept);
}

}  // namespace

std::vector<Jid> device_sync_lock_keys(const DeviceListResponse& response, const AdvRecoveryContext* recovery) {
  std::vector<Jid> keys;
  keys.reserve(response.users.size() + response.lid_pairs.size() * 2 + (recovery ? recovery->aliases.size() : 0));
  for (const auto& u : response.users) keys.push_back(u.user.with_device(0));
  for (const auto& p : response.lid_pairs) {
    const Jid pn(p.phone_number, JidServer::Pn);
    const Jid lid(p.lid, JidServer::Lid);
    if (recovery && (same_adv_user(pn, recovery->account) || same_adv_user(lid, recovery->account))) continue;
    keys.push_back(pn);
    keys.push_back(lid);
  }
  if (recovery)
    for (const auto& a : recovery->aliases) keys.push_back(a.alias.with_device(0));
  return keys;
}

std::vector<std::uint64_t> response_topology_keys(const DeviceListResponse& response) {
  std::vector<std::uint64_t> keys;
  keys.reserve(response.users.size() + response.lid_pairs.size() * 2);
  for (const auto& u : response.users) keys.push_back(DeviceTopology::key_hash(u.user.user.view()));
  for (const auto& p : response.lid_pairs) {
    keys.push_back(DeviceTopology::key_hash(p.phone_number));
    keys.push_back(DeviceTopology::key_hash(p.lid));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::expected<void, DynError> check_primary_identity_not_retired(const AdvRecoveryContext& context,
                                                                 zadazi::store::ChangeJournal& journal) {
  if (!context.journal_position) return std::unexpected(retired());
  std::vector<std::string_view> aliases;
  aliases.reserve(context.aliases.size());
  for (const auto& alias : context.aliases) aliases.push_back(alias.alias.user.view());
  // One look under the journal's lock: it must reach back to the position, not lie behind it, and show no
  // retirement of an alias's identity after it.
  if (!journal.is_current(*context.journal_position, aliases, true)) return std::unexpected(retired());
  return {};
}

// What a run holds, released in the opposite order of taking: lease, ADV lock (update lock, then the
// session locks), scope.
struct DeviceSync::RunLocks {
  SignalMaintenanceScope scope;
  bool owns_scope = false;
  std::optional<AdvLockGuard> adv;
  std::optional<zadazi::runtime::MutexGuard> lease;

  void release() {
    lease.reset();
    adv.reset();
    scope.reset();
  }
  ~RunLocks() { release(); }
};

bool DeviceSync::scope_is_current(const SignalMaintenanceScope& scope) {
  return signal_.scope_generation(scope) == signal_.current_generation();
}

Task<std::expected<void, DynError>> DeviceSync::check_recovery_identities(const AdvRecoveryContext& context) {
  // Without the identity journal nothing proves the aliases' identities were not retired meanwhile.
  const auto journal = signal_.identity_journal();
  if (!journal) co_return std::unexpected(retired());
  if (auto fresh = check_primary_identity_not_retired(context, *journal); !fresh)
    co_return std::unexpected(std::move(fresh.error()));
  const OwnAddresses own = signal_.own_addresses();
  const auto is_own = [&](const Jid& j) {
    return (own.first && same_adv_user(*own.first, j)) || (own.second && same_adv_user(*own.second, j));
  };
  if (is_own(context.account) || (context.alias && is_own(*context.alias)))
    co_return std::unexpected(make_error("ADV recovery cannot replace our paired primary through an alias"));
  auto durable = co_await verify_recovery_aliases(*registry_, adv_lock_key(context.account), context.alias);
  if (!durable) co_return std::unexpected(std::move(durable.error()));
  for (const auto& a : context.aliases) {
    auto held = co_await signal_.primary_identity(adv_lock_key(a.alias));
    if (!held) co_return std::unexpected(std::move(held.error()));
    const bool as_expected = a.expects_key ? (*held && **held == a.key) : !*held;
    if (!as_expected) co_return std::unexpected(make_error("primary identity changed during ADV recovery"));
  }
  co_return std::expected<void, DynError>{};
}

Task<std::expected<bool, DynError>> DeviceSync::evict_replaced(const DeviceSyncRun& run, RunLocks& locks,
                                                               const HostedIdentityPlan& plan) {
  std::vector<std::string> keys;
  for (const Jid& user : plan.replaced_users) {
    auto texts = co_await registry_key_strings(registry_->lid_pn(), std::string(user.user.view()));
    keys.insert(keys.end(), texts.begin(), texts.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) co_return true;
  if (!locks.owns_scope) co_return std::unexpected(make_error("ADV eviction lacks an owned maintenance scope"));

  const bool stale_on_change = run.mode == DeviceSyncMode::StaleOnEvictionChange;
  const ScopeGeneration generation = signal_.scope_generation(locks.scope);
  const std::vector<Jid> lock_keys = device_sync_lock_keys(*run.response, run.recovery);
  std::vector<std::optional<Jid>> alternates;
  alternates.reserve(lock_keys.size());
  for (const Jid& k : lock_keys) alternates.push_back(co_await adv_alternate(*registry_, k));
  const std::vector<std::uint64_t> watched = response_topology_keys(*run.response);
  DeviceTopology& topology = registry_->topology();

  for (int attempt = 0; attempt < 3; ++attempt) {
    topology.record_changes(keys);
    const std::uint64_t v1 = topology.version();
    // Nothing is held while the entries go: a reader refilling one waits for no lock of ours.
    locks.release();
    std::optional<zadazi::store::CacheStoreError> removal_failed;
    for (const auto& key : keys) {
      auto removed = co_await topology.device_lists().invalidate(key);
      if (!removed) {
        removal_failed = std::move(removed.error());
        break;
      }
    }
    locks.lease.emplace(co_await topology.acquire_lease());
    bool unchanged = topology.unchanged_since(v1, watched);
    topology.record_changes(keys);
    const std::uint64_t v2 = topology.version();
    locks.lease.reset();
    // The journal saw the attempt either way; an entry that may still be cached stops the run.
    if (removal_failed) co_return std::unexpected(make_error("{}", removal_failed->message));

    auto scope = co_await signal_.enter_signal_maintenance();
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    locks.scope = std::move(*scope);
    auto guard = co_await acquire_adv_lock(*registry_, signal_.session_locks(), lock_keys,
                                           std::span<const std::optional<Jid>>(alternates));
    if (!guard) {
      if (stale_on_change && guard.error().downcast_ref<client::DeviceListEvictionAliasChanged>() != nullptr)
        co_return false;
      co_return std::unexpected(std::move(guard.error()));
    }
    locks.adv.emplace(std::move(*guard));
    locks.lease.emplace(co_await topology.acquire_lease());
    const ScopeGeneration now_generation = signal_.scope_generation(locks.scope);
    unchanged = unchanged && now_generation == generation && topology.unchanged_since(v2, watched);

    // Every read is made even once a change was seen: a failing read fails the run.
    for (std::size_t i = 0; i < lock_keys.size(); ++i) {
      const std::optional<Jid> again = co_await adv_alternate(*registry_, lock_keys[i]);
      if (!same_adv_user(again, alternates[i])) unchanged = false;
    }
    if (plan.still_current) {
      auto current = co_await plan.still_current(locks.scope);
      if (!current) co_return std::unexpected(std::move(current.error()));
      if (!*current) unchanged = false;
    }
    for (const auto& e : run.expected) {
      if (e.changed) continue;
      auto key = co_await primary_identity_with_alias(*registry_, run.identities, e.user);
      if (!key) co_return std::unexpected(std::move(key.error()));
      if (!*key || *key != e.identity) unchanged = false;
    }
    if (!unchanged) {
      if (stale_on_change) co_return false;
      co_return std::unexpected(make_error("device-list state changed during ADV cache eviction"));
    }
    if (run.recovery) {
      auto checked = co_await check_recovery_identities(*run.recovery);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
    }

    // Another reader may have put an entry back meanwhile: then the eviction is made again.
    bool all_evicted = true;
    for (const auto& key : keys) {
      auto back = co_await topology.device_lists().lookup(key);
      if (!back) co_return std::unexpected(make_error("{}", back.error().message));
      if (back->unreadable)
        co_return std::unexpected(make_error("unreadable device registry entry after ADV cache eviction"));
      if (back->record) all_evicted = false;
    }
    if (all_evicted) co_return true;
  }
  co_return std::unexpected(make_error("device registry repeatedly refilled during ADV cache eviction"));
}

Task<DeviceSyncOutcome> DeviceSync::run_device_sync(DeviceSyncRun run) {
  const DeviceListResponse& response = *run.response;
  if (!run.identities) run.identities = signal_.primary_identity_source();
  // What the Signal store holds, which a hosted record compares with the key it applies.
  const PrimaryIdentitySource stored_identities = run.identities;
  const bool lenient = run.mode == DeviceSyncMode::Lenient;
  // Held to the end of the run (after its locks go); see `after_run`.
  auto running = std::make_shared<zadazi::runtime::AsyncMutex>();
  std::optional<zadazi::runtime::MutexGuard> run_hold;
  run_hold.emplace(co_await running->lock());
  RunLocks locks;

  // A publication run owns its scope; any other uses the caller's, if any.
  if (run.sink != nullptr) {
    if (run.caller_scope != nullptr)
      co_return std::unexpected(make_error("ADV publication must own its maintenance scope"));
    auto entered = co_await signal_.enter_signal_maintenance();
    if (!entered) co_return std::unexpected(std::move(entered.error()));
    locks.scope = std::move(*entered);
    locks.owns_scope = true;
  } else if (run.caller_scope != nullptr) {
    locks.scope = *run.caller_scope;
  }
  if (locks.scope && !scope_is_current(locks.scope)) co_return std::unexpected(scope_moved_error());

  {
    const std::vector<Jid> lock_keys = device_sync_lock_keys(response, run.recovery);
    std::optional<AdvRecoveryCheck> check;
    if (run.recovery)
      check = AdvRecoveryCheck{run.recovery->account, run.recovery->expected_alternate, run.recovery->alias};
    auto guard = co_await acquire_adv_lock(*registry_, signal_.session_locks(), lock_keys, std::nullopt,
                                           check ? &*check : nullptr);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    locks.adv.emplace(std::move(*guard));
  }

  if (run.recovery) {
    const AdvRecoveryContext& context = *run.recovery;
    auto checked = co_await check_recovery_identities(context);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    const std::optional<Jid> alternate = co_await adv_alternate(*registry_, context.account);
    if (!same_adv_user(alternate, context.expected_alternate)) co_return std::unexpected(recovery_alias_changed());
    // An alias only the answer named must still be unmapped; one the mapping named must still map back.
    if (context.alias) {
      const std::optional<Jid> back = co_await adv_alternate(*registry_, *context.alias);
      const bool held = context.expected_alternate ? same_adv_user(back, context.account) : !back.has_value();
      if (!held) co_return std::unexpected(recovery_alias_changed());
    }
    if (auto pairs = check_response_alias_pairs(response, adv_lock_key(context.account), context.alias); !pairs)
      co_return std::unexpected(std::move(pairs.error()));
  }

  if (run.abandoned && run.abandoned()) co_return std::unexpected(abandoned());
  locks.lease.emplace(co_await registry_->topology().acquire_lease());
  if (run.abandoned && run.abandoned()) co_return std::unexpected(abandoned());
  if (run.started != nullptr) run.started->store(true);
  if (run.topology_version) {
    // The answer's texts, and the registry keys its users are kept under.
    std::vector<std::uint64_t> hashes = response_topology_keys(response);
    for (const auto& u : response.users) {
      const RegistryKeys keys = co_await registry_->keys_for_jid(u.user);
      hashes.push_back(DeviceTopology::key_hash(keys.primary));
      if (keys.secondary) hashes.push_back(DeviceTopology::key_hash(*keys.secondary));
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    if (!registry_->topology().unchanged_since(*run.topology_version, hashes))
      co_return std::optional<std::vector<Jid>>{};
  }

  // The publication trusts only what the verification let through, so every answer is verified.
  // A hosted identity counts only while the journal shows no retirement of its user since the watermark.
  HostedIdentityCheck unretired;
  const auto journal = signal_.identity_journal();
  if (journal)
    unretired = [journal, position = watermark_position(run.watermark)](const Jid& user) {
      const std::string_view text = user.user.view();
      return identities_unretired(*journal, position, std::span<const std::string_view>(&text, 1));
    };
  AdvVerificationInput input{&response, run.expected, run.mode, run.identities, std::move(unretired)};
  input.write_watermark = watermark_position(run.watermark);
  // The account under recovery verifies under the key the recovery proved.
  std::optional<AdvVerificationRecovery> recovered;
  if (run.recovery) recovered = AdvVerificationRecovery{run.recovery->account, run.recovery->primary_identity};
  input.recovery = recovered ? &*recovered : nullptr;
  input.scope_held = locks.scope != nullptr;
  auto verified = co_await verify_device_list_adv(*registry_, std::move(input), *locks.lease);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  const auto still_not_retired = [&]() -> std::expected<void, DynError> {
    if (!run.recovery) return {};
    if (!journal) return std::unexpected(retired());
    return check_primary_identity_not_retired(*run.recovery, *journal);
  };
  if (auto fresh = still_not_retired(); !fresh) co_return std::unexpected(std::move(fresh.error()));

  LearnedMappings learned;
  if (!verified->response.lid_pairs.empty()) {
    if (!signal_.owner_alive())
      co_return std::unexpected(make_error("client ownership unavailable during device sync"));
    std::vector<LidPnPair> pairs;
    for (const auto& p : verified->response.lid_pairs) pairs.push_back({p.lid, p.phone_number});
    const std::int64_t now = signal_.now_seconds();
    auto mapped = co_await mapping_->learn_lid_pn_mappings(pairs, LearningSource::Usync, now, locks.adv->update_lock());
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    learned = std::move(*mapped);
  }
  const RegistryMigration& migrate = mapping_->registry_migration();
  // The migration takes the lease and the update lock itself, so it runs after this run lets them go.
  std::optional<Task<void>> migrate_later;
  if (learned.any_flagged() && migrate) {
    Task<void> migration = after_run(running, migrate(std::move(learned)));
    if (!signal_.spawn_detached(migration)) migrate_later.emplace(std::move(migration));
  }
  if (auto fresh = still_not_retired(); !fresh) co_return std::unexpected(std::move(fresh.error()));

  std::vector<Jid> dropped;
  const auto identity_changed = [] { return make_error("primary identity changed during ADV preparation"); };
  for (const auto& e : run.expected) {
    if (e.changed) {
      if (!lenient) co_return std::unexpected(identity_changed());
      dropped.push_back(e.user);
      continue;
    }
    auto key = co_await primary_identity_with_alias(*registry_, run.identities, e.user);
    if (!key) {
      if (!lenient || key.error().downcast_ref<client::AdvConflict>() == nullptr)
        co_return std::unexpected(std::move(key.error()));
      dropped.push_back(e.user);
      continue;
    }
    if (*key && *key == e.identity) continue;
    if (!lenient) co_return std::unexpected(identity_changed());
    dropped.push_back(e.user);
  }
  if (!dropped.empty()) drop_users(*verified, dropped);

  const bool has_scope = locks.scope != nullptr;
  if (!has_scope && verified_lists_need_maintenance(*verified)) co_return std::unexpected(maintenance_required());
  const std::int64_t now = signal_.now_seconds();
  std::optional<HostedPublicationInput> hosted;
  if (signal_.keeps_hosted_identities()) {
    hosted = HostedPublicationInput{stored_identities,
                                    [this] { return signal_.own_addresses(); },
                                    signal_.hosted_sources(),
                                    watermark_position(run.watermark),
                                    has_scope,
                                    std::nullopt};
    if (run.recovery)
      hosted->recovery =
          HostedRecoveryAccount{run.recovery->account, run.recovery->alias, run.recovery->journal_position};
  }
  auto publication = co_await prepare_device_list_publication(*registry_, *verified, run.mode, *locks.lease, now,
                                                              hosted ? &*hosted : nullptr);
  if (!publication) co_return std::unexpected(std::move(publication.error()));
  if (!has_scope && (!publication->removed_devices.empty() || !publication->reset_users.empty()))
    co_return std::unexpected(maintenance_required());
  HostedIdentityPlan plan;
  if (signal_.keeps_hosted_identities()) plan = signal_.plan_hosted_identities(std::move(publication->hosted_records));

  if (!plan.replaced_users.empty()) {
    auto evicted = co_await evict_replaced(run, locks, plan);
    if (!evicted) co_return std::unexpected(std::move(evicted.error()));
    if (!*evicted) co_return std::optional<std::vector<Jid>>{};
  }
  if (plan.apply) {
    // Only tried: a holder elsewhere turns into a retry of the whole run, outside of it.
    auto owned = device_ownership_.try_lock();
    if (!owned) co_return std::unexpected(DynError(client::DeviceListOwnershipBusy{}));
    if (run.sink == nullptr) co_return std::unexpected(make_error("ADV publication lacks reaction ownership"));
    if (!locks.scope) co_return std::unexpected(maintenance_required());
    auto applied = co_await plan.apply(*run.sink, locks.scope);
    owned.reset();
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  if (locks.scope && !scope_is_current(locks.scope)) co_return std::unexpected(scope_moved_error());
  PublicationSignal signal{signal_, locks.scope ? &locks.scope : nullptr};
  auto published = co_await publish_device_lists(*registry_, signal, std::move(*publication));
  if (!published) co_return std::unexpected(std::move(published.error()));
  locks.adv->release_sessions();

  std::vector<Jid> outcome = std::move(*published);
  if (run.users_to_return) {
    auto [found, missing] =
        co_await registry_->get_devices_from_registry_batch_leased(*run.users_to_return, *locks.lease);
    outcome = std::move(found);
  }
  locks.release();
  // Awaited in place: the migration waits for the run's end, which is now.
  run_hold.reset();
  if (migrate_later) co_await std::move(*migrate_later);
  co_return std::optional<std::vector<Jid>>(std::move(outcome));
}

}  // namespace orvalis::devices
