// Incoming acknowledgements ("ack" stanzas) of what the client sent: nacks are logged with a hint, the
// acknowledgement is published, and whatever waits under its id gets it: a task waiting for the stanza, or
// the participant-hash check of a sent group message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "orvalis/core/client_event.h"
#include "orvalis/requests/waiter_table.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

// What acknowledgement handling needs of its client.
class AckContext {
 public:
  virtual ~AckContext() = default;
  [[nodiscard]] virtual WaiterTable& ack_waiters() = 0;
  [[nodiscard]] virtual bool wants_message_ack_events() = 0;
  virtual void publish_message_ack(MessageAckEvent event) = 0;
  // A background refresh of the address's LID mapping.
  virtual void refresh_lid(const zadazi::binary::Jid& address) = 0;
  [[nodiscard]] virtual std::uint64_t current_generation() = 0;
  // The send path's repair of a chat whose participant hash differs from the server's.
  virtual void start_phash_repair(PhashCheck check, std::optional<std::string> ack_id, std::string server_phash) = 0;
  // --- call-link joins: runs with a reply or an ack just before it reaches the task waiting for it ---
  virtual void note_link_join_ack(const zadazi::binary::Node& /*node*/) {}
};

// Signed decimal seconds with an optional sign; none when unreadable.
[[nodiscard]] std::optional<std::chrono::sys_seconds> read_ack_time(std::string_view text) noexcept;

// Logs a nack, publishes the event (when wanted) and takes the waiter of the ack's id.
std::optional<WaiterEntry> handle_ack_stanza(AckContext& ctx, const zadazi::binary::Node& ack);
// The whole handling: LID refresh request, handle_ack_stanza, then the waiter by its kind.
void resolve_ack_waiter(AckContext& ctx, const SharedNode& ack);
void check_phash(AckContext& ctx, const zadazi::binary::Node& ack, PhashCheck check);

}  // namespace orvalis::client
