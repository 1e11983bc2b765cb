// A cache store in memory with failure injection, counting its calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zadazi/store/typed_cache.h"

namespace zadazi::store::testing {

class FakeCacheStore final : public CacheStore {
 public:
  runtime::Task<CacheStoreResult<std::optional<std::string>>> get(std::string ns, std::string key) override {
    ++calls;
    if (fail_get) co_return std::unexpected(CacheStoreError{"store unavailable"});
    auto it = entries.find({ns, key});
    if (it == entries.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }
  runtime::Task<CacheStoreResult<void>> set(std::string ns, std::string key, std::string value,
                                            std::optional<runtime::Duration> ttl) override {
    ++calls;
    last_ttl = ttl;
    if (fail_set) co_return std::unexpected(CacheStoreError{"disk full"});
    entries[{std::move(ns), std::move(key)}] = std::move(value);
    co_return CacheStoreResult<void>();
  }
  runtime::Task<CacheStoreResult<void>> remove(std::string ns, std::string key) override {
    ++calls;
    if (fail_delete) co_return std::unexpected(CacheStoreError{"read-only store"});
    entries.erase({ns, key});
    co_return CacheStoreResult<void>();
  }

  [[nodiscard]] std::optional<std::string> value(const std::string& ns, const std::string& key) const {
    auto it = entries.find({ns, key});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool fail_get = false;
  bool fail_set = false;
  bool fail_delete = false;
  int calls = 0;
  std::optional<runtime::Duration> last_ttl;
};

}  // namespace zadazi::store::testing
