// The statements of the pending-inbound journal that several operations share, and the matching of a
// group message's sender against the senders its rows were journalled under.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/operations.h"
#include "orvalis/store/protocol_backend.h"

namespace orvalis::sqlite_storage_internal {

// REPLACE: an existing row of the key goes, so the new one's inserted_at is `now`, the store's time of
// this write in Unix seconds.
[[nodiscard]] SqlResult<Unit> replace_pending_inbound_row(sql::Connection& c, std::string_view chat,
                                                          std::string_view sender, std::string_view id,
                                                          std::span<const std::uint8_t> message, std::int32_t device,
                                                          std::int64_t now);
[[nodiscard]] SqlResult<Unit> delete_pending_inbound_row(sql::Connection& c, std::string_view chat,
                                                         std::string_view sender, std::string_view id,
                                                         std::int32_t device);

// The row's payload when it is a blob of at most `limit` bytes, with its SHA-256 and `owner`; none without
// a row. The database decides the length and type, so a longer payload never leaves it.
[[nodiscard]] std::expected<std::optional<store::PendingInboundRecord>, Failure> read_pending_payload_bounded(
    sql::Connection& c, std::int32_t device, std::string_view chat, std::string_view sender, std::string_view id,
    std::uint64_t limit, const store::OwnerHandle& owner);

inline constexpr std::size_t kGroupSenderBytesMax = 128;
inline constexpr std::size_t kGroupSendersMax = 400;

// The one listed sender that names the requested sender's user (device and agent aside), or none.
// Listed entries are NULL when the database found them longer than the bound.
[[nodiscard]] StoreResult<std::optional<std::string>> resolve_group_pending_sender(
    std::string_view requested, std::span<const std::optional<std::string>> listed);

}  // namespace orvalis::sqlite_storage_internal
