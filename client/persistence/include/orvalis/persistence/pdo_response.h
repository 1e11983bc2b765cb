// The primary device's answers to peer data operations: the messages it sends back for placeholder-resend
// requests, each matched to the request it answers, and the app-state collections it sends back for snapshot
// recoveries, routed to their ask or queued as unrequested ones. Only the primary device is listened to.
// Every failure is logged and ends the handling of its own result; nothing reaches the caller.
//
// What needs the envelope, the duplicate guard, the event bus or the app-state asks is the host's.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/persistence/pending_pdo_requests.h"
#include "orvalis/persistence/snapshot_recovery_queue.h"
#include "zadazi/binary/jid.h"

namespace message_schema {
struct PdoResponse;
struct WebMessageInfo;
}  // namespace message_schema

namespace orvalis::persistence {

// On the wire: the largest snapshot recovery this client takes, plain and zlib-compressed.
inline constexpr std::uint64_t kSnapshotRecoveryPlainLimit = 67'108'864;
inline constexpr std::uint64_t kSnapshotRecoveryCompressedLimit = 67'176'036;

// A message the primary device sent back.
struct RecoveredMessage {
  std::shared_ptr<const message_schema::WebMessageInfo> info;  // key and content present
  zadazi::binary::Jid chat;                                    // the key's remote address
  std::string message_id;
  bool from_me = false;
  std::optional<std::string> participant;  // the sender of a group or status message, as the record names it
  std::string request_id;                  // of the response; empty when it names none
  SharedPdoRequest request;                // the request it answers (now retired); none when none was outstanding
};

enum class SnapshotAskClaim : std::uint8_t {
  Claimed,     // the ask is marked answered
  Repeat,      // already answered: a copy of it is being handled
  Unrequested  // no such ask
};
struct SnapshotAskAnswer {
  SnapshotAskClaim claim = SnapshotAskClaim::Unrequested;
  zadazi::appstate::WAPatchName collection = zadazi::appstate::WAPatchName::Unknown;
};

// What handing a recovery to the worker did, with the queue's figures right after.
struct SnapshotHandOver {
  SnapshotRecoveryQueue::Offer offer = SnapshotRecoveryQueue::Offer::Queued;
  std::size_t queued = 0;
  std::uint64_t queued_bytes = 0;
};

class PdoResponseHost {
 public:
  virtual ~PdoResponseHost() = default;
  // The account's own phone-number address, when the device has one.
  [[nodiscard]] virtual std::optional<zadazi::binary::Jid> own_phone_number() const = 0;
  // The other form (LID or phone number) of a one-to-one address, from the LID-PN mappings.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<zadazi::binary::Jid>> alternate_address(
      zadazi::binary::Jid address) = 0;
  // Wall-clock milliseconds since the Unix epoch.
  [[nodiscard]] virtual std::int64_t now_ms() const = 0;
  // Builds its envelope, guards against duplicates and publishes it as a received message.
  [[nodiscard]] virtual zadazi::runtime::Task<void> dispatch_recovered_message(RecoveredMessage message) = 0;

  // The outstanding snapshot-recovery asks, by the request id of the ask's request stanza.
  [[nodiscard]] virtual SnapshotAskAnswer claim_snapshot_recovery_ask(std::string_view request_id) = 0;
  virtual void release_snapshot_recovery_ask(std::string_view request_id) = 0;
  // False while the client shuts down: recoveries are then dropped silently.
  [[nodiscard]] virtual bool accepting_recoveries() const = 0;
  // A claimed recovery is always taken; an unrequested one may be refused when the queue is full.
  [[nodiscard]] virtual SnapshotHandOver hand_over_snapshot_recovery(SnapshotRecovery recovery, bool requested) = 0;
};

// `sender` is the sender of the message that carried the response (already known to be this account); both
// references are read until the task ends, so await it directly.
[[nodiscard]] zadazi::runtime::Task<void> handle_pdo_response(const message_schema::PdoResponse& response,
                                                              const zadazi::binary::Jid& sender,
                                                              PendingPdoRequests& pending, PdoResponseHost& host);

}  // namespace orvalis::persistence
