// The identity side of the Signal cache: the non-waiting read and save, and the journalling of identity
// changes by user.
#include <algorithm>
#include <mutex>

#include "zadazi/binary/jid.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

bool same_bytes(const SharedKey& stored, std::span<const std::uint8_t> key) {
  return stored != nullptr && std::equal(stored->begin(), stored->end(), key.begin(), key.end());
}

}  // namespace

// Status addresses and addresses with a Signal device id are devices in their own right; otherwise the name
// must be an agent-free address of a companion device (device number not 0).
bool parse_address_jid(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  if (address.device_id() != 0 || strip_status_suffix(name)) return true;
  if (name.empty() || name.find('@') == std::string_view::npos) return false;
  const auto jid = binary::parse_jid(name);
  return jid && binary::is_agent_free(jid->server) && jid->device != 0;
}

IdentityLookup SignalCache::try_get_identity(const ProtocolAddress& address) {
  std::unique_lock<CacheLock> lock(identity_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return {};
  const auto* slot = identity_.identities.find(address.full_text());
  if (slot == nullptr) return {};
  return {true, slot->value};
}

std::optional<IdentitySaveResult> SignalCache::try_save_identity(const ProtocolAddress& address,
                                                                 const IdentityKey& key) {
  std::unique_lock<CacheLock> lock(identity_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return std::nullopt;
  // Unknown addresses are loaded first by the asynchronous save.
  if (identity_.identities.find(address.full_text()) == nullptr) return std::nullopt;
  return save_identity_locked(identity_, address, key);
}

IdentitySaveResult SignalCache::save_identity_locked(IdentitySection& data, const ProtocolAddress& address,
                                                     const IdentityKey& key) {
  IdentitySaveOutcome outcome;
  outcome.key = key;
  if (const auto* slot = data.identities.find(address.full_text()); slot != nullptr && slot->value.has_value()) {
    const SharedKey& stored = *slot->value;
    if (stored == nullptr || stored->size() != 32) {
      return std::unexpected(SignalProtocolError::curve(crypto::CurveError::InvalidKey).with_context("stored record"));
    }
    if (!same_bytes(stored, key)) {
      outcome.kind = IdentitySaveOutcome::Kind::Replaced;
      outcome.previous.emplace();
      std::copy(stored->begin(), stored->end(), outcome.previous->begin());
    }
  }
  std::optional<QueueTicket> ticket = stage_identity(data, address, key);
  put_identity_if_changed(data, address.full_text(), key);
  trim_identities(data, capacity_);
  ticket.reset();  // ends the journal write after the key is stored
  return outcome;
}

std::optional<QueueTicket> SignalCache::stage_identity(IdentitySection& data, const ProtocolAddress& address,
                                                       std::span<const std::uint8_t> key) {
  if (const auto* slot = data.identities.find(address.full_text()); slot != nullptr) {
    if (!slot->value.has_value() || same_bytes(*slot->value, key)) return std::nullopt;
  }
  return journal_identity_user(address);
}

// The open marker (which holds back readers' stable position) is only for addresses that are not devices;
// the change itself always carries the watched bit, so that checks of real device addresses see it too.
QueueTicket SignalCache::journal_identity_user(const ProtocolAddress& address, KeyMark mark) {
  const std::string_view user = address_user(address.name());
  return user_change_journal_->record_with_ticket(user, !parse_address_jid(address), mark);
}

void SignalCache::put_identity_if_changed(IdentitySection& data, std::string_view address,
                                          std::span<const std::uint8_t> key) const {
  if (const auto* slot = data.identities.find(address); slot != nullptr && slot->value.has_value()) {
    if (same_bytes(*slot->value, key)) return;
  }
  put_identity(data, address, key);
}

SharedText SignalCache::intern_identity_name(IdentitySection& data, std::string_view name) const {
  if (const auto* slot = data.identities.find(name)) return slot->key;
  return share_text(name);
}

void SignalCache::put_identity(IdentitySection& data, std::string_view name, std::span<const std::uint8_t> key) const {
  const SharedText interned = intern_identity_name(data, name);
  data.identities.insert(
      interned, std::optional<SharedKey>(std::make_shared<const std::vector<std::uint8_t>>(key.begin(), key.end())));
  data.dirty.insert(interned);
  data.deleted.erase(name);
}

void SignalCache::mark_identity_absent(IdentitySection& data, std::string_view name) const {
  const SharedText interned = intern_identity_name(data, name);
  data.identities.insert(interned, std::optional<SharedKey>());
  data.dirty.erase(name);
  data.deleted.insert(interned);
}

void SignalCache::trim_identities(IdentitySection& data, std::uint64_t capacity) const {
  const std::uint64_t owed = data.dirty.size() + data.deleted.size();
  const std::size_t before = data.identities.size();
  trim_to_capacity(
      data.identities, data.evictions, capacity, owed < data.dirty.size() ? ~std::uint64_t{0} : owed,
      [&](std::string_view key, const auto&) { return data.dirty.contains(key) || data.deleted.contains(key); },
      [](const std::optional<SharedKey>& value) { return !value.has_value(); });
  if (data.identities.size() != before) data.identities.rebuild_user_index();
}

}  // namespace zadazi::store
