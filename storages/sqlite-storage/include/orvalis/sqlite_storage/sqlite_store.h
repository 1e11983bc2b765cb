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
#include "orvalis/store/backend.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {
struct StoreShared;
}

namespace orvalis::sqlite_storage {

using store::StoreResult;

class SqliteStore final : public store::Backend {
 public:
  // Opens `database` (a file path, a "sqlite://" URL or a "file:" URI) and binds the store to device id 1.
  // A plain path is a file name as it stands, "?", "#" and "%" included. A new file is created 0600, its
  // missing folders 0700, and appears at its name only once its schema is in it. The file is never
  // touched when the key does not open it, nor when it is damaged (too short for a page, pages that fail
  // their check): that is reported as damage. A file another process holds locked is waited for with the
  // configured busy retry.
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
  store::StoreTask<std::optional<store::StoredMsgSecret>> get_msg_secret(std::string_view chat, std::string_view sender,
                                                                         std::string_view msg_id) const override;
  store::StoreTask<std::uint64_t> delete_expired_msg_secrets(std::int64_t now) const override;

  // ProtocolBackend (put_lid_mapping is the contract's own).
  store::StoreTask<std::vector<store::SenderKeyDeviceStatus>> get_sender_key_devices(
      std::string_view group) const override;
  store::StoreTask<void> set_sender_key_status(std::string_view group,
                                               std::span<const store::SenderKeyDeviceStatus> devices) const override;
  store::StoreTask<void> clear_sender_key_devices(std::string_view group) const override;
  store::StoreTask<void> delete_sender_key_device_rows(std::span<const store::SharedText> devices) const override;
  store::StoreTask<void> clear_all_sender_key_devices() const override;
  store::StoreTask<std::optional<store::LidPnMapping>> get_lid_mapping(std::string_view lid) const override;
  store::StoreTask<std::optional<store::LidPnMapping>> get_pn_mapping(std::string_view phone_number) const override;
  store::StoreTask<void> put_lid_mappings(std::span<const store::LidPnMapping> mappings) const override;
  store::StoreTask<std::vector<store::LidPnMapping>> get_all_lid_mappings() const override;
  store::StoreTask<void> save_base_key(std::string_view address, std::string_view message_id,
                                       std::span<const std::uint8_t> base_key) const override;
  store::StoreTask<std::optional<store::Bytes>> get_base_key(std::string_view address,
                                                             std::string_view message_id) const override;
  store::StoreTask<void> delete_base_key(std::string_view address, std::string_view message_id) const override;
  store::StoreTask<std::uint64_t> delete_expired_base_keys(std::int64_t cutoff) const override;
  store::StoreTask<void> update_device_list(const store::DeviceListRecord& record) const override;
  store::StoreTask<void> update_device_lists(std::span<const store::DeviceListRecord> records) const override;
  store::StoreTask<std::optional<store::DeviceListRecord>> get_device_list(std::string_view user) const override;
  store::StoreTask<std::vector<store::DeviceListRecord>> get_device_lists_batch(
      std::span<const store::SharedText> users) const override;
  store::StoreTask<void> delete_device_list(std::string_view user) const override;
  store::StoreTask<std::optional<store::Bytes>> get_group_metadata(std::string_view group) const override;
  store::StoreTask<void> put_group_metadata(std::string_view group, store::Bytes info) const override;
  store::StoreTask<void> delete_group_metadata(std::string_view group) const override;
  store::StoreTask<std::optional<store::TcTokenEntry>> get_tc_token(std::string_view contact) const override;
  store::StoreTask<std::vector<std::optional<store::TcTokenEntry>>> get_tc_tokens_batch(
      std::span<const store::SharedText> contacts) const override;
  store::StoreTask<void> put_tc_token(std::string_view contact, const store::TcTokenEntry& entry) const override;
  store::StoreTask<void> delete_tc_token(std::string_view contact) const override;
  store::StoreTask<std::vector<store::SharedText>> list_tc_token_jids() const override;
  store::StoreTask<std::uint64_t> delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                           std::int64_t sender_cutoff) const override;
  store::StoreTask<void> put_tc_token_keep_newest(std::string_view contact,
                                                  std::int64_t sender_timestamp) const override;
  store::StoreTask<void> store_received_tc_token(std::string_view contact, store::Bytes token,
                                                 std::int64_t token_timestamp) const override;
  store::StoreTask<void> store_sent_message(std::string_view chat, std::string_view message_id,
                                            store::Bytes payload) const override;
  store::StoreTask<std::optional<store::Bytes>> get_sent_message(std::string_view chat,
                                                                 std::string_view message_id) const override;
  store::StoreTask<std::optional<store::Bytes>> take_sent_message(std::string_view chat,
                                                                  std::string_view message_id) const override;
  store::StoreTask<std::uint64_t> delete_expired_sent_messages(std::int64_t cutoff) const override;
  store::StoreTask<void> store_pending_inbound(std::string_view chat, std::string_view sender, std::string_view id,
                                               store::Bytes message) const override;
  store::StoreTask<std::optional<store::Bytes>> get_pending_inbound(std::string_view chat, std::string_view sender,
                                                                    std::string_view id) const override;
  store::StoreTask<void> delete_pending_inbound(std::string_view chat, std::string_view sender,
                                                std::string_view id) const override;
  store::StoreTask<std::uint64_t> delete_expired_pending_inbound(std::int64_t cutoff) const override;
  store::StoreTask<std::optional<store::PendingInboundRecord>> read_pending_inbound_bounded(
      const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const override;
  store::StoreTask<std::optional<store::GroupPendingMatch>> read_pending_inbound_group_bounded(
      const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const override;
  store::StoreTask<store::PendingCasOutcome> replace_pending_inbound_if(const store::PendingInboundKey& key,
                                                                        store::PayloadFingerprint expected,
                                                                        store::PendingInboundRecord replacement,
                                                                        std::uint64_t limit) const override;
  store::StoreTask<store::PendingCasOutcome> delete_pending_inbound_if(const store::PendingInboundKey& key,
                                                                       store::PayloadFingerprint expected,
                                                                       store::OwnerHandle owner,
                                                                       std::uint64_t limit) const override;
  store::StoreTask<void> store_pending_inbound_batch(
      std::span<const store::PendingInboundEntry> entries) const override;
  store::StoreTask<void> delete_pending_inbound_batch(std::span<const store::PendingInboundKey> keys) const override;

  // DeviceBackend (initialize_mobile_device is the contract's own).
  store::StoreTask<void> save_device_data(const store::Device& device) const override;
  store::StoreTask<std::optional<store::Device>> load_device_data() const override;
  store::StoreTask<bool> device_exists() const override;
  store::StoreTask<std::int32_t> create_new_device(const store::Device& fresh) const override;
  // A consistent copy of the whole database beside it, named <db_path>.snapshot-<unix seconds>-<name>, with
  // the metadata (when given) in a ".json" file beside the copy. Runs on a connection of its own while
  // writes go on; a failed attempt leaves no empty target behind.
  store::StoreTask<void> create_snapshot(std::string_view name,
                                         std::optional<std::string_view> metadata) const override;
  // Page and free-list counts, a page-cache estimate and the write-ahead log size; never waits.
  store::StoreTask<store::DatabaseStats> database_stats() const override;
  // Planner statistics, a WAL checkpoint and, when configured, an incremental vacuum.
  store::StoreTask<void> maintenance() const override;

  [[nodiscard]] const std::shared_ptr<const sqlite_storage_internal::StoreShared>& shared() const noexcept {
    return shared_;
  }

 private:
  std::shared_ptr<const sqlite_storage_internal::StoreShared> shared_;
  std::int32_t device_id_;
};

}  // namespace orvalis::sqlite_storage
