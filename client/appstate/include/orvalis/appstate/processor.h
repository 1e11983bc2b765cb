// AppStateProcessor: the shared context of app-state processing: the store, the runtime, a bounded cache of
// derived mutation keys and the optional sink of the side effects the protocol core keeps for itself (the
// status privacy setting, LID-PN mappings). The key cache's asynchronous mutex is held only for one lookup
// or one insert, never across a store call or a derivation.
#pragma once

#include <zadazi/appstate/keys.h>
#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalis/store/backend.h"

namespace message_schema {
struct StatusPrivacyAction;
}

namespace zadazi::runtime {
class AsyncMutex;
}

namespace orvalis::appstate {

using zadazi::appstate::Mutation;
using zadazi::appstate::SharedMutationKeys;

class KeyStoreError {
 public:
  enum class Kind : std::uint8_t { KeyNotFound, Store, Other };
  static KeyStoreError key_not_found(std::string_view key_id);
  static KeyStoreError store(store::StoreError error);
  static KeyStoreError other(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "app state key not found: <base64 without padding>", "store error", or the other text.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_ = Kind::Other;
  std::string text_;
};

// At most 32 key ids; the oldest inserted goes first, whatever was looked up since.
class MutationKeyCache {
 public:
  static constexpr std::size_t kCapacity = 32;
  [[nodiscard]] SharedMutationKeys lookup(std::string_view key_id) const;
  void insert(std::string key_id, SharedMutationKeys keys);
  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::map<std::string, SharedMutationKeys, std::less<>> keys_;
  std::deque<std::string> order_;
};

class AppStateSideEffects {
 public:
  virtual ~AppStateSideEffects() = default;
  virtual store::StoreTask<void> store_status_privacy(const message_schema::StatusPrivacyAction& action) = 0;
  // (LID address, phone-number address) in text form, LID first.
  virtual store::StoreTask<void> store_lid_pn_mappings(std::vector<std::pair<std::string, std::string>> pairs) = 0;
};

class AppStateProcessor {
 public:
  AppStateProcessor(std::shared_ptr<const store::Backend> store, std::shared_ptr<zadazi::runtime::Runtime> runtime);
  ~AppStateProcessor();
  AppStateProcessor(const AppStateProcessor&) = delete;
  AppStateProcessor& operator=(const AppStateProcessor&) = delete;

  [[nodiscard]] const store::Backend& store() const noexcept { return *store_; }
  [[nodiscard]] zadazi::runtime::Runtime& runtime() const noexcept { return *runtime_; }
  void set_side_effects(std::shared_ptr<AppStateSideEffects> sink) { side_effects_ = std::move(sink); }

  // From the cache, else from the stored sync key, derived and cached.
  [[nodiscard]] zadazi::runtime::Task<std::expected<SharedMutationKeys, KeyStoreError>> get_mutation_keys(
      std::string key_id);
  // The key ids of a snapshot and patches that the store lacks, first seen first.
  [[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<std::string>, zadazi::base::DynError>> missing_key_ids(
      std::vector<std::string> key_ids);
  // The latest status privacy candidate, then every LID-PN mapping in one call.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> apply_mutation_side_effects(
      const std::vector<Mutation>& mutations);

 private:
  std::shared_ptr<const store::Backend> store_;
  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
  std::unique_ptr<zadazi::runtime::AsyncMutex> cache_lock_;
  MutationKeyCache cache_;
  std::shared_ptr<AppStateSideEffects> side_effects_;
};

// "pnForLidChat" SET mutations whose two addresses are a LID and a phone-number user: (LID, PN) in text form.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_pn_for_lid_chat(const Mutation& mutation);

}  // namespace orvalis::appstate
