// The sender-key side of the Signal cache: its steps under the section lock, the loads and writes for
// tasks, the per-name locks and the flush's sender-key phase.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

// Optimistic attempts before a load reads the store under the lock, so that a load always ends.
constexpr int kOptimisticAttempts = 2;

using SenderKeyRead = CacheResult<std::optional<SenderKeyRecord>>;

runtime::Task<SenderKeyRead> read_sender_key(SignalRowStore& store, std::string_view name, SenderKeyRowCodec codec,
                                             InstanceId epoch) {
  auto row = co_await store.get_sender_key(name);
  if (!row) co_return std::unexpected(store_error(std::move(row.error())));
  if (!*row) co_return std::optional<SenderKeyRecord>();
  auto decoded = codec.decode(**row, epoch);
  if (!decoded) co_return std::unexpected(CacheError{CacheError::Kind::UndecodableRecord, std::move(decoded.error())});
  co_return std::optional<SenderKeyRecord>(std::move(*decoded));
}

bool holds_record(const std::optional<SharedSenderKey>& value) { return value.has_value() && *value != nullptr; }

// Removes every entry `keep` does not hold back; a removal makes every earlier load snapshot stale.
template <typename Map, typename Keep>
void drop_entries(Map& map, EvictionLog& evictions, Keep keep) {
  bool dropped = false;
  map.evict_while(
      [&](std::string_view name, const auto& value) {
        const bool drop = !keep(name, value);
        dropped = dropped || drop;
        return drop;
      },
      [] { return false; });
  if (dropped) evictions.note_clear();
  map.rebuild_user_index();
}

}  // namespace

runtime::Task<RowResult<std::optional<std::vector<std::uint8_t>>>> SignalRowStore::get_sender_key(
    std::string_view /*name*/) {
  co_return std::unexpected(RowStoreError{"this store does not keep sender keys"});
}

runtime::Task<RowResult<void>> SignalRowStore::put_sender_keys_batch(std::span<const NamedRow> /*rows*/) {
  co_return std::unexpected(RowStoreError{"this store does not keep sender keys"});
}

runtime::Task<RowResult<void>> SignalRowStore::delete_sender_keys_batch(std::span<const SharedText> /*names*/) {
  co_return std::unexpected(RowStoreError{"this store does not keep sender keys"});
}

SignalCache::Guard<SenderKeySection> SignalCache::lock_sender_keys() {
  sender_key_lock_.lock();
  return Guard<SenderKeySection>(&sender_key_lock_, &sender_keys_);
}

runtime::Task<SignalCache::Guard<SenderKeySection>> SignalCache::lock_sender_keys_async() {
  if (!sender_key_lock_.try_lock()) co_await sender_key_lock_.lock_async();
  co_return Guard<SenderKeySection>(&sender_key_lock_, &sender_keys_);
}

SharedText SignalCache::intern_key(SenderKeySection& data, std::string_view name) const {
  if (const auto* slot = data.keys.find(name)) return slot->key;
  return share_text(name);
}

void SignalCache::put_sender_key_record(SenderKeySection& data, std::string_view name, SenderKeyRecord record,
                                        bool fresh) {
  SharedText key = intern_key(data, name);
  if (fresh) {
    data.fresh.insert(key);
    fresh_sender_keys_->store(true);
  }
  data.dirty.insert(key);
  data.keys.insert(std::move(key),
                   std::optional<SharedSenderKey>(std::make_shared<const SenderKeyRecord>(std::move(record))));
}

void SignalCache::note_sender_key(SenderKeySection& data, std::string_view name) const {
  SharedText key = intern_key(data, name);
  data.dirty.insert(key);
  data.keys.insert(std::move(key), std::optional<SharedSenderKey>());
}

// Clean entries go, known absences before records, until the section is back at its capacity; dirty names
// stay until they are written.
void SignalCache::trim_sender_keys(SenderKeySection& data, std::uint64_t capacity) const {
  const std::size_t before = data.keys.size();
  trim_to_capacity(
      data.keys, data.evictions, capacity, data.dirty.size(),
      [&](std::string_view key, const auto&) { return data.dirty.contains(key); },
      [](const std::optional<SharedSenderKey>& value) { return !holds_record(value); });
  if (data.keys.size() != before) data.keys.rebuild_user_index();
}

void SignalCache::clear_sender_keys(SenderKeySection& data, const InstanceId& instance) {
  if (data.keys.size() != 0) data.evictions.note_clear();
  data.keys.clear();
  data.dirty.clear();
  data.fresh.clear();
  fresh_sender_keys_->store(false);
  data.epoch = instance;
}

runtime::Task<CacheResult<std::optional<SharedSenderKey>>> SignalCache::load_sender_key(SignalRowStore& store,
                                                                                        std::string_view name) {
  auto cache_read = [this, name](SenderKeySection& d, std::optional<SenderKeyRecord> record) {
    std::optional<SharedSenderKey> value;
    if (record) value = std::make_shared<const SenderKeyRecord>(std::move(*record));
    d.keys.insert(intern_key(d, name), value);
    trim_sender_keys(d, capacity_);
    return value;
  };
  for (int attempt = 0;; ++attempt) {
    std::optional<Guard<SenderKeySection>> data;
    data.emplace(co_await lock_sender_keys_async());
    if (const auto* slot = (*data)->keys.find(name)) co_return slot->value;
    if (attempt >= kOptimisticAttempts) {
      auto read = co_await read_sender_key(store, name, sender_key_codec_, (*data)->epoch);
      if (!read) co_return std::unexpected(std::move(read.error()));
      co_return cache_read(**data, std::move(*read));
    }
    const std::uint64_t seq = (*data)->evictions.seq();
    const InstanceId epoch = (*data)->epoch;
    data.reset();
    auto read = co_await read_sender_key(store, name, sender_key_codec_, epoch);
    data.emplace(co_await lock_sender_keys_async());
    // A name cached meanwhile wins over this read, failed or not; a stale read, failed or not, is retried.
    if (const auto* slot = (*data)->keys.find(name)) co_return slot->value;
    if ((*data)->epoch != epoch || (*data)->evictions.changed_since(name, seq)) continue;
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return cache_read(**data, std::move(*read));
  }
}

runtime::Task<void> SignalCache::store_sender_key(std::string_view name, SenderKeyRecord record, bool fresh) {
  auto data = co_await lock_sender_keys_async();
  put_sender_key_record(*data, name, std::move(record), fresh);
  trim_sender_keys(*data, capacity_);
}

runtime::Task<void> SignalCache::delete_sender_key(std::string_view name) {
  const std::shared_ptr<runtime::AsyncMutex> named = sender_key_lock(name);
  auto held = co_await named->lock();
  {
    auto data = co_await lock_sender_keys_async();
    note_sender_key(*data, name);
  }
  held.unlock();
}

runtime::Task<CacheResult<void>> SignalCache::delete_sender_key_now(SignalRowStore& store, std::string_view name) {
  co_await flush_lock_.lock_async();
  std::lock_guard<CacheLock> gate(flush_lock_, std::adopt_lock);
  std::vector<SharedText> names;
  {
    auto data = co_await lock_sender_keys_async();
    note_sender_key(*data, name);
    names.push_back(data->keys.find(name)->key);
  }
  auto removed = co_await store.delete_sender_keys_batch(names);
  if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
  auto data = co_await lock_sender_keys_async();
  if (const auto* slot = data->keys.find(name); slot != nullptr) {
    if (holds_record(slot->value)) {
      data->dirty.insert(slot->key);
    } else {
      data->dirty.erase(name);
      if (data->fresh.erase(name)) fresh_sender_keys_->store(!data->fresh.empty());
    }
  }
  trim_sender_keys(*data, capacity_);
  co_return CacheResult<void>();
}

std::shared_ptr<runtime::AsyncMutex> SignalCache::sender_key_lock(std::string_view name) {
  std::lock_guard<std::mutex> lock(sender_key_locks_mutex_);
  const std::string key(name);
  if (auto it = sender_key_locks_.find(key); it != sender_key_locks_.end()) return it->second;
  if (sender_key_locks_.size() >= capacity_) {
    // A guard outlives its shared_ptr, so a held lock counts as held: dropping it would hand the next
    // caller a second mutex for the same name.
    std::erase_if(sender_key_locks_,
                  [](const auto& entry) { return entry.second.use_count() == 1 && !entry.second->is_locked(); });
  }
  return sender_key_locks_.emplace(key, std::make_shared<runtime::AsyncMutex>()).first->second;
}

std::size_t SignalCache::sender_key_lock_count() {
  std::lock_guard<std::mutex> lock(sender_key_locks_mutex_);
  return sender_key_locks_.size();
}

runtime::Task<void> SignalCache::drop_clean_entries() {
  {
    auto data = co_await lock_sessions_async();
    drop_entries(data->sessions, data->evictions, [&](std::string_view name, const SessionEntry& entry) {
      return std::holds_alternative<SessionCheckedOut>(entry) || data->dirty.contains(name) ||
             data->deleted.contains(name);
    });
  }
  {
    auto data = co_await lock_identities_async();
    drop_entries(data->identities, data->evictions, [&](std::string_view name, const auto&) {
      return data->dirty.contains(name) || data->deleted.contains(name);
    });
  }
  auto data = co_await lock_sender_keys_async();
  drop_entries(data->keys, data->evictions,
               [&](std::string_view name, const auto&) { return data->dirty.contains(name); });
}

// Deletions go before writes, so a name deleted and stored again meanwhile ends with its newer record.
runtime::Task<CacheResult<void>> SignalCache::flush_sender_keys(SignalRowStore& store) {
  std::vector<NamedRow> writes;
  std::vector<std::pair<SharedText, std::weak_ptr<const SenderKeyRecord>>> confirm;
  std::vector<SharedText> deletes;
  {
    auto data = co_await lock_sender_keys_async();
    writes.reserve(data->dirty.size());
    confirm.reserve(data->dirty.size());
    data->dirty.for_each([&](const SharedText& name) {
      const auto* slot = data->keys.find(*name);
      if (slot == nullptr) return;
      if (!holds_record(slot->value)) {
        deletes.push_back(slot->key);
        return;
      }
      NamedRow row{slot->key, {}};
      sender_key_codec_.encode(**slot->value, data->epoch, row.bytes);
      writes.push_back(std::move(row));
      confirm.emplace_back(slot->key, *slot->value);
    });
  }
  auto written = [&](SenderKeySection& data, const SharedText& name) {
    data.dirty.erase(*name);
    if (data.fresh.erase(*name)) fresh_sender_keys_->store(!data.fresh.empty());
  };
  if (!deletes.empty()) {
    auto removed = co_await store.delete_sender_keys_batch(deletes);
    if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
    auto data = co_await lock_sender_keys_async();
    for (const auto& name : deletes) {
      const auto* slot = data->keys.find(*name);
      if (slot != nullptr && !slot->value.has_value()) written(*data, name);
    }
    trim_sender_keys(*data, capacity_);
  }
  if (!writes.empty()) {
    auto put = co_await store.put_sender_keys_batch(writes);
    if (!put) co_return std::unexpected(store_error(std::move(put.error())));
    auto data = co_await lock_sender_keys_async();
    for (const auto& [name, record] : confirm) {
      const auto* slot = data->keys.find(*name);
      const SharedSenderKey expected = record.lock();
      if (slot == nullptr || !holds_record(slot->value) || expected == nullptr || *slot->value != expected) continue;
      written(*data, name);
    }
    trim_sender_keys(*data, capacity_);
  }
  co_return CacheResult<void>();
}

}  // namespace zadazi::store
