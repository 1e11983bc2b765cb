// Caches whose records may outlive the process: either an in-memory portable cache, or an adapter over a
// key-value `CacheStore` handed in by the embedding application, where each record is kept as compact JSON
// under a namespace and a key text. The variant is chosen once, at construction.
//
// A store-mode cache keeps nothing in memory: every lookup reads and decodes, every insert encodes and writes,
// every removal deletes. Store failures and undecodable records never reach the caller of `get`: they are
// logged as warnings and the entry counts as absent, so the caller takes its miss path. `lookup` tells the
// three apart for callers that must not mistake a failure for a miss.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zadazi/binary/jid.h"
#include "zadazi/json/reader.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/store/portable_cache.h"

namespace zadazi::store {

struct CacheStoreError {
  std::string message;
  friend bool operator==(const CacheStoreError&, const CacheStoreError&) = default;
};
template <typename T>
using CacheStoreResult = std::expected<T, CacheStoreError>;

// Supplied by the application; shared and thread-safe. `get` answers exactly the bytes last set under
// (namespace, key), or none for a key never set, deleted or expired after its time-to-live.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  [[nodiscard]] virtual runtime::Task<CacheStoreResult<std::optional<std::string>>> get(std::string ns,
                                                                                        std::string key) = 0;
  [[nodiscard]] virtual runtime::Task<CacheStoreResult<void>> set(std::string ns, std::string key, std::string value,
                                                                  std::optional<runtime::Duration> ttl) = 0;
  [[nodiscard]] virtual runtime::Task<CacheStoreResult<void>> remove(std::string ns, std::string key) = 0;
};

// The JSON form of a record type: `encode` appends compact JSON; `decode` reads a whole stored text.
template <typename V>
struct RecordCodec;

[[nodiscard]] inline std::string cache_key_text(const std::string& key) { return key; }
[[nodiscard]] inline std::string cache_key_text(const binary::Jid& key) { return binary::format_jid(key); }

namespace typed_cache_internal {
// The warnings of the store variant; key texts are logged redacted.
void log_store_error(std::string_view ns, std::string_view operation, std::string_view key, std::string_view error);
void log_decode_error(std::string_view ns, std::string_view key, std::string_view error);
void log_encode_error(std::string_view ns, std::string_view key, std::string_view error);
// None when the encoded text can be stored (JSON must be UTF-8), else the reason.
[[nodiscard]] std::optional<std::string> encoded_fault(std::string_view encoded);
}  // namespace typed_cache_internal

// A lookup's answer when the store did answer: nothing under the key, a readable record, or stored bytes
// that do not decode.
template <typename V>
struct CacheLookup {
  std::shared_ptr<const V> record;
  bool unreadable = false;
  [[nodiscard]] bool absent() const noexcept { return !record && !unreadable; }
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class TypedCache {
 public:
  using Shared = std::shared_ptr<const V>;
  using Memory = PortableCache<K, Shared, Hash, Eq>;

  // Memory variant.
  TypedCache(runtime::Runtime& runtime, PortableCacheSettings<Shared> settings)
      : memory_(std::make_unique<Memory>(runtime, std::move(settings))) {}
  // Store variant.
  TypedCache(std::shared_ptr<CacheStore> store, std::string ns, std::optional<runtime::Duration> ttl)
      : store_(std::move(store)), ns_(std::move(ns)), ttl_(ttl) {}
  // The store variant when `store` is given (with the settings' time-to-live), else the memory variant.
  TypedCache(runtime::Runtime& runtime, PortableCacheSettings<Shared> settings, std::shared_ptr<CacheStore> store,
             std::string ns)
      : ns_(std::move(ns)) {
    if (store) {
      store_ = std::move(store);
      ttl_ = settings.time_to_live;
    } else {
      memory_ = std::make_unique<Memory>(runtime, std::move(settings));
    }
  }

  [[nodiscard]] bool is_store() const noexcept { return store_ != nullptr; }
  [[nodiscard]] const std::string& ns() const noexcept { return ns_; }

  // The record, or null when absent (or unreadable, or the store failed).
  [[nodiscard]] runtime::Task<Shared> get(const K& key) {
    if (memory_) {
      auto hit = co_await memory_->get(key);
      co_return hit ? std::move(*hit) : nullptr;
    }
    auto found = co_await lookup(key);
    co_return found ? std::move(found->record) : nullptr;
  }

  // Absent, readable or unreadable, or the store's error; the store variant logs its failures as `get` does.
  // The memory variant holds only readable records.
  [[nodiscard]] runtime::Task<CacheStoreResult<CacheLookup<V>>> lookup(const K& key) {
    if (memory_) {
      auto hit = co_await memory_->get(key);
      co_return CacheLookup<V>{hit ? std::move(*hit) : nullptr, false};
    }
    const std::string text = cache_key_text(key);
    auto got = co_await store_->get(ns_, text);
    if (!got) {
      typed_cache_internal::log_store_error(ns_, "get", text, got.error().message);
      co_return std::unexpected(std::move(got.error()));
    }
    if (!*got) co_return CacheLookup<V>{};
    auto record = RecordCodec<V>::decode(**got);
    if (!record) {
      typed_cache_internal::log_decode_error(ns_, text, record.error().message());
      co_return CacheLookup<V>{nullptr, true};
    }
    co_return CacheLookup<V>{std::make_shared<const V>(std::move(*record)), false};
  }

  // Whether an entry exists; the store variant does not decode it and returns the store's error.
  [[nodiscard]] runtime::Task<CacheStoreResult<bool>> contains(const K& key) {
    if (memory_) {
      auto hit = co_await memory_->get(key);
      co_return hit.has_value();
    }
    auto got = co_await store_->get(ns_, cache_key_text(key));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return got->has_value();
  }

  [[nodiscard]] runtime::Task<void> insert(K key, Shared value) {
    if (memory_) {
      co_await memory_->insert(std::move(key), std::move(value));
      co_return;
    }
    std::string text = cache_key_text(key);
    std::string encoded;
    encoded.reserve(128);
    RecordCodec<V>::encode(*value, encoded);
    if (auto fault = typed_cache_internal::encoded_fault(encoded)) {
      typed_cache_internal::log_encode_error(ns_, text, *fault);
      co_return;
    }
    auto done = co_await store_->set(ns_, text, std::move(encoded), ttl_);
    if (!done) typed_cache_internal::log_store_error(ns_, "set", text, done.error().message);
  }

  // Fills the memory variant only; the store variant is left alone.
  [[nodiscard]] runtime::Task<void> insert_in_memory(K key, Shared value) {
    if (memory_) co_await memory_->insert(std::move(key), std::move(value));
  }

  // The store's error is logged here and handed back; callers go on without it.
  [[nodiscard]] runtime::Task<CacheStoreResult<void>> invalidate(const K& key) {
    if (memory_) {
      co_await memory_->invalidate(key);
      co_return CacheStoreResult<void>();
    }
    const std::string text = cache_key_text(key);
    auto done = co_await store_->remove(ns_, text);
    if (!done) typed_cache_internal::log_store_error(ns_, "delete", text, done.error().message);
    co_return done;
  }

  [[nodiscard]] runtime::Task<void> run_maintenance() {
    if (memory_) co_await memory_->run_maintenance();
  }

  // The memory variant's cache (null in store mode), for diagnostics.
  [[nodiscard]] Memory* memory() noexcept { return memory_.get(); }

 private:
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<CacheStore> store_;
  std::string ns_;
  std::optional<runtime::Duration> ttl_;
};

}  // namespace zadazi::store
