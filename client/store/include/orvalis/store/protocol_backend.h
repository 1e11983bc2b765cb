// The protocol part of the store contract: which group devices hold the account's sender key, LID to
// phone-number mappings, retry base keys, the device lists of contacts, group metadata, trusted-contact
// tokens, sent payloads kept for retries, and the journal of decrypted inbound messages that wait for their
// commit (with size-bounded reads and compare-and-swap).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/store/types.h"
#include "zadazi/store/device_topology.h"

namespace orvalis::store {

struct SenderKeyDeviceStatus {
  SharedText device;
  bool has_key = false;  // false: the device must be sent a fresh distribution message
};

struct LidPnMapping {
  std::string lid;              // user part of the LID
  std::string phone_number;     // user part of the phone-number address
  std::int64_t created_at = 0;  // Unix seconds, as the caller gives them
  std::string learning_source;
  std::int64_t updated_at = 0;

  friend bool operator==(const LidPnMapping&, const LidPnMapping&) = default;
};

// One device list type for the registry's cache and the store.
using DeviceInfo = zadazi::store::DeviceInfo;
using DeviceListRecord = zadazi::store::DeviceListRecord;

// A trusted-contact token: the one received from the contact with its time, and when the account last sent
// its own. An empty token means none was received.
struct TcTokenEntry {
  Bytes token;
  std::int64_t token_timestamp = 0;
  std::optional<std::int64_t> sender_timestamp;

  friend bool operator==(const TcTokenEntry&, const TcTokenEntry&) = default;
};

// A journal row's key: a message id is unique only within its chat and sender.
struct PendingInboundKey {
  std::string chat;
  std::string sender;
  std::string id;

  friend bool operator==(const PendingInboundKey&, const PendingInboundKey&) = default;
};

struct PendingInboundEntry {
  std::string chat;
  std::string sender;
  std::string id;
  Bytes message;
};

using PayloadDigest = std::array<std::uint8_t, 32>;  // SHA-256
// Absent stands for "no row".
using PayloadFingerprint = std::optional<PayloadDigest>;
// The caller's own object, handed back untouched in every record the store builds.
using OwnerHandle = std::shared_ptr<const void>;

struct PendingInboundRecord {
  Bytes payload;
  OwnerHandle owner;
  // Records the store returns always carry the digest of their payload.
  PayloadFingerprint digest;
};

// A group journal row found under another spelling of the sender: the stored sender text and the record.
struct GroupPendingMatch {
  std::string stored_sender;
  PendingInboundRecord record;
};

enum class PendingCasOutcome : std::uint8_t {
  Applied = 0,   // the row now holds what the caller asked for (possibly without a write)
  Conflict = 1,  // the row held something other than expected; nothing was written
};

// Slots in the contract's order. Group, device, contact, chat and address arguments are text forms of
// addresses, compared as opaque strings.
class ProtocolBackend {
 public:
  virtual ~ProtocolBackend() = default;

  virtual StoreTask<std::vector<SenderKeyDeviceStatus>> get_sender_key_devices(std::string_view group) const = 0;
  // The newest call wins for every device it names; a device named twice takes the later flag.
  virtual StoreTask<void> set_sender_key_status(std::string_view group,
                                                std::span<const SenderKeyDeviceStatus> devices) const = 0;
  virtual StoreTask<void> clear_sender_key_devices(std::string_view group) const = 0;
  // The devices lose their rows in every group.
  virtual StoreTask<void> delete_sender_key_device_rows(std::span<const SharedText> devices) const = 0;
  virtual StoreTask<void> clear_all_sender_key_devices() const = 0;

  virtual StoreTask<std::optional<LidPnMapping>> get_lid_mapping(std::string_view lid) const = 0;
  // The mapping of that phone number updated last.
  virtual StoreTask<std::optional<LidPnMapping>> get_pn_mapping(std::string_view phone_number) const = 0;
  // Through put_lid_mappings.
  virtual StoreTask<void> put_lid_mapping(const LidPnMapping& mapping) const;
  // A stored LID keeps its created_at and takes everything else.
  virtual StoreTask<void> put_lid_mappings(std::span<const LidPnMapping> mappings) const = 0;
  virtual StoreTask<std::vector<LidPnMapping>> get_all_lid_mappings() const = 0;

  // A second save of the same key keeps the first save's time.
  virtual StoreTask<void> save_base_key(std::string_view address, std::string_view message_id,
                                        std::span<const std::uint8_t> base_key) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_base_key(std::string_view address, std::string_view message_id) const = 0;
  virtual StoreTask<void> delete_base_key(std::string_view address, std::string_view message_id) const = 0;
  // Removes the keys saved before `cutoff` (Unix seconds); answers how many.
  virtual StoreTask<std::uint64_t> delete_expired_base_keys(std::int64_t cutoff) const = 0;

  // Replaces the user's stored list whole (an absent phash or raw id clears the stored one).
  virtual StoreTask<void> update_device_list(const DeviceListRecord& record) const = 0;
  virtual StoreTask<void> update_device_lists(std::span<const DeviceListRecord> records) const = 0;
  virtual StoreTask<std::optional<DeviceListRecord>> get_device_list(std::string_view user) const = 0;
  // Users without a list are left out; the order is not part of the contract.
  virtual StoreTask<std::vector<DeviceListRecord>> get_device_lists_batch(std::span<const SharedText> users) const = 0;
  virtual StoreTask<void> delete_device_list(std::string_view user) const = 0;

  virtual StoreTask<std::optional<Bytes>> get_group_metadata(std::string_view group) const = 0;
  virtual StoreTask<void> put_group_metadata(std::string_view group, Bytes info) const = 0;
  virtual StoreTask<void> delete_group_metadata(std::string_view group) const = 0;

  virtual StoreTask<std::optional<TcTokenEntry>> get_tc_token(std::string_view contact) const = 0;
  // One element per requested contact, in request order.
  virtual StoreTask<std::vector<std::optional<TcTokenEntry>>> get_tc_tokens_batch(
      std::span<const SharedText> contacts) const = 0;
  // Writes every column (an entry without a sender time clears the stored one).
  virtual StoreTask<void> put_tc_token(std::string_view contact, const TcTokenEntry& entry) const = 0;
  virtual StoreTask<void> delete_tc_token(std::string_view contact) const = 0;
  virtual StoreTask<std::vector<SharedText>> list_tc_token_jids() const = 0;
  // Removes the rows whose received token is empty or older than `token_cutoff` and whose sender time is
  // absent or older than `sender_cutoff`; answers how many.
  virtual StoreTask<std::uint64_t> delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                            std::int64_t sender_cutoff) const = 0;
  // The account sent its token at `sender_timestamp`: the stored sender time never moves back.
  virtual StoreTask<void> put_tc_token_keep_newest(std::string_view contact, std::int64_t sender_timestamp) const = 0;
  // A token received from the contact; a stored non-empty token of a later time stays.
  virtual StoreTask<void> store_received_tc_token(std::string_view contact, Bytes token,
                                                  std::int64_t token_timestamp) const = 0;

  virtual StoreTask<void> store_sent_message(std::string_view chat, std::string_view message_id,
                                             Bytes payload) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_sent_message(std::string_view chat,
                                                           std::string_view message_id) const = 0;
  // Read and removed in one step: of two concurrent takes one gets the payload.
  virtual StoreTask<std::optional<Bytes>> take_sent_message(std::string_view chat,
                                                            std::string_view message_id) const = 0;
  virtual StoreTask<std::uint64_t> delete_expired_sent_messages(std::int64_t cutoff) const = 0;

  // Storing a key again replaces the message and restarts its age.
  virtual StoreTask<void> store_pending_inbound(std::string_view chat, std::string_view sender, std::string_view id,
                                                Bytes message) const = 0;
  virtual StoreTask<std::optional<Bytes>> get_pending_inbound(std::string_view chat, std::string_view sender,
                                                              std::string_view id) const = 0;
  virtual StoreTask<void> delete_pending_inbound(std::string_view chat, std::string_view sender,
                                                 std::string_view id) const = 0;
  virtual StoreTask<std::uint64_t> delete_expired_pending_inbound(std::int64_t cutoff) const = 0;
  // The payload only when it is a blob of at most `limit` bytes (else StoreError::Validation), with its
  // digest; a longer payload is never read into memory.
  virtual StoreTask<std::optional<PendingInboundRecord>> read_pending_inbound_bounded(const PendingInboundKey& key,
                                                                                      std::uint64_t limit,
                                                                                      OwnerHandle owner) const = 0;
  // As above for a group message whose row may name the sender in another form of the same address.
  virtual StoreTask<std::optional<GroupPendingMatch>> read_pending_inbound_group_bounded(const PendingInboundKey& key,
                                                                                         std::uint64_t limit,
                                                                                         OwnerHandle owner) const = 0;
  // Writes the replacement only when the row still holds what `expected` fingerprints (absent: no row).
  virtual StoreTask<PendingCasOutcome> replace_pending_inbound_if(const PendingInboundKey& key,
                                                                  PayloadFingerprint expected,
                                                                  PendingInboundRecord replacement,
                                                                  std::uint64_t limit) const = 0;
  virtual StoreTask<PendingCasOutcome> delete_pending_inbound_if(const PendingInboundKey& key,
                                                                 PayloadFingerprint expected, OwnerHandle owner,
                                                                 std::uint64_t limit) const = 0;
  // All or nothing.
  virtual StoreTask<void> store_pending_inbound_batch(std::span<const PendingInboundEntry> entries) const = 0;
  virtual StoreTask<void> delete_pending_inbound_batch(std::span<const PendingInboundKey> keys) const = 0;
};

}  // namespace orvalis::store
