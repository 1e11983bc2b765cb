// Moving a peer's Signal state from its phone-number addresses to its LID addresses once the mapping is
// known: sessions are checked out and stored again under the LID address, identity keys are moved inside
// the cache, and the phone-number entries are marked absent. Only the cache changes; the caller flushes it
// when the counts show a change. Per-address failures are logged, counted and skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {

struct LidMigrationStats {
  std::uint64_t sessions_migrated = 0;
  std::uint64_t session_failures = 0;
  std::uint64_t sessions_seen = 0;
  std::uint64_t identities_migrated = 0;
  std::uint64_t identities_kept_on_lid = 0;
  std::uint64_t identity_failures = 0;
  friend bool operator==(const LidMigrationStats&, const LidMigrationStats&) = default;
};

// A held lock of the client; dropping it unlocks.
using HeldLock = std::shared_ptr<void>;

// What the migration needs of the client.
class LidMigrationHost {
 public:
  virtual ~LidMigrationHost() = default;
  // The per-address Signal locks of `jids` (sorted, without duplicates), taken in that order.
  virtual runtime::Task<HeldLock> lock_device_sessions(std::span<const binary::Jid> jids) = 0;
  // The per-address Signal lock of one address text (status addresses have their own).
  virtual runtime::Task<HeldLock> lock_address(std::string_view address_text) = 0;
  virtual runtime::Task<HeldLock> lock_mapping() = 0;
  // Whether the LID-PN cache maps the phone-number user to the LID user and back.
  virtual runtime::Task<bool> mapping_confirmed(std::string_view pn_user, std::string_view lid_user) = 0;
  // Whether the mapping still binds the two users; an error text when the lookup failed.
  virtual runtime::Task<std::expected<bool, std::string>> lookup_lid_ownership(std::string_view pn_user,
                                                                               std::string_view lid_user) = 0;
};

inline constexpr std::uint16_t kMigratedDevices = 100;

[[nodiscard]] runtime::Task<LidMigrationStats> migrate_signal_state_to_lid(SignalCache& cache, SignalRowStore& store,
                                                                           LidMigrationHost& host,
                                                                           const binary::Jid& pn,
                                                                           const binary::Jid& lid, bool discovery);

// The identity moves of the migration, each under one hold of the identity lock. `move_identity` moves
// `key` from `from` to `to` when `from` holds exactly that key and `to` is cached without a key or with the
// same key; false otherwise.
[[nodiscard]] runtime::Task<bool> move_identity(SignalCache& cache, const ProtocolAddress& from,
                                                const ProtocolAddress& to, const IdentityKey& key);
[[nodiscard]] runtime::Task<void> copy_identity(SignalCache& cache, const ProtocolAddress& to,
                                                std::span<const std::uint8_t> key);

}  // namespace zadazi::store
