// The receive path of one client: what happens to a "message" stanza once its chat's worker takes it off
// the queue. The stanza is classified, its pairwise ("pkmsg", "msg") and sender-key ("skmsg") children are
// decrypted under a processing permit, the Signal state they advanced is flushed, the plaintexts are unpadded
// and decoded, carried sender-key distributions are applied, and each message with content is published as
// ClientEvent::Message once; only then is the delivery receipt (or, where none is due, the transport
// acknowledgement) queued. A stanza that cannot be processed gets a nack with its reason or a retry receipt;
// one whose outcome could not be made durable is left unacknowledged, so the server delivers it again.
//
// install_receive_path installs the routed message entry and the retry receipts on a client before it
// connects; the returned object keeps the path's state (dispatched messages, retry counts) and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zadazi/binary/jid.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive {

struct ReceiveCounters {
  std::atomic<std::uint64_t> dispatched{0};
  std::atomic<std::uint64_t> suppressed_resends{0};
  std::atomic<std::uint64_t> distributions{0};
  std::atomic<std::uint64_t> nacks{0};
  std::atomic<std::uint64_t> retry_receipts{0};
  std::atomic<std::uint64_t> left_for_redelivery{0};
};

class ReceivePath;

// Installs the path on `client` (replacing an earlier one) and returns it.
std::shared_ptr<ReceivePath> install_receive_path(client::Client& client);

[[nodiscard]] const ReceiveCounters& counters(const ReceivePath& path) noexcept;

class OriginalMessageResolver;
struct ControlSlots;
// Set before the client connects: the send path that answers key requests and the history-sync queue.
void set_control_slots(ReceivePath& path, ControlSlots slots);
// Set before the client connects: the application's resolver of secrets the client never stored.
void set_original_message_resolver(ReceivePath& path, std::shared_ptr<OriginalMessageResolver> resolver,
                                   zadazi::runtime::Duration timeout);

// A policy that may drop the retry receipt of a message from another user (not a bot's): it is given the chat,
// the sender and the attempt's count, and answers true to drop it. None: every receipt goes.
using DecryptFailureAdmission = std::function<bool(const zadazi::binary::Jid& chat, const zadazi::binary::Jid& sender,
                                                   std::uint8_t count)>;
void set_decrypt_failure_admission(ReceivePath& path, DecryptFailureAdmission policy);
// Retry receipts counted but not sent: the message's budget was spent, or the policy dropped them.
[[nodiscard]] std::uint64_t retry_receipts_dropped(ReceivePath& path) noexcept;

}  // namespace orvalis::receive
