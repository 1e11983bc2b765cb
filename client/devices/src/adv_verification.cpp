#include "orvalis/devices/adv_verification.h"

#include <algorithm>
#include <unordered_map>

#include "orvalis/core/device_registry_errors.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::iq::DeviceListResponse;
using zadazi::iq::UserDeviceList;
using zadazi::pairing::KeyIndexList;

namespace {

using JidMap = std::unordered_map<Jid, Jid, zadazi::binary::JidHash, zadazi::binary::JidEqual>;

struct Entry {
  Jid user;
  std::optional<IdentityKey> primary_identity;
  std::optional<IdentityKey> expected_identity;
  std::optional<IdentityKey> list_key;
  bool invalid = false;
  bool empty = false;
  bool changed = false;
};

// Users in insertion order with a hash index; marks count once per user.
class UserTable {
 public:
  std::size_t slot(const Jid& user) {
    auto [it, added] = index_.try_emplace(user, entries_.size());
    if (added) {
      entries_.emplace_back();
      entries_.back().user = user;
    }
    return it->second;
  }
  Entry* get(const Jid& user) {
    auto it = index_.find(user);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  void mark_invalid(const Jid& user) {
    Entry& e = entries_[slot(user)];
    if (!e.invalid) ++invalid_count_;
    e.invalid = true;
  }
  bool is_invalid(const Jid& user) {
    const Entry* e = get(user);
    return e != nullptr && e->invalid;
  }
  std::optional<IdentityKey> primary_identity(const Jid& user) {
    const Entry* e = get(user);
    return e == nullptr ? std::nullopt : e->primary_identity;
  }
  bool keeps_pair(const zadazi::iq::LidPnPair& p) {
    const Jid pn(p.phone_number, JidServer::Pn);
    const Jid lid(p.lid, JidServer::Lid);
    for (const Jid* j : {&pn, &lid}) {
      const Entry* e = get(*j);
      if (e != nullptr && (e->invalid || e->empty)) return false;
    }
    return true;
  }
  std::vector<Entry>& entries() noexcept { return entries_; }
  std::size_t invalid_count() const noexcept { return invalid_count_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<Jid, std::size_t, zadazi::binary::JidHash, zadazi::binary::JidEqual> index_;
  std::size_t invalid_count_ = 0;
};

std::optional<Jid> find(const JidMap& map, const Jid& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<Jid>(it->second);
}

std::string shown(const Jid& j) { return zadazi::binary::RedactedJid(j).to_string(); }

}  // namespace

bool stored_device_changed(const DeviceInfo& stored, const std::unordered_set<std::uint16_t>& ids,
                           std::span<const DeviceInfo> devices, const KeyIndexList* list) {
  if (ids.empty() || !ids.contains(stored.device_id)) return true;
  const auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const DeviceInfo& d) { return d.device_id == stored.device_id; });
  if (same != devices.end() && same->is_hosted != stored.is_hosted) return true;
  if (list == nullptr || stored.device_id == 0) return false;
  return !list->accepts(stored.key_index);
}

std::vector<DeviceInfo> collect_valid_devices(const UserDeviceList& user, const KeyIndexList* list,
                                              const DeviceListRecord* stored) {
  std::vector<DeviceInfo> out;
  out.reserve(user.devices.size());
  for (const auto& d : user.devices) {
    std::optional<std::uint32_t> key_index = d.key_index;
    const DeviceInfo* stored_same = nullptr;
    if (stored != nullptr) {
      auto it = std::find_if(stored->devices.begin(), stored->devices.end(),
                             [&](const DeviceInfo& s) { return s.device_id == d.device_id; });
      if (it != stored->devices.end()) stored_same = &*it;
    }
    if (!key_index && stored_same != nullptr) key_index = stored_same->key_index;
    bool keep = d.device_id == 0 || list == nullptr;
    if (!keep && key_index) {
      keep = std::find(list->valid_indexes.begin(), list->valid_indexes.end(), *key_index) != list->valid_indexes.end();
      // A companion newer than the list is kept only when the registry already knew it with that index.
      if (!keep && stored_same != nullptr && *key_index > list->current_index)
        keep = stored_same->key_index == key_index;
    }
    if (keep) out.push_back({d.device_id, key_index, d.is_hosted});
  }
  return out;
}

bool device_list_changed(const DeviceListRecord* stored, std::span<const DeviceInfo> devices, const KeyIndexList* list,
                         DeviceSyncMode mode) {
  if (stored == nullptr) return false;
  if (list != nullptr && stored->raw_id) {
    const bool raw_changed = *stored->raw_id != list->raw_id;
    if (devices.empty()) return raw_changed && mode == DeviceSyncMode::Strict;
    if (raw_changed) return true;
  }
  if (devices.empty()) return false;
  std::unordered_set<std::uint16_t> ids;
  for (const auto& d : devices) ids.insert(d.device_id);
  return std::any_of(stored->devices.begin(), stored->devices.end(),
                     [&](const DeviceInfo& s) { return stored_device_changed(s, ids, devices, list); });
}

Task<std::expected<VerifiedDeviceLists, DynError>> verify_device_list_adv(DeviceRegistry& registry,
                                                                          AdvVerificationInput input,
                                                                          const zadazi::runtime::MutexGuard& lease) {
  const DeviceListResponse& response = *input.response;
  const DeviceSyncMode mode = input.mode;
  const bool lenient = mode == DeviceSyncMode::Lenient;
  UserTable table;
  JidMap response_alias;
  JidMap registry_alias;
  std::vector<std::pair<Jid, Jid>> consistent;

  // Seed with the answer's users.
  for (const auto& u : response.users) table.slot(u.user.to_non_ad());

  // Pairs of the answer, checked against the stored mapping and against each other.
  for (const auto& p : response.lid_pairs) {
    const Jid pn(p.phone_number, JidServer::Pn);
    const Jid lid(p.lid, JidServer::Lid);
    auto row = co_await registry.backend().get_lid_mapping(p.lid);
    if (!row) co_return std::unexpected(DynError(std::move(row.error())));
    if (*row && ((*row)->lid != p.lid || (*row)->phone_number != p.phone_number)) {
      table.mark_invalid(pn);
      table.mark_invalid(lid);
    }
    table.slot(pn);
    table.slot(lid);
    consistent.emplace_back(pn, lid);
    for (const auto& [key, value] : {std::pair{pn, lid}, std::pair{lid, pn}}) {
      auto [it, added] = response_alias.try_emplace(key, value);
      if (!added && it->second != value) {
        table.mark_invalid(key);
        table.mark_invalid(value);
        table.mark_invalid(it->second);
        it->second = value;
      }
    }
  }

  // The registry's own view of each user's other form.
  std::vector<Jid> seeded;
  for (const auto& e : table.entries()) seeded.push_back(e.user);
  for (const Jid& x : seeded) {
    const RegistryKeys keys = co_await registry.keys_for_jid(x);
    std::optional<Jid> alternate;
    if (keys.kind == RegistryKeys::Kind::FromLid && x.server == JidServer::Lid)
      alternate = Jid(*keys.secondary, JidServer::Pn);
    if (keys.kind == RegistryKeys::Kind::FromPn && x.server == JidServer::Pn)
      alternate = Jid(keys.primary, JidServer::Lid);
    if (!alternate) continue;
    const RegistryKeys back = co_await registry.keys_for_jid(*alternate);
    std::optional<Jid> back_alternate;
    if (back.kind == RegistryKeys::Kind::FromLid) back_alternate = Jid(*back.secondary, JidServer::Pn);
    if (back.kind == RegistryKeys::Kind::FromPn) back_alternate = Jid(back.primary, JidServer::Lid);
    if (back_alternate == x) {
      consistent.emplace_back(x, *alternate);
      registry_alias.insert_or_assign(*alternate, x);
    }
    table.slot(*alternate);
    registry_alias.insert_or_assign(x, *alternate);
  }
  const auto alias_of = [&](const Jid& j) -> std::optional<Jid> {
    if (auto a = find(response_alias, j)) return a;
    return find(registry_alias, j);
  };

  // Primary identities as the Signal store knows them.
  for (std::size_t i = 0; i < table.entries().size(); ++i) {
    const Jid user = table.entries()[i].user;
    auto key = co_await input.primary_identity(user);
    if (!key) co_return std::unexpected(std::move(key.error()));
    table.entries()[i].primary_identity = *key;
  }

  // Both forms of a pair the registry does not already tie together must agree on one identity.
  for (const auto& p : response.lid_pairs) {
    const Jid pn(p.phone_number, JidServer::Pn);
    const Jid lid(p.lid, JidServer::Lid);
    if (find(registry_alias, pn) == lid && find(registry_alias, lid) == pn) continue;
    std::vector<Jid> visit{pn, lid};
    if (auto a = find(registry_alias, pn)) visit.push_back(*a);
    if (auto a = find(registry_alias, lid)) visit.push_back(*a);
    std::optional<IdentityKey> last;
    for (const Jid& v : visit) {
      auto id = table.primary_identity(v);
      if (!id) continue;
      if (last && *last != *id) {
        table.mark_invalid(pn);
        table.mark_invalid(lid);
      }
      last = id;
    }
  }

  // What the caller expects each user's identity to be.
  for (const auto& e : input.expected) {
    const Jid u = e.user.to_non_ad();
    if (e.changed) {
      table.mark_invalid(u);
      continue;
    }
    std::optional<IdentityKey> identity = table.primary_identity(u);
    if (auto v = alias_of(u)) {
      if (alias_of(*v) != u) table.mark_invalid(u);
      auto other = table.primary_identity(*v);
      if (other && identity && *other != *identity) table.mark_invalid(u);
      if (!identity) identity = other;
    }
    if (!identity || identity != e.identity) table.mark_invalid(u);
  }
  for (const auto& e : input.expected)
    if (!e.changed) {
      Entry& entry = table.entries()[table.slot(e.user)];
      if (!entry.expected_identity) entry.expected_identity = e.identity;
    }

  // The stored lists as the answer names its users: a pair not learned yet still finds the list kept
  // under the other form.
  std::vector<Jid> users;
  users.reserve(response.users.size());
  for (const auto& u : response.users) users.push_back(u.user);
  const auto stored_lists = [&](const JidMap& aliases) -> Task<DeviceRecordsBatch> {
    RegistryAliasMap texts;
    for (const auto& [key, value] : aliases) texts.emplace(key, std::string(value.user.view()));
    co_return co_await registry.load_device_records_batch_leased(users, texts, lease);
  };
  auto stored_batch = co_await stored_lists(response_alias);
  if (stored_batch.error) co_return std::unexpected(std::move(*stored_batch.error));
  const auto& stored = stored_batch.records;

  std::vector<std::optional<VerifiedKeyIndexList>> verified(response.users.size());
  std::vector<std::vector<DeviceInfo>> filtered(response.users.size());
  for (std::size_t i = 0; i < response.users.size(); ++i) {
    const UserDeviceList& user = response.users[i];
    const Jid u = user.user.to_non_ad();
    const DeviceListRecord* s = stored[i] ? &*stored[i] : nullptr;
    const bool hosted =
        std::any_of(user.devices.begin(), user.devices.end(), [](const auto& d) { return d.is_hosted; });

    if (!user.signed_key_index) {
      filtered[i] = collect_valid_devices(user, nullptr, s);
      if (s != nullptr) table.entries()[table.slot(u)].changed |= device_list_changed(s, filtered[i], nullptr, mode);
      if (std::any_of(user.devices.begin(), user.devices.end(), [](const auto& d) { return d.device_id != 0; })) {
        if (!lenient) co_return std::unexpected(make_error("companion device list omits ADV signature"));
        table.mark_invalid(u);
      }
      if (user.devices.empty()) {
        if (mode == DeviceSyncMode::StaleOnEvictionChange)
          co_return std::unexpected(make_error("device-list refresh left no valid devices for {}", shown(user.user)));
        if (lenient)
          table.mark_invalid(u);
        else
          table.entries()[table.slot(u)].empty = true;
      }
      continue;
    }

    const auto alias = alias_of(u);
    if (alias && alias_of(*alias) != u) {
      table.mark_invalid(u);
      continue;
    }
    const auto verification_failed = [&]() -> std::optional<DynError> {
      if (lenient) {
        table.mark_invalid(u);
        return std::nullopt;
      }
      return DynError(
          client::AdvSignatureError{user.user, hosted, input.write_watermark, response, registry.topology().version()});
    };

    std::optional<IdentityKey> key;
    std::expected<KeyIndexList, zadazi::pairing::KeyIndexListError> list =
        std::unexpected(zadazi::pairing::KeyIndexListError::BadSignature);
    bool carry_stored = true;
    const auto primary = table.primary_identity(u);
    const auto alias_primary = alias ? table.primary_identity(*alias) : std::nullopt;
    if (hosted) {
      const auto current = [&](const Jid& j) { return input.hosted_identity_current(j); };
      if (!input.hosted_identity_current || !current(u) || (alias && !current(*alias))) {
        if (lenient) {
          table.mark_invalid(u);
          continue;
        }
        co_return std::unexpected(make_error("primary identity retired before ADV publication"));
      }
      auto parts = zadazi::pairing::decode_signed_key_index_list(*user.signed_key_index);
      if (parts && parts->account_signature_key && parts->account_signature_key->size() == 32) {
        key.emplace();
        std::copy(parts->account_signature_key->begin(), parts->account_signature_key->end(), key->begin());
        list = zadazi::pairing::verify_key_index_list(*user.signed_key_index, *key);
      }
      carry_stored = (!primary || *primary == key) && (!alias_primary || *alias_primary == key);
    } else {
      if (primary && alias_primary && *primary != *alias_primary) {
        table.mark_invalid(u);
        continue;
      }
      const bool recovering = input.recovery && zadazi::binary::JidEqual{}(input.recovery->account, user.user);
      const Entry* as_received = table.get(user.user);
      if (recovering)
        key = input.recovery->primary_identity;
      else if (as_received != nullptr && as_received->expected_identity)
        key = as_received->expected_identity;
      else if (primary)
        key = primary;
      else
        key = alias_primary;
      if (key) list = zadazi::pairing::verify_key_index_list(*user.signed_key_index, *key);
      // The list the proven key verifies is not filled from one the old identity vouched for.
      if (recovering) carry_stored = (!primary || *primary == key) && (!alias_primary || *alias_primary == key);
    }
    if (!key || !list) {
      if (auto failure = verification_failed()) co_return std::unexpected(std::move(*failure));
      continue;
    }
    if (s != nullptr && s->raw_id && *s->raw_id != list->raw_id) carry_stored = false;
    filtered[i] = collect_valid_devices(user, &*list, carry_stored ? s : nullptr);
    table.entries()[table.slot(u)].changed |= device_list_changed(s, filtered[i], &*list, mode);
    if (filtered[i].empty()) {
      if (mode == DeviceSyncMode::StaleOnEvictionChange)
        co_return std::unexpected(make_error("device-list refresh left no valid devices for {}", shown(user.user)));
      if (lenient) {
        table.mark_invalid(u);
        continue;
      }
      table.entries()[table.slot(u)].empty = true;
      verified[i] = VerifiedKeyIndexList{*list, *key};
      continue;
    }
    verified[i] = VerifiedKeyIndexList{*list, *key};
    std::vector<Jid> sides{u};
    if (alias) sides.push_back(*alias);
    for (const Jid& side : sides) {
      Entry& e = table.entries()[table.slot(side)];
      if (e.list_key && *e.list_key != *key) {
        table.mark_invalid(u);
        table.mark_invalid(side);
      }
      if (!e.list_key) e.list_key = key;
    }
  }

  // A conflict on one side of an account spreads to the other.
  for (std::size_t before = SIZE_MAX; before != table.invalid_count();) {
    before = table.invalid_count();
    for (const auto& [a, b] : consistent)
      if (table.is_invalid(a) || table.is_invalid(b)) {
        table.mark_invalid(a);
        table.mark_invalid(b);
      }
  }
  if (table.invalid_count() != 0 && !lenient)
    co_return std::unexpected(make_error("conflicting account identities in ADV response"));

  std::size_t kept_pairs = 0;
  for (const auto& p : response.lid_pairs)
    if (table.keeps_pair(p)) ++kept_pairs;
  if (!input.scope_held) {
    const auto maintenance_required = [] { return DynError(client::DeviceListMaintenanceRequired{}); };
    if (input.recovery) co_return std::unexpected(maintenance_required());
    for (const auto& u : response.users)
      if (!table.is_invalid(u.user.to_non_ad()) &&
          std::any_of(u.devices.begin(), u.devices.end(), [](const auto& d) { return d.is_hosted; }))
        co_return std::unexpected(maintenance_required());
    // The pairs left out are not learned, so the lists they led to are not the ones the publication reads.
    if (kept_pairs < response.lid_pairs.size()) {
      const auto gone = [&](const Jid& j) {
        const Entry* e = table.get(j);
        return e != nullptr && (e->invalid || e->empty);
      };
      std::erase_if(response_alias, [&](const auto& kv) { return gone(kv.first) || gone(kv.second); });
      for (auto& e : table.entries()) e.changed = false;
      auto again = co_await stored_lists(response_alias);
      if (again.error) co_return std::unexpected(std::move(*again.error));
      for (std::size_t i = 0; i < response.users.size(); ++i) {
        const Jid u = response.users[i].user.to_non_ad();
        if (table.is_invalid(u)) continue;
        const KeyIndexList* list = verified[i] ? &verified[i]->list : nullptr;
        const DeviceListRecord* s2 = again.records[i] ? &*again.records[i] : nullptr;
        const DeviceListRecord* carried = s2;
        if (list != nullptr && s2 != nullptr && s2->raw_id && *s2->raw_id != list->raw_id) carried = nullptr;
        const auto devices = collect_valid_devices(response.users[i], list, carried);
        table.entries()[table.slot(u)].changed |= device_list_changed(s2, devices, list, mode);
      }
    }
    for (const auto& e : table.entries())
      if (!e.invalid && e.changed) co_return std::unexpected(maintenance_required());
  }

  VerifiedDeviceLists out;
  for (std::size_t i = 0; i < response.users.size(); ++i) {
    const Jid u = response.users[i].user.to_non_ad();
    if (table.is_invalid(u)) continue;
    out.response.users.push_back(response.users[i]);
    out.verified.push_back(std::move(verified[i]));
    out.devices.push_back(std::move(filtered[i]));
    out.changed.push_back(table.get(u)->changed);
  }
  for (const auto& p : response.lid_pairs)
    if (table.keeps_pair(p)) out.response.lid_pairs.push_back(p);
  co_return out;
}

Task<std::expected<std::optional<IdentityKey>, DynError>> primary_identity_with_alias(
    DeviceRegistry& registry, const PrimaryIdentitySource& primary_identity, Jid user) {
  auto own = co_await primary_identity(user);
  if (!own) co_return std::unexpected(std::move(own.error()));
  const RegistryKeys keys = co_await registry.keys_for_jid(user);
  std::optional<Jid> alias;
  if (keys.kind == RegistryKeys::Kind::FromPn) alias = Jid(keys.primary, JidServer::Lid);
  if (keys.kind == RegistryKeys::Kind::FromLid) alias = Jid(*keys.secondary, JidServer::Pn);
  if (!alias) co_return std::move(*own);
  const RegistryKeys back = co_await registry.keys_for_jid(*alias);
  std::optional<Jid> alternate;
  if (back.kind == RegistryKeys::Kind::FromPn) alternate = Jid(back.primary, JidServer::Lid);
  if (back.kind == RegistryKeys::Kind::FromLid) alternate = Jid(*back.secondary, JidServer::Pn);
  if (!alternate || alternate->user.view() != user.user.view() || alternate->server != user.server ||
      user.integrator != 0)
    co_return std::unexpected(DynError(client::AdvConflict::Alias));
  auto other = co_await primary_identity(*alias);
  if (!other) co_return std::unexpected(std::move(other.error()));
  if (*own && *other && **own != **other) co_return std::unexpected(DynError(client::AdvConflict::Primary));
  co_return *own ? std::move(*own) : std::move(*other);
}

}  // namespace orvalis::devices
