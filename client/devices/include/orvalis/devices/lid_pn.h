// The client's operations over the phone-number / LID mapping: translation from the cache alone, look-up
// with a fall-back to the store that refills the cache, the address of a one-to-one chat, and the
// recording of a learned pairing (store row, then cache).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalis/devices/registry_keys.h"
#include "orvalis/store/protocol_backend.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::devices {

struct LidPnPair {
  std::string lid;
  std::string phone_number;
};

// The rows a learning step stored, each flagged when its pairing was not yet known as persisted, so that
// the device lists and sessions kept under its phone number are to move to the LID.
struct LearnedMappings {
  std::vector<store::LidPnMapping> rows;
  std::vector<bool> flags;
  [[nodiscard]] bool any_flagged() const noexcept;
};
using RegistryMigration = std::function<zadazi::runtime::Task<void>(LearnedMappings)>;

class LidPnMapping {
 public:
  LidPnMapping(std::shared_ptr<const store::ProtocolBackend> backend, std::shared_ptr<LidPnCache> cache)
      : backend_(std::move(backend)), cache_(std::move(cache)) {}

  // Phone user <-> LID, device, agent and integrator kept; other servers give none.
  zadazi::runtime::Task<std::optional<zadazi::binary::Jid>> get_alternate_jid(zadazi::binary::Jid jid);
  // Phone user -> LID and hosted -> hosted LID when the cache knows the LID; anything else unchanged.
  zadazi::runtime::Task<zadazi::binary::Jid> resolve_lid_jid(zadazi::binary::Jid jid);
  // The address a one-to-one chat is kept under: the LID form for a migrated account, else the device-0
  // phone-number form where one is known.
  zadazi::runtime::Task<zadazi::binary::Jid> one_to_one_chat_jid(zadazi::binary::Jid jid, bool lid_migrated);

  // The cache, then the store; a store hit refills the cache.
  zadazi::runtime::Task<std::expected<std::optional<LidPnEntry>, store::StoreError>> resolve_alternate_jid(
      std::string user, bool by_lid);

  // Run after a learning step that flagged rows, once the update lock is released; set while the owner is
  // built, before any learning.
  void set_registry_migration(RegistryMigration migrate) { migrate_ = std::move(migrate); }
  [[nodiscard]] const RegistryMigration& registry_migration() const noexcept { return migrate_; }

  // Stores the pairings and then learns them into the cache, under the cache's update lock; no migration.
  zadazi::runtime::Task<std::expected<LearnedMappings, zadazi::base::DynError>> learn_lid_pn_mappings(
      std::span<const LidPnPair> pairs, LearningSource source, std::int64_t now_seconds);
  // The same under the update lock the caller already holds (the ADV lock's).
  zadazi::runtime::Task<std::expected<LearnedMappings, zadazi::base::DynError>> learn_lid_pn_mappings(
      std::span<const LidPnPair> pairs, LearningSource source, std::int64_t now_seconds,
      const zadazi::runtime::MutexGuard& held);
  // The learning step, then (with `migrate`) the registry migration of the flagged rows; the learned rows.
  zadazi::runtime::Task<std::expected<LearnedMappings, zadazi::base::DynError>> persist_lid_pn_mappings(
      std::span<const LidPnPair> pairs, LearningSource source, std::int64_t now_seconds, bool migrate = true);
  zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> add_lid_pn_mapping(std::string_view lid,
                                                                                        std::string_view pn,
                                                                                        LearningSource source,
                                                                                        std::int64_t now_seconds);

  [[nodiscard]] LidPnCache& cache() noexcept { return *cache_; }

 private:
  std::shared_ptr<const store::ProtocolBackend> backend_;
  std::shared_ptr<LidPnCache> cache_;
  RegistryMigration migrate_;
};

}  // namespace orvalis::devices
