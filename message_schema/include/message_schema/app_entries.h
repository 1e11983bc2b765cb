// The archive's entries for whole messages: the stored raw bytes of a message are written and read back through
// these (the same codec as the wire, so a stored row and a received message decode alike).
#pragma once

#include <expected>
#include <optional>

#include "message_schema/runtime.h"

namespace message_schema {

struct FavoriteStickerRecord;
struct LidMigrationMapping;
struct Message;
struct MessageKey;
struct StoredStickerRecord;

// A whole stored message, with the usual limits (depth 100, 32 MiB of list elements); the first error discards
// everything decoded before it.
[[nodiscard]] std::expected<Message, DecodeError> decode_message_app(Input bytes);

// One exact-size allocation. A message of 2 GiB or more is not encoded: the archive refuses to store it rather
// than stop the program.
[[nodiscard]] std::optional<Output> encode_to_vec_app(const Message& message);

// The retention accounting's size of a message key; 2 GiB or more stops the program, like every encode.
[[nodiscard]] std::uint32_t encoded_len_checked(const MessageKey& key);

// The worker's stored sticker records, outside any message.
[[nodiscard]] std::expected<StoredStickerRecord, DecodeError> decode_stored_sticker_app(Input bytes);
[[nodiscard]] std::expected<FavoriteStickerRecord, DecodeError> decode_favorite_sticker_app(Input bytes);

// The account's mapping of phone-number addresses to their new addresses, with the usual limits.
[[nodiscard]] std::expected<LidMigrationMapping, DecodeError> decode_lid_migration_mapping(Input bytes);

}  // namespace message_schema
