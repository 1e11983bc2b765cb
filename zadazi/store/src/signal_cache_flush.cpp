// Writing the Signal cache to the store, and the reset for tasks. Section locks are never held across a
// store call, so entries may change while a write is in flight: a name is confirmed only when its entry
// still holds the very object that was written.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "zadazi/base/redaction.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

// The record an entry would write: its own, or the snapshot kept while it is checked out.
const SharedRecord* writable_record(const SessionEntry& entry) {
  if (const auto* present = std::get_if<SessionPresent>(&entry)) return present->record ? &present->record : nullptr;
  if (const auto* out = std::get_if<SessionCheckedOut>(&entry)) return out->retained ? &out->retained : nullptr;
  return nullptr;
}

}  // namespace

runtime::Task<RowResult<void>> SignalRowStore::remove_prekeys_batch(std::span<const std::uint32_t> /*ids*/) {
  co_return std::unexpected(RowStoreError{"this store does not remove pre-keys"});
}

struct SignalCache::PendingPreKey {
  enum class Mark : std::uint8_t { Undecided, Durable, NotDurable };
  SharedText name;
  std::uint32_t id = 0;
  Mark mark = Mark::Undecided;
};

PreKeyVerdict SignalCache::prekey_removal_verdict(SessionSection& data, std::uint32_t id,
                                                  const SharedText& name) const {
  auto pending = data.pending_prekeys.find(id);
  // Compared by object: an entry replaced since the list was built names a later use of the id.
  if (pending == data.pending_prekeys.end() || pending->second != name) return PreKeyVerdict::NotYet;
  if (data.dirty.contains(*name) || data.deleted.contains(*name)) return PreKeyVerdict::NotYet;
  const auto* slot = data.sessions.find(*name);
  if (slot == nullptr) return PreKeyVerdict::ProbeStore;
  if (std::holds_alternative<SessionPresent>(slot->value)) return PreKeyVerdict::Durable;
  if (std::holds_alternative<SessionAbsent>(slot->value)) return PreKeyVerdict::ProbeStore;
  return PreKeyVerdict::NotYet;
}

runtime::Task<CacheResult<void>> SignalCache::flush_prekeys(SignalRowStore& store,
                                                            std::vector<PendingPreKey>& prekeys) {
  using Mark = PendingPreKey::Mark;
  InstanceId epoch{};
  {
    auto data = co_await lock_sessions_async();
    for (auto& p : prekeys) {
      const PreKeyVerdict v = prekey_removal_verdict(*data, p.id, p.name);
      p.mark = v == PreKeyVerdict::Durable  ? Mark::Durable
               : v == PreKeyVerdict::NotYet ? Mark::NotDurable
                                            : Mark::Undecided;
    }
    epoch = data->epoch;
  }
  for (auto& p : prekeys) {
    if (p.mark != Mark::Undecided) continue;
    auto row = co_await store.get_session(*p.name);
    if (!row) co_return std::unexpected(store_error(std::move(row.error())));
    p.mark = *row && decode_session_row(*p.name, **row, epoch) ? Mark::Durable : Mark::NotDurable;
  }
  // Held across the removal, so that no session changes between the last verdict and the store call.
  auto data = co_await lock_sessions_async();
  std::vector<std::uint32_t> removal;
  for (const auto& p : prekeys) {
    const PreKeyVerdict v = prekey_removal_verdict(*data, p.id, p.name);
    if (v == PreKeyVerdict::Durable || (v == PreKeyVerdict::ProbeStore && p.mark == Mark::Durable)) {
      removal.push_back(p.id);
    }
  }
  if (removal.empty()) co_return CacheResult<void>();
  auto removed = co_await store.remove_prekeys_batch(removal);
  if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
  for (const std::uint32_t id : removal) data->pending_prekeys.erase(id);
  co_return CacheResult<void>();
}

runtime::Task<CacheResult<void>> SignalCache::flush(SignalRowStore& store) {
  co_await flush_lock_.lock_async();
  std::lock_guard<CacheLock> gate(flush_lock_, std::adopt_lock);
  auto sessions = co_await flush_sessions(store);
  if (!sessions) co_return sessions;
  auto identities = co_await flush_identities(store);
  if (!identities) co_return identities;
  co_return co_await flush_sender_keys(store);
}

runtime::Task<bool> SignalCache::has_fresh_changes() {
  auto fresh = [this] { return fresh_sessions_->load() || fresh_sender_keys_->load(); };
  if (fresh()) co_return true;
  if (!commits_pending_.load()) co_return false;
  { auto applied = co_await lock_sessions_async(); }
  co_return fresh();
}

// The ticket outlives the flush lock: it is dropped last.
runtime::Task<void> SignalCache::reset() {
  const ResetStart start = start_reset();
  co_await flush_lock_.lock_async();
  std::lock_guard<CacheLock> gate(flush_lock_, std::adopt_lock);
  {
    co_await session_lock_.lock_async();
    std::lock_guard<CacheLock> lock(session_lock_, std::adopt_lock);
    reset_sessions(sessions_, start.epoch);
  }
  {
    co_await identity_lock_.lock_async();
    std::lock_guard<CacheLock> lock(identity_lock_, std::adopt_lock);
    clear_identities(identity_);
  }
  co_await sender_key_lock_.lock_async();
  std::lock_guard<CacheLock> lock(sender_key_lock_, std::adopt_lock);
  clear_sender_keys(sender_keys_, start.epoch);
}

runtime::Task<CacheResult<void>> SignalCache::persist_session(SignalRowStore& store, const ProtocolAddress& address) {
  co_await flush_lock_.lock_async();
  std::lock_guard<CacheLock> gate(flush_lock_, std::adopt_lock);
  std::vector<NamedRow> rows(1);
  std::weak_ptr<SessionRecord> written;
  {
    auto data = co_await lock_sessions_async();
    const auto* slot = data->sessions.find(address.full_text());
    const SharedRecord* record = slot == nullptr ? nullptr : writable_record(slot->value);
    if (slot != nullptr && !data->dirty.contains(*slot->key)) co_return CacheResult<void>();
    if (record == nullptr) {
      co_return std::unexpected(CacheError{CacheError::Kind::Store, "no session record to persist"});
    }
    rows[0].name = slot->key;
    codec_.encode(**record, data->epoch, rows[0].bytes);
    written = *record;
  }
  auto put = co_await store.put_sessions_batch(rows);
  if (!put) co_return std::unexpected(store_error(std::move(put.error())));
  auto data = co_await lock_sessions_async();
  auto* slot = data->sessions.find(*rows[0].name);
  const SharedRecord* record = slot == nullptr ? nullptr : writable_record(slot->value);
  const SharedRecord expected = written.lock();
  if (record != nullptr && expected != nullptr && *record == expected) {
    data->dirty.erase(*rows[0].name);
    if (data->fresh.erase(*rows[0].name)) fresh_sessions_->store(!data->fresh.empty());
    if (auto* out = std::get_if<SessionCheckedOut>(&slot->value)) out->retained.reset();
  }
  co_return CacheResult<void>();
}

runtime::Task<CacheResult<void>> SignalCache::flush_sessions(SignalRowStore& store) {
  std::vector<NamedRow> writes;
  std::vector<std::pair<SharedText, std::weak_ptr<SessionRecord>>> confirm;
  std::vector<SharedText> deletes;
  std::vector<PendingPreKey> prekeys;
  {
    auto data = co_await lock_sessions_async();
    if (store.removes_prekeys()) {
      for (const auto& [id, name] : data->pending_prekeys)
        prekeys.push_back({name, id, PendingPreKey::Mark::Undecided});
    }
    data->dirty.for_each([&](const SharedText& name) {
      const auto* slot = data->sessions.find(*name);
      const SharedRecord* record = slot == nullptr ? nullptr : writable_record(slot->value);
      if (record == nullptr) return;  // stays dirty until a record is back
      NamedRow row{slot->key, {}};
      codec_.encode(**record, data->epoch, row.bytes);
      writes.push_back(std::move(row));
      confirm.emplace_back(slot->key, *record);
    });
    data->deleted.for_each([&](const SharedText& name) { deletes.push_back(name); });
  }
  if (!writes.empty()) {
    auto put = co_await store.put_sessions_batch(writes);
    if (!put) co_return std::unexpected(store_error(std::move(put.error())));
    auto data = co_await lock_sessions_async();
    for (const auto& [name, written] : confirm) {
      auto* slot = data->sessions.find(*name);
      const SharedRecord* record = slot == nullptr ? nullptr : writable_record(slot->value);
      const SharedRecord expected = written.lock();
      if (record == nullptr || expected == nullptr || *record != expected) continue;
      data->dirty.erase(*name);
      if (data->fresh.erase(*name)) fresh_sessions_->store(!data->fresh.empty());
      if (auto* out = std::get_if<SessionCheckedOut>(&slot->value)) out->retained.reset();
    }
    trim_sessions(*data, capacity_);
  }
  if (!deletes.empty()) {
    auto removed = co_await store.delete_sessions_batch(deletes);
    if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
    auto data = co_await lock_sessions_async();
    for (const auto& name : deletes) {
      const auto* slot = data->sessions.find(*name);
      if (slot != nullptr && std::holds_alternative<SessionAbsent>(slot->value)) data->deleted.erase(*name);
    }
    trim_sessions(*data, capacity_);
  }
  if (!prekeys.empty()) co_return co_await flush_prekeys(store, prekeys);
  co_return CacheResult<void>();
}

std::string corrupted_identity_key_text(std::string_view name, std::size_t length) {
  std::string out = "Corrupted identity key for ";
  base::append_redaction_tag(out, "addr#", name);
  out += ": expected 32 bytes, got ";
  out += std::to_string(length);
  return out;
}

runtime::Task<CacheResult<void>> SignalCache::flush_identities(SignalRowStore& store) {
  std::vector<NamedIdentity> writes;
  std::vector<std::pair<SharedText, std::weak_ptr<const std::vector<std::uint8_t>>>> confirm;
  std::vector<SharedText> deletes;
  {
    auto data = co_await lock_identities_async();
    std::vector<SharedText> corrupt;
    data->dirty.for_each([&](const SharedText& name) {
      const auto* slot = data->identities.find(*name);
      if (slot == nullptr || !slot->value.has_value() || *slot->value == nullptr) return;
      const SharedKey& key = *slot->value;
      if (key->size() != 32) {
        corrupt.push_back(name);
        return;
      }
      NamedIdentity row{slot->key, {}};
      std::copy(key->begin(), key->end(), row.key.begin());
      writes.push_back(std::move(row));
      confirm.emplace_back(slot->key, key);
    });
    // A key that can never be written would hold back every later flush: drop it, so that the next read
    // loads what the store holds, and let the other changes go on.
    for (const auto& name : corrupt) {
      const auto* slot = data->identities.find(*name);
      platform::log::error(kSignalCacheLogTarget, "{}; dropping it",
                           corrupted_identity_key_text(*name, (*slot->value)->size()));
      data->dirty.erase(*name);
      data->identities.erase(*name);
      data->evictions.note_eviction(*name);
    }
    data->deleted.for_each([&](const SharedText& name) { deletes.push_back(name); });
  }
  if (!writes.empty()) {
    auto put = co_await store.put_identities_batch(writes);
    if (!put) co_return std::unexpected(store_error(std::move(put.error())));
    auto data = co_await lock_identities_async();
    for (const auto& [name, written] : confirm) {
      const auto* slot = data->identities.find(*name);
      const SharedKey expected = written.lock();
      if (slot == nullptr || !slot->value.has_value() || expected == nullptr || *slot->value != expected) continue;
      data->dirty.erase(*name);
    }
    trim_identities(*data, capacity_);
  }
  if (!deletes.empty()) {
    auto removed = co_await store.delete_identities_batch(deletes);
    if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
    auto data = co_await lock_identities_async();
    for (const auto& name : deletes) {
      const auto* slot = data->identities.find(*name);
      if (slot != nullptr && !slot->value.has_value()) data->deleted.erase(*name);
    }
    trim_identities(*data, capacity_);
  }
  co_return CacheResult<void>();
}

}  // namespace zadazi::store
