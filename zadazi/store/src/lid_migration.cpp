#include "zadazi/store/lid_migration.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/log/log.h"
#include "zadazi/keys/protocol_address.h"

namespace zadazi::store {
namespace {

constexpr std::string_view kTarget = "zadazi::store::lid_migration";

using binary::Jid;
using binary::JidServer;

ProtocolAddress address_of(const Jid& jid) {
  ProtocolAddress out(0);
  out.assign_jid(jid);
  return out;
}

Jid unhosted(Jid jid) {
  jid.server = keys::unhosted_server(jid.server);
  return jid;
}

bool same_key(const std::optional<SharedKey>& held, std::span<const std::uint8_t> key) {
  return held.has_value() && *held != nullptr && (*held)->size() == 32 &&
         std::equal((*held)->begin(), (*held)->end(), key.begin(), key.end());
}

struct Item {
  Jid pn_d;
  Jid lid_d;
  ProtocolAddress pn_addr;
  ProtocolAddress lid_addr;
};

std::optional<Item> derive(const Jid& pn, const Jid& lid, std::uint16_t device, bool status) {
  Item item{pn.with_device(device), lid.with_device(device), ProtocolAddress(0), ProtocolAddress(0)};
  item.pn_addr = address_of(item.pn_d);
  item.lid_addr = address_of(item.lid_d);
  if (status) {
    auto pn_status = keys::status_address_of(item.pn_addr);
    auto lid_status = keys::status_address_of(item.lid_addr);
    if (!pn_status || !lid_status) return std::nullopt;
    item.pn_addr = std::move(*pn_status);
    item.lid_addr = std::move(*lid_status);
  }
  return item;
}

enum class IdentityAction { Move, CopyThenDelete, Delete };

IdentityAction choose(bool confirmed, const std::optional<SharedKey>& lid_key, std::span<const std::uint8_t> key) {
  const bool valid = key.size() == 32;
  const bool lid_has = lid_key.has_value();
  if (confirmed) {
    if (valid && (!lid_has || same_key(lid_key, key))) return IdentityAction::Move;
    if (!lid_has) return IdentityAction::CopyThenDelete;
    return IdentityAction::Delete;
  }
  return lid_has ? IdentityAction::Delete : IdentityAction::CopyThenDelete;
}

// Holds one item's locks; they go in the reverse order of taking.
struct ItemLocks {
  HeldLock devices;
  std::vector<HeldLock> statuses;
  HeldLock mapping;
  ~ItemLocks() {
    mapping.reset();
    for (auto& s : statuses) s.reset();
    devices.reset();
  }
};

}  // namespace

runtime::Task<bool> move_identity(SignalCache& cache, const ProtocolAddress& from, const ProtocolAddress& to,
                                  const IdentityKey& key) {
  if (from.full_text() == to.full_text()) co_return false;
  auto data = co_await cache.lock_identities_async();
  const auto* source = data->identities.find(from.full_text());
  if (source == nullptr || !same_key(source->value, key)) co_return false;
  const auto* target = data->identities.find(to.full_text());
  if (target == nullptr || (target->value.has_value() && !same_key(target->value, key))) co_return false;
  QueueTicket from_ticket = cache.journal_identity_user(from);
  QueueTicket to_ticket = cache.journal_identity_user(to);
  cache.put_identity_if_changed(*data, to.full_text(), key);
  const SharedText name = source->key;
  data->identities.insert(name, std::optional<SharedKey>());
  data->dirty.erase(*name);
  data->deleted.insert(name);
  cache.trim_identities(*data, cache.capacity());
  co_return true;
}

runtime::Task<void> copy_identity(SignalCache& cache, const ProtocolAddress& to, std::span<const std::uint8_t> key) {
  auto data = co_await cache.lock_identities_async();
  std::optional<QueueTicket> ticket = cache.stage_identity(*data, to, key);
  cache.put_identity_if_changed(*data, to.full_text(), key);
  cache.trim_identities(*data, cache.capacity());
}

runtime::Task<LidMigrationStats> migrate_signal_state_to_lid(SignalCache& cache, SignalRowStore& store,
                                                             LidMigrationHost& host, const Jid& pn, const Jid& lid,
                                                             bool discovery) {
  LidMigrationStats stats;
  const bool primary_pair = (pn.server == JidServer::Pn || pn.server == JidServer::Hosted) &&
                            (lid.server == JidServer::Lid || lid.server == JidServer::HostedLid);
  for (std::uint16_t device = 0; device < kMigratedDevices; ++device) {
    for (const bool status : {false, true}) {
      auto derived = derive(pn, lid, device, status);
      if (!derived) continue;
      const Item& item = *derived;
      ItemLocks locks;
      std::vector<Jid> lock_set{unhosted(pn.with_device(0)), unhosted(lid.with_device(0)), item.pn_d, item.lid_d};
      binary::sort_and_dedup_jids(lock_set);
      locks.devices = co_await host.lock_device_sessions(lock_set);
      if (status) {
        std::string a(item.pn_addr.full_text());
        std::string b(item.lid_addr.full_text());
        if (b < a) std::swap(a, b);
        locks.statuses.push_back(co_await host.lock_address(a));
        if (a != b) locks.statuses.push_back(co_await host.lock_address(b));
      }
      if (discovery || device == 0) locks.mapping = co_await host.lock_mapping();

      if (discovery) {
        auto has = co_await cache.load_session(store, item.pn_addr);
        bool present = !has || *has;
        if (!present) {
          auto identity = co_await cache.get_identity(store, item.pn_addr);
          present = !identity || identity->has_value();
        }
        if (!present) continue;
        auto owned = co_await host.lookup_lid_ownership(pn.user.view(), lid.user.view());
        if (!owned) {
          platform::log::warn(kTarget, "Skipping discovery migration after ownership lookup failure: {}",
                              owned.error());
          co_return stats;
        }
        if (!*owned) co_return stats;
      }

      // The identities decide whether the session may move: a session follows the phone-number address
      // only when the LID address will end up with the same identity key.
      auto pn_key = co_await cache.get_identity(store, item.pn_addr);
      std::optional<CacheResult<std::optional<SharedKey>>> lid_key;
      if (pn_key && pn_key->has_value()) lid_key.emplace(co_await cache.get_identity(store, item.lid_addr));
      const bool identity_conflict =
          lid_key && lid_key->has_value() && (*lid_key)->has_value() && !same_key(**lid_key, ***pn_key);

      auto out = co_await cache.checkout_session_async(store, item.pn_addr);
      if (!out) {
        ++stats.session_failures;
        ++stats.sessions_seen;
        platform::log::warn(kTarget, "Skipping session migration for {}: {}", item.pn_d.to_string(),
                            out.error().message);
      } else if (!out->record) {
        cache.restore_checkout(item.pn_addr, out->token, out->generation);
      } else if (identity_conflict) {
        // The LID address keeps its own identity, so the phone-number session (built with the other key)
        // stays where it is rather than replace the LID session.
        ++stats.session_failures;
        ++stats.sessions_seen;
        (void)cache.commit_checkout(item.pn_addr, std::move(*out->record), out->token, out->generation, true, 0, 0);
        platform::log::warn(kTarget, "Skipping session migration for {}: its identity differs from the one kept for {}",
                            item.pn_d.to_string(), item.lid_d.to_string());
      } else {
        ++stats.sessions_seen;
        co_await cache.store_session(item.lid_addr, std::move(*out->record));
        co_await cache.delete_session(item.pn_addr);
        ++stats.sessions_migrated;
        platform::log::info(kTarget, "Migrated session {} -> {} (PN wins on conflict)", item.pn_d.to_string(),
                            item.lid_d.to_string());
      }

      bool confirmed = false;
      if (device == 0 && primary_pair) {
        confirmed = discovery || co_await host.mapping_confirmed(pn.user.view(), lid.user.view());
      }
      if (!pn_key) {
        ++stats.identity_failures;
        platform::log::warn(kTarget, "Skipping identity migration for {}: {}", item.pn_d.to_string(),
                            pn_key.error().message);
        continue;
      }
      if (!pn_key->has_value()) continue;
      if (!*lid_key) {
        ++stats.identity_failures;
        platform::log::warn(kTarget, "Skipping identity migration {} -> {}: failed to read LID identity: {}",
                            item.pn_d.to_string(), item.lid_d.to_string(), (*lid_key).error().message);
        continue;
      }
      const std::vector<std::uint8_t> key = ***pn_key;
      const std::optional<SharedKey>& lid_value = **lid_key;
      switch (choose(confirmed, lid_value, key)) {
        case IdentityAction::Move: {
          IdentityKey k;
          std::copy(key.begin(), key.end(), k.begin());
          if (!co_await move_identity(cache, item.pn_addr, item.lid_addr, k)) {
            ++stats.identity_failures;
            continue;
          }
          break;
        }
        case IdentityAction::CopyThenDelete:
          co_await copy_identity(cache, item.lid_addr, key);
          co_await cache.delete_identity(item.pn_addr);
          break;
        case IdentityAction::Delete:
          co_await cache.delete_identity(item.pn_addr);
          break;
      }
      if (lid_value.has_value()) {
        ++stats.identities_kept_on_lid;
      } else {
        ++stats.identities_migrated;
        platform::log::info(kTarget, "Migrated identity {} -> {}", item.pn_d.to_string(), item.lid_d.to_string());
      }
    }
  }
  co_return stats;
}

}  // namespace zadazi::store
