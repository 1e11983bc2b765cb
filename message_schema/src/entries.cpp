#include <cstdlib>

#include "message_schema/app_entries.h"
#include "message_schema/app_state_entries.h"
#include "message_schema/client_payload.schema.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/enum_checks.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/history_sync_entries.h"
#include "message_schema/login_entries.h"
#include "message_schema/message.schema.h"
#include "message_schema/sync_action.schema.h"
#include "message_schema/text_message.schema.h"
#include "message_schema/web_message_info.schema.h"

namespace message_schema {

std::expected<SyncdPatch, DecodeError> decode_app_state_payload(Input bytes) { return decode<SyncdPatch>(bytes); }

std::expected<SyncdSnapshot, DecodeError> decode_app_state_snapshot(Input bytes) {
  return decode<SyncdSnapshot>(bytes);
}

std::expected<std::vector<SyncdMutation>, DecodeError> decode_external_mutations(Input bytes) {
  auto blob = decode<SyncdMutations>(bytes);
  if (!blob) return std::unexpected(blob.error());
  return std::move(blob->mutations);
}

std::expected<SyncdSnapshotRecovery, DecodeError> decode_snapshot_recovery_payload(Input bytes) {
  return decode<SyncdSnapshotRecovery>(bytes);
}

std::expected<SyncActionPayload, DecodeError> decode_sync_action_payload(Input bytes) {
  return decode<SyncActionPayload>(bytes);
}

Output encode_sync_action_payload(std::span<const std::uint8_t> index, const SyncActionValue& value,
                                  std::int32_t version) {
  SizeCache cache;
  const std::uint32_t value_len = value.encoded_len_with_cache(cache);
  const auto version_raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(version));
  const std::uint64_t total = 1 + varint_len(index.size()) + index.size() + 1 + varint_len(value_len) + value_len + 2 +
                              1 + varint_len(version_raw);
  if (total >= kMaxMessageLength) std::abort();  // beyond the 2 GiB protobuf limit: a program fault
  Output out;
  out.reserve(total);
  put_length_delimited(out, 1, index);
  put_key(out, 2, WireType::kLen);
  put_varint(out, value_len);
  value.encode_raw(cache, out);
  put_length_delimited(out, 3, std::span<const std::uint8_t>());
  put_key(out, 4, WireType::kVarint);
  put_varint(out, version_raw);
  return out;
}

std::expected<StatusPrivacyAction, DecodeError> decode_status_privacy_action(Input bytes) {
  return decode<StatusPrivacyAction>(bytes);
}

std::expected<HistorySync, DecodeError> decode_history_sync(Input bytes) { return decode<HistorySync>(bytes); }

std::expected<HistorySyncConversation, DecodeError> decode_history_sync_conversation(Input bytes) {
  return decode<HistorySyncConversation>(bytes);
}

std::expected<WebMessageInfo, DecodeError> decode_web_message_info(Input bytes) {
  return decode<WebMessageInfo>(bytes);
}

std::expected<Message, DecodeError> decode_message_app(Input bytes) { return decode<Message>(bytes); }

std::optional<Output> encode_to_vec_app(const Message& message) {
  SizeCache cache;
  const std::uint32_t len = message.encoded_len_with_cache(cache);
  if (len >= kMaxMessageLength) return std::nullopt;
  Output out;
  out.reserve(len);
  message.encode_raw(cache, out);
  return out;
}

std::expected<StoredStickerRecord, DecodeError> decode_stored_sticker_app(Input bytes) {
  return decode<StoredStickerRecord>(bytes);
}

std::expected<FavoriteStickerRecord, DecodeError> decode_favorite_sticker_app(Input bytes) {
  return decode<FavoriteStickerRecord>(bytes);
}

std::expected<LidMigrationMapping, DecodeError> decode_lid_migration_mapping(Input bytes) {
  return decode<LidMigrationMapping>(bytes);
}

Output encode_login_payload(const ClientPayload& payload) { return encode(payload); }

Output encode_device_props(const CompanionProps& props) { return encode(props); }

bool enum_declares(const EnumInfo& e, std::int32_t value) {
  if (e.open) return true;
  std::uint32_t lo = 0, hi = e.count;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (e.values[mid] < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < e.count && e.values[lo] == value;
}

std::int32_t known_enum_a_from_i32(std::int32_t value) {
  return enum_declares(kEnumInfo_ContextInfoField72_Field1Kind, value) ? value : -1;
}

std::int32_t known_enum_b_from_i32(std::int32_t value) {
  return enum_declares(kEnumInfo_TextMessage_Field9Kind, value) ? value : -1;
}

std::optional<std::int32_t> control_message_type_from_i32(std::int32_t value) {
  if (!enum_declares(kEnumInfo_ControlMessage_ControlMessageType, value)) return std::nullopt;
  return value;
}

std::optional<std::int32_t> stub_kind_is_valid(std::int32_t value) {
  if (!enum_declares(kEnumInfo_WebMessageInfo_StubKind, value)) return std::nullopt;
  return value;
}

std::int32_t web_message_info_kind_known(std::int32_t value) { return stub_kind_is_valid(value).value_or(-1); }

std::uint32_t encoded_len_checked(const MessageKey& key) { return encoded_len(key); }

}  // namespace message_schema
