#include "orvalis/devices/hosted_identity.h"

#include <algorithm>

#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/store/signal_backend.h"
#include "platform/log/log.h"
#include "zadazi/store/identity_write_through.h"
#include "zadazi/store/signal_cache.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::keys::ProtocolAddress;
using zadazi::store::KeyMark;

namespace {

ProtocolAddress signal_address(const Jid& device) {
  ProtocolAddress address(0);
  address.assign_jid(device);
  return address;
}

bool on_hosted_server(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  return name.ends_with("@hosted") || name.ends_with("@hosted.lid");
}

using OwnAddressesSource = std::function<std::pair<std::optional<Jid>, std::optional<Jid>>()>;

bool is_own(const OwnAddressesSource& own_addresses, const Jid& user) {
  if (!own_addresses) return false;
  const auto [own_pn, own_lid] = own_addresses();
  return (own_pn && same_adv_user(*own_pn, user)) || (own_lid && same_adv_user(*own_lid, user));
}

DynError cache_error(zadazi::store::CacheError e) { return make_error("{}", e.message); }

// Every text of `map` that names a device of `name`.
template <typename Map>
void collect_named(const Map& map, std::string_view name, std::vector<std::string>& out) {
  map.for_each([&](std::string_view key, const auto&) {
    if (key.size() > name.size() && key.starts_with(name) && (key[name.size()] == ':' || key[name.size()] == '@'))
      out.emplace_back(key);
  });
}

}  // namespace

DynError scope_moved_error() { return make_error("connection or processing permit changed during Signal maintenance"); }

std::optional<Jid> registry_alternate(const RegistryKeys& keys, const Jid& user) {
  const JidServer server = zadazi::keys::unhosted_server(user.server);
  if (keys.kind == RegistryKeys::Kind::FromLid && server == JidServer::Lid && keys.secondary)
    return Jid(*keys.secondary, JidServer::Pn);
  if (keys.kind == RegistryKeys::Kind::FromPn && server == JidServer::Pn) return Jid(keys.primary, JidServer::Lid);
  return std::nullopt;
}

WriteWatermark read_write_watermark(zadazi::store::ChangeJournal& journal) {
  return zadazi::store::ring_first_open_entry(journal);
}

std::optional<std::uint64_t> watermark_position(const WriteWatermark& watermark) {
  if (!watermark.valid) return std::nullopt;
  return watermark.position;
}

bool identities_unretired(zadazi::store::ChangeJournal& journal, std::optional<std::uint64_t> watermark,
                          std::span<const std::string_view> users) {
  if (!watermark) return false;
  return journal.is_current(*watermark, users, true);
}

bool hosted_identities_unretired(zadazi::store::ChangeJournal& journal, std::optional<std::uint64_t> watermark,
                                 std::span<const HostedIdentityRecord> records) {
  std::vector<std::string_view> users;
  users.reserve(records.size());
  for (const auto& r : records) users.push_back(zadazi::store::address_user(r.address.name()));
  return identities_unretired(journal, watermark, users);
}

SignalAddressSources signal_address_sources(std::shared_ptr<zadazi::store::SignalCache> cache,
                                            std::shared_ptr<const store::SignalBackend> backend) {
  SignalAddressSources sources;
  sources.cached = [cache](std::string_view name) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    {
      auto sessions = co_await cache->lock_sessions_async();
      collect_named(sessions->sessions, name, out);
    }
    auto identities = co_await cache->lock_identities_async();
    collect_named(identities->identities, name, out);
    co_return out;
  };
  sources.stored = [backend](std::string_view name) { return backend->list_addresses_for_user(name); };
  return sources;
}

Task<std::expected<void, DynError>> commit_signal_scope(const HostedSignal& signal) {
  if (signal.scope_current && !signal.scope_current()) co_return std::unexpected(scope_moved_error());
  if (signal.flush) {
    auto flushed = co_await signal.flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  } else {
    auto flushed = co_await signal.cache->flush(*signal.rows);
    if (!flushed) co_return std::unexpected(cache_error(std::move(flushed.error())));
  }
  if (signal.scope_current && !signal.scope_current()) co_return std::unexpected(scope_moved_error());
  co_return std::expected<void, DynError>{};
}

Task<void> retire_signal_devices(zadazi::store::SignalCache& cache, const RegistryKeys& keys,
                                 std::span<const std::uint16_t> devices, KeyMark mark) {
  const std::string& lid = keys.primary;
  const std::string& pn = keys.secondary ? *keys.secondary : keys.primary;
  const std::pair<const std::string*, JidServer> forms[] = {
      {&pn, JidServer::Pn}, {&lid, JidServer::Lid}, {&pn, JidServer::Hosted}, {&lid, JidServer::HostedLid}};
  for (const std::uint16_t device : devices) {
    if (device == 0) continue;
    for (const auto& [user, server] : forms) {
      const ProtocolAddress address = signal_address(Jid(*user, server, 0, device));
      co_await cache.delete_session(address);
      co_await cache.delete_identity(address, mark);
    }
  }
}

Task<std::expected<void, DynError>> clear_companion_devices(const HostedSignal& signal, const RegistryKeys& keys,
                                                            const DeviceListRecord& record) {
  std::vector<std::uint16_t> devices;
  devices.reserve(record.devices.size());
  for (const auto& d : record.devices) devices.push_back(d.device_id);
  co_await retire_signal_devices(*signal.cache, keys, devices, KeyMark::Plain);
  co_return co_await commit_signal_scope(signal);
}

Task<std::expected<bool, DynError>> persist_hosted_identities(const HostedSignal& signal, const HostedRecord& record) {
  if (signal.runtime == nullptr) co_return std::unexpected(make_error("identity persistence worker stopped"));
  zadazi::store::HostedIdentityJob job;
  job.since = record.journal_position;
  for (const auto& r : record.records) job.targets.push_back({r.address, r.identity});
  job.key = record.identity;
  job.cache = signal.cache;
  job.store = signal.rows;
  auto answer = co_await zadazi::store::persist_hosted_identities(*signal.runtime, std::move(job));
  if (!answer) co_return std::unexpected(make_error("identity persistence worker stopped"));
  if (!*answer) co_return std::unexpected(cache_error(std::move(answer->error())));
  co_return **answer;
}

Task<std::expected<void, DynError>> verify_hosted_adv_identity(DeviceRegistry& registry, const HostedSignal& signal,
                                                               IdentityChangeSink& sink, const HostedRecord& record) {
  if (signal.scope_current && !signal.scope_current()) co_return std::unexpected(scope_moved_error());
  if (!hosted_identities_unretired(*signal.cache->identity_journal(), record.journal_position, record.records))
    co_return std::unexpected(make_error("primary identity retired before ADV publication"));

  const RegistryKeys keys = co_await registry.keys_for_jid(record.user);
  const std::optional<Jid> alternate = registry_alternate(keys, record.user);
  if (is_own(signal.own_addresses, record.user) || (alternate && is_own(signal.own_addresses, *alternate)))
    co_return std::unexpected(make_error("ADV recovery cannot replace our paired primary through an alias"));

  const bool changed = std::any_of(record.records.begin(), record.records.end(), [&](const HostedIdentityRecord& r) {
    return r.identity && *r.identity != record.identity;
  });
  std::optional<DeviceListRecord> current = record.current;
  if (changed) {
    const std::int64_t now_ms = signal.now_ms ? signal.now_ms() : 0;
    auto recovered = co_await recover_hosted_device_record(registry, record.user, signal.sources, now_ms);
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
    if (current) {
      for (const auto& d : recovered->devices) {
        const bool listed = std::any_of(current->devices.begin(), current->devices.end(),
                                        [&](const DeviceInfo& c) { return c.device_id == d.device_id; });
        if (!listed) current->devices.push_back(d);
      }
    } else {
      current = std::move(*recovered);
    }
    if (auto cleaned = co_await cleanup_sender_key_device(registry, keys, 0); !cleaned)
      co_return std::unexpected(DynError(std::move(cleaned.error())));
    if (record.purge_sessions) {
      for (const auto& r : record.records) {
        co_await signal.cache->delete_session(r.address);
        if (on_hosted_server(r.address)) continue;
        if (const auto status = zadazi::keys::status_address_of(r.address)) {
          co_await signal.cache->delete_session(*status);
          co_await signal.cache->delete_identity(*status, KeyMark::Plain);
        }
      }
      if (auto committed = co_await commit_signal_scope(signal); !committed)
        co_return std::unexpected(std::move(committed.error()));
    }
  }

  if (current) {
    for (const auto& d : current->devices) {
      if (d.device_id == 0) continue;
      if (auto cleaned = co_await cleanup_sender_key_device(registry, keys, d.device_id); !cleaned)
        co_return std::unexpected(DynError(std::move(cleaned.error())));
    }
    if (auto cleared = co_await clear_companion_devices(signal, keys, *current); !cleared)
      co_return std::unexpected(std::move(cleared.error()));
  }

  if (changed) {
    std::string user_text(record.user.user.view());
    const std::vector<std::string> names = co_await registry_key_strings(registry.lid_pn(), std::move(user_text));
    for (const auto& name : names) {
      if (auto deleted = co_await registry.backend().delete_device_list(name); !deleted)
        co_return std::unexpected(DynError(std::move(deleted.error())));
      // The cached copy goes with the row, or reads would keep serving the list the old key vouched for.
      co_await registry.evict_cache_entry(name);
    }
    registry.topology().record_changes(names);
  }

  if (signal.scope_current && !signal.scope_current()) co_return std::unexpected(scope_moved_error());
  auto persisted = co_await persist_hosted_identities(signal, record);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  if (!*persisted)
    co_return std::unexpected(make_error("primary identity changed during hosted ADV verification for {}",
                                         zadazi::binary::RedactedJid(record.user).to_string()));
  if (record.previous && *record.previous != record.identity)
    sink.push(IdentityChange{*record.previous, record.identity, record.user});
  co_return std::expected<void, DynError>{};
}

Task<std::expected<HostedSettlement, DynError>> settle_hosted_identity(
    DeviceRegistry& registry, const HostedPublicationInput& input, const Jid& user, const IdentityKey& key,
    std::optional<DeviceListRecord>& stored, DeviceSyncMode mode, std::int64_t now_seconds, bool recovering) {
  const bool lenient = mode == DeviceSyncMode::Lenient;
  const HostedRecoveryAccount* recovery = recovering && input.recovery ? &*input.recovery : nullptr;
  HostedSettlement out;
  const Jid self = user.to_non_ad();
  auto own_key = co_await input.primary_identity(self);
  if (!own_key) co_return std::unexpected(std::move(own_key.error()));
  // Our own primary is only ever confirmed by a hosted list, never replaced.
  if (is_own(input.own_addresses, self)) {
    if (*own_key && **own_key == key) co_return out;
    if (lenient) {
      out.skip = true;
      co_return out;
    }
    co_return std::unexpected(make_error("hosted list cannot replace our paired primary identity"));
  }

  HostedRecord record;
  record.journal_position = recovery ? recovery->journal_position : input.write_watermark;
  record.user = user;
  record.identity = key;
  // The account under recovery reported no hosted device: the sessions its old identity opened go with it.
  record.purge_sessions = recovery != nullptr;
  record.records.push_back({signal_address(self), *own_key});
  const RegistryKeys keys = co_await registry.keys_for_jid(user);
  const std::optional<Jid> alternate = recovery ? recovery->alias : registry_alternate(keys, user);
  if (alternate) {
    auto alternate_key = co_await input.primary_identity(*alternate);
    if (!alternate_key) co_return std::unexpected(std::move(alternate_key.error()));
    record.records.push_back({signal_address(*alternate), *alternate_key});
  }
  const auto holds_key = [&](const HostedIdentityRecord& r) { return r.identity && *r.identity == key; };
  if (std::all_of(record.records.begin(), record.records.end(), holds_key)) co_return out;

  // A contradicting stored key: the list it vouched for is rebuilt from the Signal store rather than trusted.
  const bool contradicted = std::any_of(record.records.begin(), record.records.end(),
                                        [&](const HostedIdentityRecord& r) { return r.identity && !holds_key(r); });
  if (contradicted) {
    auto rebuilt = co_await recover_hosted_device_record(registry, user, input.sources, now_seconds * 1000);
    if (!stored) {
      if (!rebuilt) {
        if (!lenient) co_return std::unexpected(std::move(rebuilt.error()));
        platform::log::warn("orvalis::usync", "Skipping hosted user after orphan cleanup recovery failed: {}",
                            rebuilt.error().alternate());
        out.skip = true;
        co_return out;
      }
      record.current = std::move(*rebuilt);
    } else {
      if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
      for (const auto& d : rebuilt->devices) {
        const bool listed = std::any_of(stored->devices.begin(), stored->devices.end(),
                                        [&](const DeviceInfo& s) { return s.device_id == d.device_id; });
        if (!listed) stored->devices.push_back(d);
      }
      record.current = std::move(*stored);
      stored.reset();
      out.stored_dropped = true;
    }
  }
  record.previous = record.records.front().identity;
  if (!record.previous && std::any_of(record.records.begin() + 1, record.records.end(), holds_key))
    record.previous = key;
  out.record = std::move(record);
  co_return out;
}

HostedIdentityPlan hosted_identity_plan(std::shared_ptr<DeviceRegistry> registry, HostedSignalFor signal_for,
                                        std::vector<HostedRecord> records) {
  HostedIdentityPlan plan;
  if (records.empty() || !registry) return plan;
  for (const auto& r : records)
    if (std::any_of(r.records.begin(), r.records.end(),
                    [&](const HostedIdentityRecord& h) { return h.identity && *h.identity != r.identity; }))
      plan.replaced_users.push_back(r.user);
  auto shared = std::make_shared<const std::vector<HostedRecord>>(std::move(records));
  const auto no_signal = [] { return make_error("hosted identity verification needs the client's Signal state"); };
  plan.still_current = [shared, signal_for,
                        no_signal](const SignalMaintenanceScope& scope) -> Task<std::expected<bool, DynError>> {
    const std::optional<HostedSignal> signal = signal_for ? signal_for(scope) : std::nullopt;
    if (!signal) co_return std::unexpected(no_signal());
    bool current = true;
    for (const auto& r : *shared)
      for (const auto& h : r.records) {
        auto held = co_await signal->cache->get_identity(*signal->rows, h.address);
        if (!held) co_return std::unexpected(cache_error(std::move(held.error())));
        const std::optional<zadazi::store::SharedKey>& key = *held;
        const bool same =
            h.identity
                ? (key && *key && std::equal((*key)->begin(), (*key)->end(), h.identity->begin(), h.identity->end()))
                : !key;
        if (!same) current = false;
      }
    co_return current;
  };
  plan.apply = [shared, signal_for, registry, no_signal](
                   IdentityChangeSink& sink,
                   const SignalMaintenanceScope& scope) -> Task<std::expected<void, DynError>> {
    const std::optional<HostedSignal> signal = signal_for ? signal_for(scope) : std::nullopt;
    if (!signal) co_return std::unexpected(no_signal());
    for (const auto& r : *shared) {
      auto applied = co_await verify_hosted_adv_identity(*registry, *signal, sink, r);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
    co_return std::expected<void, DynError>{};
  };
  return plan;
}

std::expected<bool, DynError> add_hosted_record(std::vector<HostedRecord>& records, HostedRecord record) {
  for (const auto& earlier : records)
    for (const auto& mine : record.records)
      for (const auto& theirs : earlier.records) {
        if (!(mine.address == theirs.address)) continue;
        if (earlier.identity == record.identity) return false;
        return std::unexpected(make_error("conflicting hosted identities in one device-list response"));
      }
  records.push_back(std::move(record));
  return true;
}

}  // namespace orvalis::devices
