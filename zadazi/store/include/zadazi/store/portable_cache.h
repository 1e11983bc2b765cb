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
      const std::uint64_t inserted = e.inserted_at;
      shared.reset();
      auto excl = co_await write_lock();
      auto again = map_.find(key);
      // A replacement made between the two locks has another seq or insertion time and survives.
      if (again != map_.end() && again->second.seq == seq && again->second.inserted_at == inserted &&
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
      if (again != map_.end() && idle_refresh_due(again->second, now)) again->second.last_access = now;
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
      std::vector<typename Map::iterator> dead;
      for (const auto& [seq, key] : order_) {
        auto it = map_.find(*key);
        if (it != map_.end() && it->second.seq == seq && expired(it->second, now)) dead.push_back(it);
      }
      for (auto it : dead) erase_entry(it);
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
    Entry(V v, std::uint64_t now, std::uint64_t s) : value(std::move(v)), inserted_at(now), last_access(now), seq(s) {}
    V value;
    std::uint64_t inserted_at;
    std::uint64_t last_access;
    std::uint64_t seq;
    std::atomic<bool> visited{false};
  };
  using Map = std::unordered_map<K, Entry, SeededHash<K, Hash>, Eq>;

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
    if (settings_.time_to_live && elapsed(e.inserted_at, now) >= nanos(*settings_.time_to_live)) return true;
    return settings_.time_to_idle && elapsed(e.last_access, now) >= nanos(*settings_.time_to_idle);
  }
  // Idle time is refreshed at most once per sixteenth of the limit, so that reads rarely take the lock
  // exclusively.
  [[nodiscard]] bool idle_refresh_due(const Entry& e, std::uint64_t now) const noexcept {
    return elapsed(e.last_access, now) >= nanos(*settings_.time_to_idle) / 16;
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
    e.inserted_at = now;
    e.last_access = now;
  }

  void erase_entry(typename Map::iterator it) {
    if (mode_ == CacheMode::Indexed) order_.erase(it->second.seq);
    map_.erase(it);
  }

  void insert_new(K key, V value, std::uint64_t now) {
    if (const auto b = bound()) make_room(*b);
    const std::uint64_t seq = next_seq_++;
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value), now, seq);
    if (mode_ == CacheMode::Indexed) order_.emplace(seq, &it->first);
  }

  void make_room(std::uint64_t b) {
    if (settings_.evict_guard == nullptr) {
      while (map_.size() >= b) {
        if (evict_step(nullptr) == Step::Nothing) break;
      }
      hand_ = 0;
    } else {
      int budget = kGuardedBudget;
      while (map_.size() >= b && budget > 0) {
        if (evict_step(&budget) == Step::Nothing) break;
      }
    }
    if (map_.size() >= b && over_capacity_inserts_ != ~std::uint64_t{0}) ++over_capacity_inserts_;
  }

  enum class Step { Victim, MovedOnly, Nothing };

  // One second-chance pass: the oldest unvisited entry goes; visited ones move behind the others with
  // their flag cleared. A guarded pass starts at the hand, spends one unit of `budget` per element and skips
  // entries the guard refuses.
  Step evict_step(int* budget) {
    std::vector<typename Map::iterator> moved;
    std::optional<typename Map::iterator> victim;
    auto it = budget == nullptr ? order_.begin() : order_.lower_bound(hand_);
    for (; it != order_.end(); ++it) {
      if (budget != nullptr) {
        if (*budget == 0) break;
        --*budget;
        hand_ = it->first == ~std::uint64_t{0} ? it->first : it->first + 1;
      }
      auto entry = map_.find(*it->second);
      if (entry == map_.end() || entry->second.seq != it->first) continue;
      if (settings_.evict_guard != nullptr && !settings_.evict_guard(entry->second.value)) continue;
      if (!entry->second.visited.exchange(false)) {
        victim = entry;
        break;
      }
      moved.push_back(entry);
    }
    if (budget != nullptr && it == order_.end() && *budget > 0) hand_ = 0;
    for (auto m : moved) {
      order_.erase(m->second.seq);
      m->second.seq = next_seq_++;
      order_.emplace(m->second.seq, &m->first);
    }
    if (victim) {
      erase_entry(*victim);
      if (evictions_ != ~std::uint64_t{0}) ++evictions_;
      return Step::Victim;
    }
    return moved.empty() ? Step::Nothing : Step::MovedOnly;
  }

  static constexpr int kGuardedBudget = 64;

  runtime::Runtime& runtime_;
  PortableCacheSettings<V> settings_;
  CacheMode mode_ = CacheMode::Plain;
  runtime::AsyncRwLock lock_;
  Map map_;
  std::map<std::uint64_t, const K*> order_;  // seq -> the key of the entry holding it, oldest first
  std::uint64_t next_seq_ = 0;
  std::uint64_t hand_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t over_capacity_inserts_ = 0;
  std::shared_ptr<InitLockTable> init_locks_;
};

}  // namespace zadazi::store
