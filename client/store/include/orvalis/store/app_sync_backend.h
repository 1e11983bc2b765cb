// The app-state part of the store contract: the account's app-state sync keys, the hash state of every
// collection and the value MAC of each live index MAC of a collection.
#pragma once

#include <zadazi/crypto/secret.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvalis/store/types.h"

namespace orvalis::store {

// An app-state sync key shared by the account's devices. The key data is secret and wipes itself.
struct AppStateSyncKey {
  zadazi::crypto::Secret<32> key_data;
  Bytes fingerprint;  // kept as it came, never interpreted
  std::int64_t timestamp = 0;
};

// The hash state of one app-state collection.
struct HashState {
  std::uint64_t version = 0;
  std::array<std::uint8_t, 128> hash{};
  std::unordered_map<std::string, Bytes> index_value_map;
  bool mac_mismatch_fatal = false;
  bool bootstrapped = false;

  friend bool operator==(const HashState&, const HashState&) = default;
};

struct MutationMac {
  Bytes index_mac;
  Bytes value_mac;
};

using MutationMacMap = std::unordered_map<Bytes, Bytes, BytesHash>;

class AppSyncBackend {
 public:
  virtual ~AppSyncBackend() = default;

  virtual StoreTask<std::optional<AppStateSyncKey>> get_app_state_sync_key(std::span<const std::uint8_t> key_id) const = 0;
  virtual StoreTask<void> set_app_state_sync_key(std::span<const std::uint8_t> key_id,
                                                 const AppStateSyncKey& key) const = 0;
  virtual StoreTask<std::optional<HashState>> get_app_state_version(std::string_view name) const = 0;
  // The collection's MACs stay.
  virtual StoreTask<void> delete_app_state_version(std::string_view name) const = 0;
  virtual StoreTask<void> set_app_state_version(std::string_view name, const HashState& state) const = 0;
  virtual StoreTask<void> put_app_state_mutation_macs(std::string_view name, std::uint64_t version,
                                                      std::span<const MutationMac> macs) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_app_state_mutation_mac(std::string_view name,
                                                                     std::span<const std::uint8_t> index_mac) const = 0;
  virtual StoreTask<MutationMacMap> get_app_state_mutation_macs(std::string_view name,
                                                                std::span<const Bytes> index_macs) const = 0;
  virtual StoreTask<void> delete_app_state_mutation_macs(std::string_view name,
                                                         std::span<const Bytes> index_macs) const = 0;
  // The state and its MACs change together: removed MACs first, then the added ones at the state's version.
  virtual StoreTask<void> commit_app_state_patch(std::string_view name, const HashState& state,
                                                 std::span<const Bytes> removed,
                                                 std::span<const MutationMac> added) const = 0;
  // The collection's version stays.
  virtual StoreTask<void> clear_mutation_macs(std::string_view name) const = 0;
  // The greatest key id (bytewise) whose stored key decodes.
  virtual StoreTask<std::optional<Bytes>> latest_app_state_sync_key_id() const = 0;
};

}  // namespace orvalis::store
