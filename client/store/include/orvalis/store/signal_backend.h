// The Signal part of the store contract: identity keys and sessions of peers' addresses, the account's
// one-time and signed pre-keys, and group sender keys. Records are the engine's serialised bytes, opaque to
// the store; every operation acts only on the rows of the store's own device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvalis/store/types.h"

namespace orvalis::store {

using IdentityKey = std::array<std::uint8_t, 32>;

struct AddressRecord {
  SharedText address;
  Bytes record;
};

struct AddressIdentity {
  SharedText address;
  IdentityKey key{};
};

struct PreKeyEntry {
  std::uint32_t id = 0;
  Bytes record;
};

// Slots in the contract's order.
class SignalBackend {
 public:
  virtual ~SignalBackend() = default;

  virtual StoreTask<void> identity_write(std::string_view address, const IdentityKey& key) const = 0;
  virtual StoreTask<void> put_identities_batch(std::span<const AddressIdentity> entries) const = 0;
  virtual StoreTask<std::optional<IdentityKey>> load_identity(std::string_view address) const = 0;
  virtual StoreTask<void> delete_identity(std::string_view address) const = 0;
  virtual StoreTask<void> delete_identities_batch(std::span<const SharedText> addresses) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_session(std::string_view address) const = 0;
  virtual StoreTask<void> session_write(std::string_view address, Bytes record) const = 0;
  virtual StoreTask<void> put_sessions_batch(std::span<const AddressRecord> entries) const = 0;
  // One entry per address that has a session, in no particular order: match them by address.
  virtual StoreTask<std::vector<AddressRecord>> get_sessions_batch(std::span<const SharedText> addresses) const = 0;
  virtual StoreTask<void> delete_session(std::string_view address) const = 0;
  virtual StoreTask<void> delete_sessions_batch(std::span<const SharedText> addresses) const = 0;
  virtual StoreTask<bool> has_session(std::string_view address) const = 0;
  // Whether any address of the user (the user part of an address) has a session or an identity.
  virtual StoreTask<bool> has_sessions_or_identities_for_user(std::string_view user) const = 0;
  // Every address of the user with a session, an identity or a sender-key tracking row, sorted by bytes.
  virtual StoreTask<std::vector<SharedText>> list_addresses_for_user(std::string_view user) const = 0;

  virtual StoreTask<void> store_prekey(std::uint32_t id, Bytes record, bool uploaded) const = 0;
  virtual StoreTask<void> store_prekeys_batch(std::span<const PreKeyEntry> entries, bool uploaded) const = 0;
  virtual StoreTask<std::optional<Bytes>> load_prekey(std::uint32_t id) const = 0;
  virtual StoreTask<std::vector<PreKeyEntry>> load_prekeys_batch(std::span<const std::uint32_t> ids) const = 0;
  virtual StoreTask<void> mark_prekeys_uploaded(std::span<const std::uint32_t> ids) const = 0;
  virtual StoreTask<void> remove_prekey(std::uint32_t id) const = 0;
  virtual StoreTask<void> remove_prekeys_batch(std::span<const std::uint32_t> ids) const = 0;
  // None when the device holds no pre-key.
  virtual StoreTask<std::optional<std::uint32_t>> max_prekey_id() const = 0;
  virtual StoreTask<void> store_signed_prekey(std::uint32_t id, Bytes record) const = 0;
  virtual StoreTask<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) const = 0;
  virtual StoreTask<std::vector<PreKeyEntry>> load_signed_prekeys() const = 0;
  virtual StoreTask<void> remove_signed_prekey(std::uint32_t id) const = 0;

  virtual StoreTask<void> put_sender_key(std::string_view address, Bytes record) const = 0;
  virtual StoreTask<void> put_sender_keys_batch(std::span<const AddressRecord> entries) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_sender_key(std::string_view address) const = 0;
  virtual StoreTask<void> delete_sender_key(std::string_view address) const = 0;
  virtual StoreTask<void> delete_sender_keys_batch(std::span<const SharedText> addresses) const = 0;
};

}  // namespace orvalis::store
