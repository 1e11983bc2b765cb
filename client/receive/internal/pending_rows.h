// The receive path's pending rows: while an inbound durability hook is registered, each decrypted message's
// journal is written to its row before the Signal state its decryption advanced may reach the disk, and
// deleted once the hook took the message. A delivery that comes again after the ratchet step was made
// durable is served from the row. Every row read and write holds the commit lock.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_schema/message.schema.h"
#include "orvalis/store/protocol_backend.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::receive_internal {

using Contents = std::vector<std::shared_ptr<const message_schema::Message>>;

// (chat, sender, id): in a group chat the sender without device, else the full sender.
[[nodiscard]] store::PendingInboundKey pending_key(const zadazi::stanza::MessageInfo& info);

// A row this commit wrote or found, with what it holds, for the deletion that must find it unchanged.
struct HeldRow {
  store::PendingInboundKey key;
  store::PayloadFingerprint digest;
};

class PendingRows {
 public:
  explicit PendingRows(std::shared_ptr<const store::ProtocolBackend> backend) : backend_(std::move(backend)) {}

  // The messages journalled for this delivery, merged into the row (made when absent). Fails with the
  // store's or the journal's text, or "pending occurrence revision conflict" when the row changed meanwhile.
  [[nodiscard]] zadazi::runtime::Task<std::expected<HeldRow, std::string>> write(
      const zadazi::stanza::MessageInfo& info, const Contents& contents);
  // The messages of the row, none when there is no row.
  struct Found {
    HeldRow row;
    Contents contents;
  };
  [[nodiscard]] zadazi::runtime::Task<std::expected<std::optional<Found>, std::string>> read(
      const zadazi::stanza::MessageInfo& info);
  // Deletes the row only when it still holds what was written; a changed row gives
  // "pending occurrence cleanup revision conflict".
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> remove(const HeldRow& row);

 private:
  std::shared_ptr<const store::ProtocolBackend> backend_;
  zadazi::runtime::AsyncMutex commit_lock_;
};

}  // namespace orvalis::receive_internal
