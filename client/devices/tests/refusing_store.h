// The real store behind a contract that refuses chosen device-list writes, stale-row deletes or sender-key
// clean-ups, for the failures a real file will not produce on demand. Everything else goes to the store.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "orvalis/store/protocol_backend.h"

namespace orvalis::store::testing {

class RefusingStore : public ProtocolBackend {
 public:
  using StoreTask0 = StoreTask<void>;
  explicit RefusingStore(std::shared_ptr<ProtocolBackend> inner) : inner_(std::move(inner)) {}

  std::set<std::string> refuse_lists;    // a write naming one of these users fails whole
  std::set<std::string> refuse_deletes;  // a delete of one of these rows fails
  bool refuse_sender_key_cleanup = false;
  int list_writes = 0;  // calls that reached the store

  StoreTask0 update_device_list(const DeviceListRecord& record) const override {
    if (refuse_lists.contains(*record.user)) return refused();
    ++const_cast<RefusingStore*>(this)->list_writes;
    return inner_->update_device_list(record);
  }
  StoreTask0 update_device_lists(std::span<const DeviceListRecord> records) const override {
    for (const auto& r : records)
      if (refuse_lists.contains(*r.user)) return refused();
    ++const_cast<RefusingStore*>(this)->list_writes;
    return inner_->update_device_lists(records);
  }
  StoreTask0 delete_device_list(std::string_view user) const override {
    if (refuse_deletes.contains(std::string(user))) return refused();
    return inner_->delete_device_list(user);
  }
  StoreTask0 delete_sender_key_device_rows(std::span<const SharedText> devices) const override {
    if (refuse_sender_key_cleanup) return refused();
    return inner_->delete_sender_key_device_rows(devices);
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
  StoreTask<std::optional<DeviceListRecord>> get_device_list(std::string_view user) const override {
    return inner_->get_device_list(user);
  }
  StoreTask<std::vector<DeviceListRecord>> get_device_lists_batch(std::span<const SharedText> users) const override {
    return inner_->get_device_lists_batch(users);
  }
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
    return inner_->read_pending_inbound_bounded(key, limit, owner);
  }
  StoreTask<std::optional<GroupPendingMatch>> read_pending_inbound_group_bounded(const PendingInboundKey& key,
                                                                                 std::uint64_t limit,
                                                                                 OwnerHandle owner) const override {
    return inner_->read_pending_inbound_group_bounded(key, limit, owner);
  }
  StoreTask<PendingCasOutcome> replace_pending_inbound_if(const PendingInboundKey& key, PayloadFingerprint expected,
                                                          PendingInboundRecord replacement,
                                                          std::uint64_t limit) const override {
    return inner_->replace_pending_inbound_if(key, expected, replacement, limit);
  }
  StoreTask<PendingCasOutcome> delete_pending_inbound_if(const PendingInboundKey& key, PayloadFingerprint expected,
                                                         OwnerHandle owner, std::uint64_t limit) const override {
    return inner_->delete_pending_inbound_if(key, expected, owner, limit);
  }
  StoreTask<void> store_pending_inbound_batch(std::span<const PendingInboundEntry> entries) const override {
    return inner_->store_pending_inbound_batch(entries);
  }
  StoreTask<void> delete_pending_inbound_batch(std::span<const PendingInboundKey> keys) const override {
    return inner_->delete_pending_inbound_batch(keys);
  }

 private:
  static StoreTask0 refused() { co_return std::unexpected(StoreError::validation("refused by test")); }

  std::shared_ptr<ProtocolBackend> inner_;
};

}  // namespace orvalis::store::testing
