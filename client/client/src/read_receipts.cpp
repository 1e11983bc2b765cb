#include "orvalis/client/read_receipts.h"

#include <string>
#include <vector>

#include "internal/receipts.h"
#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"

namespace orvalis::client {

namespace {

// The account keeps its read receipts to itself (its privacy setting, as the device record holds it).
bool keeps_receipts_to_itself(const Client& client) {
  const auto device = client.persistence().device_snapshot();
  return device && device->row.read_receipts_disabled;
}

std::string seconds_now(const Client& client) {
  const std::int64_t ms = client.wall_clock_ms();
  return std::to_string(ms > 0 ? ms / 1000 : 0);
}

}  // namespace

zadazi::runtime::Task<std::expected<void, ClientError>> send_read_receipt(
    Client& client, zadazi::binary::Jid chat, std::optional<zadazi::binary::Jid> participant,
    std::span<const std::string> ids) {
  if (ids.empty() || ids.size() > kReceiptIdsPerStanza)
    co_return std::unexpected(ClientError::internal(zadazi::base::make_error("a read receipt needs 1 to 256 ids")));
  // The ids are copied: the caller's span need not outlive the first suspension.
  const std::vector<std::string> owned(ids.begin(), ids.end());
  const auto node =
      build_read_receipt(chat, participant, owned, seconds_now(client), std::nullopt, keeps_receipts_to_itself(client));
  co_return co_await client.send_node(node);
}

zadazi::runtime::Task<std::expected<void, ClientError>> send_played_receipt(
    Client& client, zadazi::binary::Jid chat, std::optional<zadazi::binary::Jid> participant, std::string id) {
  if (id.empty())
    co_return std::unexpected(ClientError::internal(zadazi::base::make_error("a played receipt needs an id")));
  const std::string ids[] = {std::move(id)};
  const auto node = build_played_receipt(chat, participant, ids, seconds_now(client), keeps_receipts_to_itself(client));
  co_return co_await client.send_node(node);
}

}  // namespace orvalis::client
