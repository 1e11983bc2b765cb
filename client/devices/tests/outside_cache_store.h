// A cache store outside the client, as a shared cache service would be.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zadazi/store/typed_cache.h"

namespace orvalis::devices::testing {

using zadazi::runtime::Task;

// A device-list cache store outside the registry, in memory; its reads and removals can be made to fail, and
// another writer can put an entry back after a removal, readable or not.
class OutsideCacheStore final : public zadazi::store::CacheStore {
 public:
  Task<zadazi::store::CacheStoreResult<std::optional<std::string>>> get(std::string ns, std::string key) override {
    if (fail_get) co_return std::unexpected(zadazi::store::CacheStoreError{"store unavailable"});
    auto it = entries.find({ns, key});
    co_return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<zadazi::store::CacheStoreResult<void>> set(std::string ns, std::string key, std::string value,
                                                  std::optional<zadazi::runtime::Duration>) override {
    entries[{std::move(ns), std::move(key)}] = std::move(value);
    co_return zadazi::store::CacheStoreResult<void>();
  }
  Task<zadazi::store::CacheStoreResult<void>> remove(std::string ns, std::string key) override {
    ++removals;
    if (fail_remove) co_return std::unexpected(zadazi::store::CacheStoreError{"read-only store"});
    auto it = entries.find({ns, key});
    std::optional<std::string> before;
    if (it != entries.end()) {
      before = it->second;
      entries.erase(it);
    }
    if (after_remove) after_remove(entries[{ns, key}], before);
    if (entries[{ns, key}].empty()) entries.erase({ns, key});
    co_return zadazi::store::CacheStoreResult<void>();
  }
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool fail_get = false;
  bool fail_remove = false;
  int removals = 0;
  // Given the entry (empty: none) and what was removed; may fill it or fail later reads.
  std::function<void(std::string& entry, const std::optional<std::string>& removed)> after_remove;
};

}  // namespace orvalis::devices::testing
