// The protocol client's generic in-memory cache: a hash map behind an asynchronous read-write lock, bounded
// by second-chance (clock) eviction over an insertion-ordered index, expired by time-to-live and
// time-to-idle on the runtime's clock, with per-key initialisation locks so that concurrent misses of one
// key run one initialiser. It performs no I/O; owners decide what to load and what to persist.
//
// Values are cheap to copy (shared handles): every lookup hands out a copy. The functions given to
// `upsert_with`, `remove_if`, `keys_where` and the evict guard run under the cache's lock and must not call
// back into the same cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zadazi/runtime/runtime.h"
#include "zadazi/runtime/semaphore.h"
#include "zadazi/store/portable_cache_support.h"

namespace zadazi::store {

template <typename V>
using EvictGuard = bool (*)(const V& value);

template <typename V>
struct PortableCacheSettings {
  std::optional<std::uint64_t> max_capacity;  // none or the largest value: unbounded; 0: nothing is stored
  std::optional<runtime::Duration> time_to_live;
  std::optional<runtime::Duration> time_to_idle;
  EvictGuard<V> evict_guard = nullptr;  // false: the entry is in use elsewhere and may not be evicted now
};

enum class CacheMode : std::uint8_t { Indexed, Plain, Unindexed };

// The operation handed to a cache's entry visitor: `Visit` gives the entry of an order record a second
// chance or marks it as the victim; `Renumber` moves it to `new_seq`.
struct VisitOp {
  static constexpr std::uint32_t kVisit = 0;
  static constexpr std::uint32_t kRenumber = 1;
  std::uint32_t kind = kVisit;
  std::uint64_t seq = 0;
  std::uint64_t key_hash = 0;
  std::uint64_t new_seq = 0;
};

// Skip: no entry has that seq (or the evict guard protects it). Spared: it had been read since the last
// visit, and no longer counts as read. Hit: it may be evicted, or (Renumber) it now carries `new_seq`.
enum class VisitOutcome : std::uint8_t { Skip = 0, Spared = 1, Hit = 2 };

struct PortableCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t evictions = 0;
  std::uint64_t over_capacity_inserts = 0;
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class PortableCache {
 public:
  // Stops the program when an evict guard is combined with a time limit: guarded values are live
  // coordination objects and must not expire.
  PortableCache(runtime::Runtime& runtime, PortableCacheSettings<V> settings)
      : runtime_(runtime), settings_(std::move(settings)), map_(0, SeededHash<K, Hash>{}) {
    const bool timed = settings_.time_to_live.has_value() || settings_.time_to_idle.has_value();
    if (settings_.evict_guard != nullptr && timed) portable_cache_internal::guarded_cache_with_expiry();
    const bool bounded = bound().has_value();
    if (bounded || timed) {
      mode_ = CacheMode::Indexed;
    } else {
      mode_ = settings_.evict_guard != nullptr ? CacheMode::Unindexed : CacheMode::Plain;
    }
  }
  PortableCache(const PortableCache&) = delete;
  PortableCache& operator=(const PortableCache&) = delete;

  [[nodiscard]] CacheMode mode() const noexcept { return mode_; }

  [[nodiscard]] runtime::Task<std::optional<V>> get(const K& key) {
    std::optional<runtime::ReadGuard> shared;
    shared.emplace(co_await read_lock());
    auto it = map_.find(key);
    if (it == map_.end()) co_return std::nullopt;
    if (mode_ == CacheMode::Plain) co_return it->second.value;
    const std::uint64_t now = clock();
    Entry& e = it->second;
    if (expired(e, now)) {
      const std::uint64_t seq = e.seq;
      const std::uint64_t written = e.written_at;
      shared.reset();
      auto excl = co_await write_lock();
      auto again = map_.find(key);
      // A replacement made between the two locks has another seq or insertion time and survives.
      if (again != map_.end() && again->second.seq == seq && again->second.written_at == written &&
          expired(again->second, now)) {
        erase_entry(again);
      }
      co_return std::nullopt;
    }
    if (mode_ == CacheMode::Indexed) e.visited.store(true, std::memory_order_relaxed);
    V out = e.value;
    if (settings_.time_to_idle && idle_refresh_due(e, now)) {
      shared.reset();
      auto excl = co_await write_lock();
      auto again = map_.find(key);
      if (again != map_.end() && idle_refresh_due(again->second, now)) again->second.accessed_at = now;
    }
    co_return out;
  }

  [[nodiscard]] runtime::Task<void> insert(K key, V value) {
    if (bound() == std::uint64_t{0}) co_return;
    const std::uint64_t now = clock();
    auto excl = co_await write_lock();
    auto it = map_.find(key);
    if (it != map_.end()) {
      replace(it->second, std::move(value), now);
      co_return;
    }
    insert_new(std::move(key), std::move(value), now);
  }

  // `f` maps the current value (none when absent or expired) to a new value, or none to change nothing.
  template <typename F>
  [[nodiscard]] runtime::Task<void> upsert_with(const K& key, F f) {
    const std::uint64_t now = clock();
    auto excl = co_await write_lock();
    auto it = map_.find(key);
    if (it != map_.end() && expired(it->second, now)) {
      erase_entry(it);
      it = map_.end();
    }
    std::optional<V> next = it == map_.end() ? f(std::optional<V>()) : f(std::optional<V>(it->second.value));
    if (!next) co_return;
    if (it != map_.end()) {
      replace(it->second, std::move(*next), now);
    } else if (bound() != std::uint64_t{0}) {
      insert_new(K(key), std::move(*next), now);
    }
  }

  template <typename P>
  [[nodiscard]] runtime::Task<std::optional<V>> remove_if(const K& key, P predicate) {
    const std::uint64_t now = clock();
    auto excl = co_await write_lock();
    auto it = map_.find(key);
    if (it == map_.end()) co_return std::nullopt;
    if (expired(it->second, now)) {
      erase_entry(it);
      co_return std::nullopt;
    }
    if (!predicate(it->second.value)) co_return std::nullopt;
    V out = std::move(it->second.value);
    erase_entry(it);
    co_return out;
  }

  [[nodiscard]] runtime::Task<std::optional<V>> remove(const K& key) {
    return remove_if(key, [](const V&) { return true; });
  }

  [[nodiscard]] runtime::Task<void> invalidate(const K& key) {
    auto excl = co_await write_lock();
    if (auto it = map_.find(key); it != map_.end()) erase_entry(it);
  }

  // Sequence numbers and counters go on, so later entries still order after every earlier one.
  [[nodiscard]] runtime::Task<void> invalidate_all() {
    auto excl = co_await write_lock();
    map_.clear();
    order_.clear();
  }

  // Every stored entry, expired ones not yet removed included; no access is recorded.
  [[nodiscard]] runtime::Task<std::vector<std::pair<K, V>>> entries() {
    auto shared = co_await read_lock();
    std::vector<std::pair<K, V>> out;
    out.reserve(map_.size());
    for (const auto& [k, e] : map_) out.emplace_back(k, e.value);
    co_return out;
  }

  template <typename P>
  [[nodiscard]] runtime::Task<std::vector<K>> keys_where(P predicate) {
    auto shared = co_await read_lock();
    std::vector<K> out;
    for (const auto& [k, e] : map_) {
      if (predicate(e.value)) out.push_back(k);
    }
    co_return out;
  }

  // Removes expired entries and prunes the init-lock table.
  [[nodiscard]] runtime::Task<void> run_maintenance() {
    if (timed()) {
      const std::uint64_t now = clock();
      auto excl = co_await write_lock();
      std::vector<std::uint64_t> dead;
      for (const auto& [seq, record] : order_) {
        if (is_expired_record(seq, record.key_hash, now)) dead.push_back(seq);
      }
      for (const std::uint64_t seq : dead) {
        const auto record = order_.find(seq);
        map_.erase(*record->second.key);
        order_.erase(record);
      }
    }
    if (init_locks_) co_await init_locks_->prune();
  }

  // The cached value, or the value of `init` (a callable returning `runtime::Task<V>`), which runs once
  // per fill however many callers miss the key at the same time.
  template <typename Init>
  [[nodiscard]] runtime::Task<V> get_or_init(K key, Init init) {
    if (auto hit = co_await get(key)) co_return std::move(*hit);
    if (!init_locks_) init_locks_ = std::make_shared<InitLockTable>();
    const std::uint64_t hash = init_locks_->key_hash(SeededHash<K, Hash>::plain(key));
    InitLockCleanup cleanup(init_locks_, hash, co_await init_locks_->acquire(hash));
    std::optional<V> result;
    {
      std::optional<runtime::MutexGuard> guard = cleanup.lock()->try_lock();
      if (!guard) guard.emplace(co_await cleanup.lock()->lock());
      result = co_await get(key);  // another caller may have filled it meanwhile
      if (!result) {
        result.emplace(co_await init());
        if (bound() != std::uint64_t{0}) co_await insert(std::move(key), *result);
      }
    }
    co_await cleanup.release();
    co_return std::move(*result);
  }

  // The order index as (seq, key hash) records, oldest first (for tests and diagnostics).
  [[nodiscard]] runtime::Task<std::vector<std::pair<std::uint64_t, std::uint64_t>>> order_records() {
    auto shared = co_await read_lock();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(order_.size());
    for (const auto& [seq, record] : order_) out.emplace_back(seq, record.key_hash);
    co_return out;
  }

  [[nodiscard]] runtime::Task<PortableCacheStats> stats() {
    auto shared = co_await read_lock();
    co_return PortableCacheStats{map_.size(), evictions_, over_capacity_inserts_};
  }
  // Init locks still in the table (for tests and diagnostics); 0 before the first miss.
  [[nodiscard]] runtime::Task<std::size_t> init_lock_count() {
    if (!init_locks_) co_return 0;
    co_return co_await init_locks_->size();
  }
  [[nodiscard]] bool has_init_lock_table() const noexcept { return init_locks_ != nullptr; }

 private:
  struct Entry {
    Entry(V v, std::uint64_t now, std::uint64_t s, std::uint64_t h)
        : value(std::move(v)), written_at(now), accessed_at(now), seq(s), key_hash(h) {}
    V value;
    std::uint64_t written_at;
    std::uint64_t accessed_at;
    std::uint64_t seq;
    std::uint64_t key_hash;
    std::atomic<bool> visited{false};
  };
  using Map = std::unordered_map<K, Entry, SeededHash<K, Hash>, Eq>;
  // An order record: the entry's key hash, with the table node it names (stable across rehashing), so that
  // the walks reach an entry without hashing or comparing its key.
  struct OrderRecord {
    std::uint64_t key_hash;
    typename Map::value_type* node;
    const K* key;
  };

  [[nodiscard]] std::optional<std::uint64_t> bound() const noexcept {
    if (!settings_.max_capacity || *settings_.max_capacity == ~std::uint64_t{0}) return std::nullopt;
    return settings_.max_capacity;
  }
  [[nodiscard]] bool timed() const noexcept { return settings_.time_to_live || settings_.time_to_idle; }
  // The clock is read only when a time limit exists.
  [[nodiscard]] std::uint64_t clock() const {
    if (!timed()) return 0;
    const auto n = runtime_.now().count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  [[nodiscard]] static std::uint64_t elapsed(std::uint64_t since, std::uint64_t now) noexcept {
    return now > since ? now - since : 0;
  }
  [[nodiscard]] static std::uint64_t nanos(runtime::Duration d) noexcept {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  }
  [[nodiscard]] bool expired(const Entry& e, std::uint64_t now) const noexcept {
    if (settings_.time_to_live && elapsed(e.written_at, now) >= nanos(*settings_.time_to_live)) return true;
    return settings_.time_to_idle && elapsed(e.accessed_at, now) >= nanos(*settings_.time_to_idle);
  }

  // The entry of the order record (`seq`, `key_hash`), or null when no entry carries that seq.
  [[nodiscard]] Entry* record_entry(std::uint64_t seq, std::uint64_t key_hash) const noexcept {
    const auto it = order_.find(seq);
    if (it == order_.end() || it->second.key_hash != key_hash) return nullptr;
    Entry& e = it->second.node->second;
    return e.seq == seq ? &e : nullptr;
  }

 public:
  // The expiry test of one order record at the time reading `now` (under the write lock): an age equal to a
  // limit counts as expired; a record without an entry is not expired.
  [[nodiscard]] bool is_expired_record(std::uint64_t seq, std::uint64_t key_hash, std::uint64_t now) const noexcept {
    const Entry* e = record_entry(seq, key_hash);
    return e != nullptr && expired(*e, now);
  }
  // The entry visitor (under the write lock). The order index is left to the walk.
  VisitOutcome visit_entry(const VisitOp& op) {
    Entry* e = record_entry(op.seq, op.key_hash);
    if (e == nullptr) return VisitOutcome::Skip;
    if (op.kind == VisitOp::kRenumber) {
      e->seq = op.new_seq;
      return VisitOutcome::Hit;
    }
    if (settings_.evict_guard != nullptr && !settings_.evict_guard(e->value)) return VisitOutcome::Skip;
    return e->visited.exchange(false) ? VisitOutcome::Spared : VisitOutcome::Hit;
  }

 private:
  // Idle time is refreshed at most once per sixteenth of the limit, so that reads rarely take the lock
  // exclusively.
  [[nodiscard]] bool idle_refresh_due(const Entry& e, std::uint64_t now) const noexcept {
    return elapsed(e.accessed_at, now) >= nanos(*settings_.time_to_idle) / 16;
  }

  runtime::Task<runtime::ReadGuard> read_lock() {
    if (auto g = lock_.try_read()) co_return std::move(*g);
    co_return co_await lock_.read();
  }
  runtime::Task<runtime::WriteGuard> write_lock() {
    if (auto g = lock_.try_write()) co_return std::move(*g);
    co_return co_await lock_.write();
  }

  // A replacement keeps its place in the eviction order and restarts both time limits.
  void replace(Entry& e, V value, std::uint64_t now) {
    e.value = std::move(value);
    e.written_at = now;
    e.accessed_at = now;
  }

  void erase_entry(typename Map::iterator it) {
    if (mode_ == CacheMode::Indexed) order_.erase(it->second.seq);
    map_.erase(it);
  }

  void insert_new(K key, V value, std::uint64_t now) {
    if (const auto b = bound()) make_room(*b);
    const std::uint64_t seq = next_seq_++;
    const std::uint64_t key_hash = map_.hash_function()(key);
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value), now, seq, key_hash);
    if (mode_ == CacheMode::Indexed) order_.emplace(seq, OrderRecord{key_hash, &*it, &it->first});
  }

  void make_room(std::uint64_t b) {
    if (settings_.evict_guard == nullptr) {
      while (map_.size() >= b) {
        if (evict_step(nullptr) == Step::Nothing) break;
      }
      clock_hand_ = 0;
    } else {
      int budget = kGuardedBudget;
      while (map_.size() >= b && budget > 0) {
        if (evict_step(&budget) == Step::Nothing) break;
      }
    }
    if (map_.size() >= b && over_capacity_inserts_ != ~std::uint64_t{0}) ++over_capacity_inserts_;
  }

  enum class Step { Victim, MovedOnly, Nothing };

  // One second-chance pass over the order records through the entry visitor: the first Hit is the victim;
  // Spared records move behind every other one. A guarded pass starts at the clock hand and spends one unit
  // of `budget` per record.
  Step evict_step(int* budget) {
    std::vector<std::uint64_t> spared;
    std::optional<std::uint64_t> victim;
    auto it = budget == nullptr ? order_.begin() : order_.lower_bound(clock_hand_);
    for (; it != order_.end(); ++it) {
      if (budget != nullptr) {
        if (*budget == 0) break;
        --*budget;
        clock_hand_ = it->first == ~std::uint64_t{0} ? it->first : it->first + 1;
      }
      const VisitOutcome outcome = visit_entry({VisitOp::kVisit, it->first, it->second.key_hash, 0});
      if (outcome == VisitOutcome::Hit) {
        victim = it->first;
        break;
      }
      if (outcome == VisitOutcome::Spared) spared.push_back(it->first);
    }
    if (budget != nullptr && it == order_.end() && *budget > 0) clock_hand_ = 0;
    for (const std::uint64_t seq : spared) {
      const OrderRecord kept = order_.find(seq)->second;
      const std::uint64_t new_seq = next_seq_++;
      const VisitOutcome moved = visit_entry({VisitOp::kRenumber, seq, kept.key_hash, new_seq});
      order_.erase(seq);
      if (moved == VisitOutcome::Hit) order_.emplace(new_seq, kept);
    }
    if (victim) {
      const auto record = order_.find(*victim);
      if (record != order_.end()) {
        map_.erase(*record->second.key);
        order_.erase(record);
        if (evictions_ != ~std::uint64_t{0}) ++evictions_;
      }
      return Step::Victim;
    }
    return spared.empty() ? Step::Nothing : Step::MovedOnly;
  }

  static constexpr int kGuardedBudget = 64;

  runtime::Runtime& runtime_;
  PortableCacheSettings<V> settings_;
  CacheMode mode_ = CacheMode::Plain;
  runtime::AsyncRwLock lock_;
  Map map_;
  std::map<std::uint64_t, OrderRecord> order_;  // by seq, oldest first
  std::uint64_t next_seq_ = 0;
  std::uint64_t clock_hand_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t over_capacity_inserts_ = 0;
  std::shared_ptr<InitLockTable> init_locks_;
};

}  // namespace zadazi::store
