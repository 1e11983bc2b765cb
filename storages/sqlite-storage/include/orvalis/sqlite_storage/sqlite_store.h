// The SQLite protocol store: one keyed, WAL-mode session.db per account, opened with its connection pools
// and gates and brought to the current schema. Every operation runs its database work on the runtime's
// blocking pool; writes go one at a time through the write gate, reads use a read-only pool beside the
// writer when the file allows it. Copies made by for_device share everything but the device id, which
// scopes every row an operation reads or writes.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/config.h"
#include "orvalis/store/app_sync_backend.h"
#include "orvalis/store/database_stats.h"
#include "orvalis/store/msg_secret_backend.h"
#include "orvalis/store/signal_backend.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {
struct StoreShared;
}

namespace orvalis::sqlite_storage {

using store::StoreResult;

class SqliteStore final : public store::SignalBackend, public store::AppSyncBackend, public store::MsgSecretBackend {
 public:
  // Opens `database` (a file path, a "sqlite://" URL or a "file:" URI) and binds the store to device id 1.
  // A new file is created 0600, its missing folders 0700. The file is never touched when the key does not
  // open it.
  [[nodiscard]] static zadazi::runtime::Task<StoreResult<std::shared_ptr<SqliteStore>>> open(
      std::shared_ptr<zadazi::runtime::Runtime> runtime, std::string database, SqliteStoreConfig config);

  SqliteStore(std::shared_ptr<const sqlite_storage_internal::StoreShared> shared, std::int32_t device_id)
      : shared_(std::move(shared)), device_id_(device_id) {}

  // A store over the same pools and gates for another device row. Touches no database.
  [[nodiscard]] std::shared_ptr<SqliteStore> for_device(std::int32_t device_id) const;

  [[nodiscard]] std::int32_t device_id() const noexcept { return device_id_; }
  [[nodiscard]] const std::string& db_path() const noexcept;
  // True when opening confirmed WAL mode without a shared cache.
  [[nodiscard]] bool wal_reads() const noexcept;
  [[nodiscard]] bool has_read_pool() const noexcept;

  // A consistent copy of the whole database beside it, named <db_path>.snapshot-<unix seconds>-<name>, with
  // the metadata (when given) in a ".json" file beside the copy. Runs on a connection of its own while
  // writes go on; a failed attempt leaves no empty target behind.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<void>> create_snapshot(std::string_view name,
                                                                         std::optional<std::string_view> metadata);
  // Page and free-list counts, a page-cache estimate and the write-ahead log size; never waits.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<store::DatabaseStats>> database_stats();
  // Planner statistics, a WAL checkpoint and, when configured, an incremental vacuum.
  [[nodiscard]] zadazi::runtime::Task<StoreResult<void>> maintenance();

  // SignalBackend.
  store::StoreTask<void> identity_write(std::string_view address, const store::IdentityKey& key) const override;
  store::StoreTask<void> put_identities_batch(std::span<const store::AddressIdentity> entries) const override;
  store::StoreTask<std::optional<store::IdentityKey>> load_identity(std::string_view address) const override;
  store::StoreTask<void> delete_identity(std::string_view address) const override;
  store::StoreTask<void> delete_identities_batch(std::span<const store::SharedText> addresses) const override;
  store::StoreTask<std::optional<store::Bytes>> get_session(std::string_view address) const override;
  store::StoreTask<void> session_write(std::string_view address, store::Bytes record) const override;
  store::StoreTask<void> put_sessions_batch(std::span<const store::AddressRecord> entries) const override;
  store::StoreTask<std::vector<store::AddressRecord>> get_sessions_batch(
      std::span<const store::SharedText> addresses) const override;
  store::StoreTask<void> delete_session(std::string_view address) const override;
  store::StoreTask<void> delete_sessions_batch(std::span<const store::SharedText> addresses) const override;
  store::StoreTask<bool> has_session(std::string_view address) const override;
  store::StoreTask<bool> has_sessions_or_identities_for_user(std::string_view user) const override;
  store::StoreTask<std::vector<store::SharedText>> list_addresses_for_user(std::string_view user) const override;
  store::StoreTask<void> store_prekey(std::uint32_t id, store::Bytes record, bool uploaded) const override;
  store::StoreTask<void> store_prekeys_batch(std::span<const store::PreKeyEntry> entries, bool uploaded) const override;
  store::StoreTask<std::optional<store::Bytes>> load_prekey(std::uint32_t id) const override;
  store::StoreTask<std::vector<store::PreKeyEntry>> load_prekeys_batch(
      std::span<const std::uint32_t> ids) const override;
  store::StoreTask<void> mark_prekeys_uploaded(std::span<const std::uint32_t> ids) const override;
  store::StoreTask<void> remove_prekey(std::uint32_t id) const override;
  store::StoreTask<void> remove_prekeys_batch(std::span<const std::uint32_t> ids) const override;
  store::StoreTask<std::optional<std::uint32_t>> max_prekey_id() const override;
  store::StoreTask<void> store_signed_prekey(std::uint32_t id, store::Bytes record) const override;
  store::StoreTask<std::optional<store::Bytes>> load_signed_prekey(std::uint32_t id) const override;
  store::StoreTask<std::vector<store::PreKeyEntry>> load_signed_prekeys() const override;
  store::StoreTask<void> remove_signed_prekey(std::uint32_t id) const override;
  store::StoreTask<void> put_sender_key(std::string_view address, store::Bytes record) const override;
  store::StoreTask<void> put_sender_keys_batch(std::span<const store::AddressRecord> entries) const override;
  store::StoreTask<std::optional<store::Bytes>> get_sender_key(std::string_view address) const override;
  store::StoreTask<void> delete_sender_key(std::string_view address) const override;
  store::StoreTask<void> delete_sender_keys_batch(std::span<const store::SharedText> addresses) const override;

  // AppSyncBackend.
  store::StoreTask<std::optional<store::AppStateSyncKey>> get_app_state_sync_key(
      std::span<const std::uint8_t> key_id) const override;
  store::StoreTask<void> set_app_state_sync_key(std::span<const std::uint8_t> key_id,
                                                const store::AppStateSyncKey& key) const override;
  store::StoreTask<std::optional<store::HashState>> get_app_state_version(std::string_view name) const override;
  store::StoreTask<void> delete_app_state_version(std::string_view name) const override;
  store::StoreTask<void> set_app_state_version(std::string_view name, const store::HashState& state) const override;
  store::StoreTask<void> put_app_state_mutation_macs(std::string_view name, std::uint64_t version,
                                                     std::span<const store::MutationMac> macs) const override;
  store::StoreTask<std::optional<store::Bytes>> get_app_state_mutation_mac(
      std::string_view name, std::span<const std::uint8_t> index_mac) const override;
  store::StoreTask<store::MutationMacMap> get_app_state_mutation_macs(
      std::string_view name, std::span<const store::Bytes> index_macs) const override;
  store::StoreTask<void> delete_app_state_mutation_macs(std::string_view name,
                                                        std::span<const store::Bytes> index_macs) const override;
  store::StoreTask<void> commit_app_state_patch(std::string_view name, const store::HashState& state,
                                                std::span<const store::Bytes> removed,
                                                std::span<const store::MutationMac> added) const override;
  store::StoreTask<void> clear_mutation_macs(std::string_view name) const override;
  store::StoreTask<std::optional<store::Bytes>> latest_app_state_sync_key_id() const override;

  // MsgSecretBackend (put_msg_secret and load_msg_secret are the contract's own).
  store::StoreTask<void> put_msg_secrets(std::span<const store::MsgSecretEntry> entries) const override;
  store::StoreTask<std::optional<store::StoredMsgSecret>> get_msg_secret(std::string_view chat,
                                                                         std::string_view sender,
                                                                         std::string_view msg_id) const override;
  store::StoreTask<std::uint64_t> delete_expired_msg_secrets(std::int64_t now) const override;

  [[nodiscard]] const std::shared_ptr<const sqlite_storage_internal::StoreShared>& shared() const noexcept {
    return shared_;
  }

 private:
  std::shared_ptr<const sqlite_storage_internal::StoreShared> shared_;
  std::int32_t device_id_;
};

}  // namespace orvalis::sqlite_storage
