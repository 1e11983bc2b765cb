#include "internal/pending_rows.h"

#include <zadazi/binary/jid.h>
#include <zadazi/crypto/digest.h>

#include <algorithm>
#include <limits>

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::string_view kGuardedRead =
    "SELECT typeof(message) AS storage_type, CASE WHEN typeof(message) = 'blob' THEN length(message) ELSE NULL END "
    "AS byte_len, CASE WHEN typeof(message) = 'blob' THEN CASE WHEN length(message) <= ? THEN message ELSE NULL END "
    "ELSE NULL END AS payload FROM pending_inbound_messages WHERE device_id = ? AND chat = ? AND sender = ? AND id = ?";

store::StoreError validation(std::string text) { return store::StoreError::validation(std::move(text)); }

// The address with device and agent cleared; equal when user, server and integrator are.
struct SenderIdentity {
  std::string user;
  zadazi::binary::JidServer server;
  std::uint16_t integrator;
  friend bool operator==(const SenderIdentity&, const SenderIdentity&) = default;
};

std::optional<SenderIdentity> identity_of(std::string_view text) {
  auto jid = zadazi::binary::parse_jid(text);
  if (!jid) return std::nullopt;
  return SenderIdentity{std::string(jid->user.view()), jid->server, jid->integrator};
}

}  // namespace

SqlResult<Unit> replace_pending_inbound_row(sql::Connection& c, std::string_view chat, std::string_view sender,
                                            std::string_view id, std::span<const std::uint8_t> message,
                                            std::int32_t device, std::int64_t now) {
  return unit_of(execute_cached(
      c,
      "REPLACE INTO pending_inbound_messages (chat, sender, id, message, device_id, inserted_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      [&](sql::Statement& s) {
        s.bind_text(chat).bind_text(sender).bind_text(id).bind_blob(message).bind_i32(device).bind_i64(now);
      }));
}

SqlResult<Unit> delete_pending_inbound_row(sql::Connection& c, std::string_view chat, std::string_view sender,
                                           std::string_view id, std::int32_t device) {
  return unit_of(execute_cached(
      c, "DELETE FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ?",
      [&](sql::Statement& s) { s.bind_text(chat).bind_text(sender).bind_text(id).bind_i32(device); }));
}

std::expected<std::optional<store::PendingInboundRecord>, Failure> read_pending_payload_bounded(
    sql::Connection& c, std::int32_t device, std::string_view chat, std::string_view sender, std::string_view id,
    std::uint64_t limit, const store::OwnerHandle& owner) {
  using Answer = std::expected<std::optional<store::PendingInboundRecord>, Failure>;
  const auto clamped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto stmt = c.cached(kGuardedRead);
  if (!stmt) return Answer(std::unexpect, Failure(std::move(stmt).error()));
  (*stmt)->bind_i64(clamped).bind_i32(device).bind_text(chat).bind_text(sender).bind_text(id);
  auto found = (*stmt)->step();
  if (!found) return Answer(std::unexpect, Failure(std::move(found).error()));
  if (!*found) return std::optional<store::PendingInboundRecord>();
  const sql::Row row = (*stmt)->row();
  auto type = row.text(0);
  if (!type) return Answer(std::unexpect, Failure(std::move(type).error()));
  if (*type != "blob") return Answer(std::unexpect, Failure(validation("pending inbound payload is not a BLOB")));
  auto length = row.i64(1);
  if (!length) return Answer(std::unexpect, Failure(std::move(length).error()));
  auto payload = row.opt_blob(2);
  if (!payload) return Answer(std::unexpect, Failure(std::move(payload).error()));
  if (!*payload) {
    return Answer(std::unexpect, Failure(validation("pending inbound payload length " + std::to_string(*length) +
                                                    " exceeds limit " + std::to_string(limit))));
  }
  store::PendingInboundRecord record;
  record.digest = zadazi::crypto::sha256(**payload);
  record.payload = Bytes::from_vector(std::move(**payload));
  record.owner = owner;
  return std::optional<store::PendingInboundRecord>(std::move(record));
}

StoreResult<std::optional<std::string>> resolve_group_pending_sender(std::string_view requested,
                                                                     std::span<const std::optional<std::string>> listed) {
  if (requested.size() > kGroupSenderBytesMax) return std::unexpected(validation("group pending sender exceeds bound"));
  const auto wanted = identity_of(requested);
  if (!wanted) return std::unexpected(validation("invalid group pending sender"));
  std::optional<std::string> match;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i == kGroupSendersMax) return std::unexpected(validation("pending group sender count exceeds bound"));
    const auto& sender = listed[i];
    if (!sender || sender->size() > kGroupSenderBytesMax) {
      return std::unexpected(validation("pending group sender metadata exceeds bound"));
    }
    const auto identity = identity_of(*sender);
    if (!identity) return std::unexpected(validation("invalid pending group sender metadata"));
    if (*identity != *wanted) continue;
    if (match) return std::unexpected(validation("ambiguous pending group sender aliases"));
    match = *sender;
  }
  return match;
}

}  // namespace orvalis::sqlite_storage_internal
