// A store that hands every operation to another one; tests derive from it to change a few operations
// (failures, dropped answers) while the rest stay real.
#pragma once

#include <orvalis/store/backend.h>

#include <memory>
#include <utility>

namespace orvalis::store::testing {

class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::shared_ptr<const Backend> inner) : inner_(std::move(inner)) {}

  StoreTask<void> identity_write(std::string_view address, const IdentityKey& key) const override {
    return inner_->identity_write(address, key);
  }
  StoreTask<void> put_identities_batch(std::span<const AddressIdentity> entries) const override {
    return inner_->put_identities_batch(entries);
  }
  StoreTask<std::optional<IdentityKey>> load_identity(std::string_view address) const override {
    return inner_->load_identity(address);
  }
  StoreTask<void> delete_identity(std::string_view address) const override { return inner_->delete_identity(address); }
  StoreTask<void> delete_identities_batch(std::span<const SharedText> addresses) const override {
    return inner_->delete_identities_batch(addresses);
  }
  StoreTask<std::optional<Bytes>> get_session(std::string_view address) const override {
    return inner_->get_session(address);
  }
  StoreTask<void> session_write(std::string_view address, Bytes record) const override {
    return inner_->session_write(address, std::move(record));
  }
  StoreTask<void> put_sessions_batch(std::span<const AddressRecord> entries) const override {
    return inner_->put_sessions_batch(entries);
  }
  StoreTask<std::vector<AddressRecord>> get_sessions_batch(std::span<const SharedText> addresses) const override {
    return inner_->get_sessions_batch(addresses);
  }
  StoreTask<void> delete_session(std::string_view address) const override { return inner_->delete_session(address); }
  StoreTask<void> delete_sessions_batch(std::span<const SharedText> addresses) const override {
    return inner_->delete_sessions_batch(addresses);
  }
  StoreTask<bool> has_session(std::string_view address) const override { return inner_->has_session(address); }
  StoreTask<bool> has_sessions_or_identities_for_user(std::string_view user) const override {
    return inner_->has_sessions_or_identities_for_user(user);
  }
  StoreTask<std::vector<SharedText>> list_addresses_for_user(std::string_view user) const override {
    return inner_->list_addresses_for_user(user);
  }
  StoreTask<void> store_prekey(std::uint32_t id, Bytes record, bool uploaded) const override {
    return inner_->store_prekey(id, std::move(record), uploaded);
  }
  StoreTask<void> store_prekeys_batch(std::span<const PreKeyEntry> entries, bool uploaded) const override {
    return inner_->store_prekeys_batch(entries, uploaded);
  }
  StoreTask<std::optional<Bytes>> load_prekey(std::uint32_t id) const override { return inner_->load_prekey(id); }
  StoreTask<std::vector<PreKeyEntry>> load_prekeys_batch(std::span<const std::uint32_t> ids) const override {
    return inner_->load_prekeys_batch(ids);
  }
  StoreTask<void> mark_prekeys_uploaded(std::span<const std::uint32_t> ids) const override {
    return inner_->mark_prekeys_uploaded(ids);
  }
  StoreTask<void> remove_prekey(std::uint32_t id) const override { return inner_->remove_prekey(id); }
  StoreTask<void> remove_prekeys_batch(std::span<const std::uint32_t> ids) const override {
    return inner_->remove_prekeys_batch(ids);
  }
  StoreTask<std::optional<std::uint32_t>> max_prekey_id() const override { return inner_->max_prekey_id(); }
  StoreTask<void> store_signed_prekey(std::uint32_t id, Bytes record) const override {
    return inner_->store_signed_prekey(id, std::move(record));
  }
  StoreTask<std::optional<Bytes>> load_signed_prekey(std::uint32_t id) const override {
    return inner_->load_signed_prekey(id);
  }
  StoreTask<std::vector<PreKeyEntry>> load_signed_prekeys() const override { return inner_->load_signed_prekeys(); }
  StoreTask<void> remove_signed_prekey(std::uint32_t id) const override { return inner_->remove_signed_prekey(id); }
  StoreTask<void> put_sender_key(std::string_view address, Bytes record) const override {
    return inner_->put_sender_key(address, std::move(record));
  }
  StoreTask<void> put_sender_keys_batch(std::span<const AddressRecord> entries) const override {
    return inner_->put_sender_keys_batch(entries);
  }
  StoreTask<std::optional<Bytes>> get_sender_key(std::string_view address) const override {
    return inner_->get_sender_key(address);
  }
  StoreTask<void> delete_sender_key(std::string_view address) const override {
    return inner_->delete_sender_key(address);
  }
  StoreTask<void> delete_sender_keys_batch(std::span<const SharedText> addresses) const override {
    return inner_->delete_sender_keys_batch(addresses);
  }
  StoreTask<std::optional<AppStateSyncKey>> get_app_state_sync_key(
      std::span<const std::uint8_t> key_id) const override {
    return inner_->get_app_state_sync_key(key_id);
  }
  StoreTask<void> set_app_state_sync_key(std::span<const std::uint8_t> key_id,
                                         const AppStateSyncKey& key) const override {
    return inner_->set_app_state_sync_key(key_id, key);
  }
  StoreTask<std::optional<HashState>> get_app_state_version(std::string_view name) const override {
    return inner_->get_app_state_version(name);
  }
  StoreTask<void> delete_app_state_version(std::string_view name) const override {
    return inner_->delete_app_state_version(name);
  }
  StoreTask<void> set_app_state_version(std::string_view name, const HashState& state) const override {
    return inner_->set_app_state_version(name, state);
  }
  StoreTask<void> put_app_state_mutation_macs(std::string_view name, std::uint64_t version,
                                              std::span<const MutationMac> macs) const override {
    return inner_->put_app_state_mutation_macs(name, version, macs);
  }
  StoreTask<std::optional<Bytes>> get_app_state_mutation_mac(std::string_view name,
                                                             std::span<const std::uint8_t> index_mac) const override {
    return inner_->get_app_state_mutation_mac(name, index_mac);
  }
  StoreTask<MutationMacMap> get_app_state_mutation_macs(std::string_view name,
                                                        std::span<const Bytes> index_macs) const override {
    return inner_->get_app_state_mutation_macs(name, index_macs);
  }
  StoreTask<void> delete_app_state_mutation_macs(std::string_view name,
                                                 std::span<const Bytes> index_macs) const override {
    return inner_->delete_app_state_mutation_macs(name, index_macs);
  }
  StoreTask<void> commit_app_state_patch(std::string_view name, const HashState& state, std::span<const Bytes> removed,
                                         std::span<const MutationMac> added) const override {
    return inner_->commit_app_state_patch(name, state, removed, added);
  }
  StoreTask<void> clear_mutation_macs(std::string_view name) const override {
    return inner_->clear_mutation_macs(name);
  }
  StoreTask<std::optional<Bytes>> latest_app_state_sync_key_id() const override {
    return inner_->latest_app_state_sync_key_id();
  }
  StoreTask<std::vector<SenderKeyDeviceStatus>> get_sender_key_devices(std::string_view group) const override {
    return inner_->get_sender_key_devices(group);
  }
  StoreTask<void> set_sender_key_status(std::string_view group,
                                        std::span<const SenderKeyDeviceStatus> devices) const override {
    return inner_->set_sender_key_status(group, devices);
  }
  StoreTask<void> clear_sender_key_devices(std::string_view group) const override {
    return inner_->clear_sender_key_devices(group);
  }
  StoreTask<void> delete_sender_key_device_rows(std::span<const SharedText> devices) const override {
    return inner_->delete_sender_key_device_rows(devices);
  }
  StoreTask<void> clear_all_sender_key_devices() const override { return inner_->clear_all_sender_key_devices(); }
  StoreTask<std::optional<LidPnMapping>> get_lid_mapping(std::string_view lid) const override {
    return inner_->get_lid_mapping(lid);
  }
  StoreTask<std::optional<LidPnMapping>> get_pn_mapping(std::string_view phone_number) const override {
    return inner_->get_pn_mapping(phone_number);
  }
  StoreTask<void> put_lid_mapping(const LidPnMapping& mapping) const override {
    return inner_->put_lid_mapping(mapping);
  }
  StoreTask<void> put_lid_mappings(std::span<const LidPnMapping> mappings) const override {
    return inner_->put_lid_mappings(mappings);
  }
  StoreTask<std::vector<LidPnMapping>> get_all_lid_mappings() const override { return inner_->get_all_lid_mappings(); }
  StoreTask<void> save_base_key(std::string_view address, std::string_view message_id,
                                std::span<const std::uint8_t> base_key) const override {
    return inner_->save_base_key(address, message_id, base_key);
  }
  StoreTask<std::optional<Bytes>> get_base_key(std::string_view address, std::string_view message_id) const override {
    return inner_->get_base_key(address, message_id);
  }
  StoreTask<void> delete_base_key(std::string_view address, std::string_view message_id) const override {
    return inner_->delete_base_key(address, message_id);
  }
  StoreTask<std::uint64_t> delete_expired_base_keys(std::int64_t cutoff) const override {
    return inner_->delete_expired_base_keys(cutoff);
  }
  StoreTask<void> update_device_list(const DeviceListRecord& record) const override {
    return inner_->update_device_list(record);
  }
  StoreTask<void> update_device_lists(std::span<const DeviceListRecord> records) const override {
    return inner_->update_device_lists(records);
  }
  StoreTask<std::optional<DeviceListRecord>> get_device_list(std::string_view user) const override {
    return inner_->get_device_list(user);
  }
  StoreTask<std::vector<DeviceListRecord>> get_device_lists_batch(std::span<const SharedText> users) const override {
    return inner_->get_device_lists_batch(users);
  }
  StoreTask<void> delete_device_list(std::string_view user) const override { return inner_->delete_device_list(user); }
  StoreTask<std::optional<Bytes>> get_group_metadata(std::string_view group) const override {
    return inner_->get_group_metadata(group);
  }
  StoreTask<void> put_group_metadata(std::string_view group, Bytes info) const override {
    return inner_->put_group_metadata(group, std::move(info));
  }
  StoreTask<void> delete_group_metadata(std::string_view group) const override {
    return inner_->delete_group_metadata(group);
  }
  StoreTask<std::optional<TcTokenEntry>> get_tc_token(std::string_view contact) const override {
    return inner_->get_tc_token(contact);
  }
  StoreTask<std::vector<std::optional<TcTokenEntry>>> get_tc_tokens_batch(
      std::span<const SharedText> contacts) const override {
    return inner_->get_tc_tokens_batch(contacts);
  }
  StoreTask<void> put_tc_token(std::string_view contact, const TcTokenEntry& entry) const override {
    return inner_->put_tc_token(contact, entry);
  }
  StoreTask<void> delete_tc_token(std::string_view contact) const override { return inner_->delete_tc_token(contact); }
  StoreTask<std::vector<SharedText>> list_tc_token_jids() const override { return inner_->list_tc_token_jids(); }
  StoreTask<std::uint64_t> delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                    std::int64_t sender_cutoff) const override {
    return inner_->delete_expired_tc_tokens(token_cutoff, sender_cutoff);
  }
  StoreTask<void> put_tc_token_keep_newest(std::string_view contact, std::int64_t sender_timestamp) const override {
    return inner_->put_tc_token_keep_newest(contact, sender_timestamp);
  }
  StoreTask<void> store_received_tc_token(std::string_view contact, Bytes token,
                                          std::int64_t token_timestamp) const override {
    return inner_->store_received_tc_token(contact, std::move(token), token_timestamp);
  }
  StoreTask<void> store_sent_message(std::string_view chat, std::string_view message_id, Bytes payload) const override {
    return inner_->store_sent_message(chat, message_id, std::move(payload));
  }
  StoreTask<std::optional<Bytes>> get_sent_message(std::string_view chat, std::string_view message_id) const override {
    return inner_->get_sent_message(chat, message_id);
  }
  StoreTask<std::optional<Bytes>> take_sent_message(std::string_view chat, std::string_view message_id) const override {
    return inner_->take_sent_message(chat, message_id);
  }
  StoreTask<std::uint64_t> delete_expired_sent_messages(std::int64_t cutoff) const override {
    return inner_->delete_expired_sent_messages(cutoff);
  }
  StoreTask<void> store_pending_inbound(std::string_view chat, std::string_view sender, std::string_view id,
                                        Bytes message) const override {
    return inner_->store_pending_inbound(chat, sender, id, std::move(message));
  }
  StoreTask<std::optional<Bytes>> get_pending_inbound(std::string_view chat, std::string_view sender,
                                                      std::string_view id) const override {
    return inner_->get_pending_inbound(chat, sender, id);
  }
  StoreTask<void> delete_pending_inbound(std::string_view chat, std::string_view sender,
                                         std::string_view id) const override {
    return inner_->delete_pending_inbound(chat, sender, id);
  }
  StoreTask<std::uint64_t> delete_expired_pending_inbound(std::int64_t cutoff) const override {
    return inner_->delete_expired_pending_inbound(cutoff);
  }
  StoreTask<std::optional<PendingInboundRecord>> read_pending_inbound_bounded(const PendingInboundKey& key,
                                                                              std::uint64_t limit,
                                                                              OwnerHandle owner) const override {
    return inner_->read_pending_inbound_bounded(key, limit, std::move(owner));
  }
  StoreTask<std::optional<GroupPendingMatch>> read_pending_inbound_group_bounded(const PendingInboundKey& key,
                                                                                 std::uint64_t limit,
                                                                                 OwnerHandle owner) const override {
    return inner_->read_pending_inbound_group_bounded(key, limit, std::move(owner));
  }
  StoreTask<PendingCasOutcome> replace_pending_inbound_if(const PendingInboundKey& key, PayloadFingerprint expected,
                                                          PendingInboundRecord replacement,
                                                          std::uint64_t limit) const override {
    return inner_->replace_pending_inbound_if(key, std::move(expected), std::move(replacement), limit);
  }
  StoreTask<PendingCasOutcome> delete_pending_inbound_if(const PendingInboundKey& key, PayloadFingerprint expected,
                                                         OwnerHandle owner, std::uint64_t limit) const override {
    return inner_->delete_pending_inbound_if(key, std::move(expected), std::move(owner), limit);
  }
  StoreTask<void> store_pending_inbound_batch(std::span<const PendingInboundEntry> entries) const override {
    return inner_->store_pending_inbound_batch(entries);
  }
  StoreTask<void> delete_pending_inbound_batch(std::span<const PendingInboundKey> keys) const override {
    return inner_->delete_pending_inbound_batch(keys);
  }
  StoreTask<void> put_msg_secret(std::string_view chat, std::string_view sender, std::string_view msg_id,
                                 std::span<const std::uint8_t, 32> secret) const override {
    return inner_->put_msg_secret(chat, sender, msg_id, secret);
  }
  StoreTask<void> put_msg_secrets(std::span<const MsgSecretEntry> entries) const override {
    return inner_->put_msg_secrets(entries);
  }
  StoreTask<std::optional<StoredMsgSecret>> get_msg_secret(std::string_view chat, std::string_view sender,
                                                           std::string_view msg_id) const override {
    return inner_->get_msg_secret(chat, sender, msg_id);
  }
  StoreTask<std::optional<MessageSecret>> load_msg_secret(std::string_view chat, std::string_view sender,
                                                          std::string_view msg_id) const override {
    return inner_->load_msg_secret(chat, sender, msg_id);
  }
  StoreTask<std::uint64_t> delete_expired_msg_secrets(std::int64_t now) const override {
    return inner_->delete_expired_msg_secrets(now);
  }
  StoreTask<void> save_device_data(const Device& device) const override { return inner_->save_device_data(device); }
  StoreTask<void> initialize_mobile_device() const override { return inner_->initialize_mobile_device(); }
  StoreTask<std::optional<Device>> load_device_data() const override { return inner_->load_device_data(); }
  StoreTask<bool> device_exists() const override { return inner_->device_exists(); }
  StoreTask<std::int32_t> create_new_device(const Device& fresh) const override {
    return inner_->create_new_device(fresh);
  }
  StoreTask<void> create_snapshot(std::string_view name, std::optional<std::string_view> metadata) const override {
    return inner_->create_snapshot(name, metadata);
  }
  StoreTask<DatabaseStats> database_stats() const override { return inner_->database_stats(); }
  StoreTask<void> maintenance() const override { return inner_->maintenance(); }

 protected:
  std::shared_ptr<const Backend> inner_;
};

}  // namespace orvalis::store::testing
