// Asking the account's primary device to send back a collection whose snapshot did not validate here: a
// peer data operation of request type 8 sent to the primary, at most one outstanding per collection (the
// processor's pending-recovery table decides under one hold of its lock), resent once when the connection
// changed while it went out. Nothing fails the caller: every refusal and error ends in one warning. Also
// the builder of the other peer data operation, the on-demand history request.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/appstate/peer_messenger.h"
#include "orvalis/appstate/processor.h"

namespace orvalis::appstate {

// "enable_peer_snapshot_recovery".
inline constexpr std::int32_t kPeerSnapshotRecoveryProp = 16329;
inline constexpr std::chrono::seconds kRecoveryConnectionWait{60};
inline constexpr int kRecoverySendAttempts = 2;

// The client's connection as the request sees it.
class RecoveryConnection {
 public:
  virtual ~RecoveryConnection() = default;
  // The server property's text; none when the server never set it.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<std::string>> ab_prop_text(std::int32_t code) = 0;
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
  [[nodiscard]] virtual bool authenticated() const = 0;
  // Completes once the connection is authenticated, or fails with the wait's error text (time out, a
  // lifecycle that left the running state, the client shutting down).
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> wait_authenticated(
      zadazi::runtime::Duration limit) = 0;
};

// The LID user at device 0, else the phone-number user at device 0; "client is not logged in" otherwise.
[[nodiscard]] std::expected<Jid, zadazi::base::DynError> own_primary_jid(const std::optional<Jid>& pn,
                                                                         const std::optional<Jid>& lid);

[[nodiscard]] message_schema::Message build_snapshot_recovery_request(std::string_view collection,
                                                                      std::int64_t unix_millis);
[[nodiscard]] message_schema::Message build_history_on_demand_request(const Jid& chat, std::string oldest_message_id,
                                                                      bool from_me, std::int64_t timestamp_ms,
                                                                      std::int32_t count);

// The property's text turns the feature off when it is "false" (any case) or "0".
[[nodiscard]] bool peer_snapshot_recovery_enabled(const std::optional<std::string>& prop);

// The sending layer: refusals, the primary's address, the session, then the de-duplicated send.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_snapshot_recovery_request(
    AppStateProcessor& processor, PeerMessenger& messenger, RecoveryConnection& connection, std::string collection);

// Acts only on a snapshot MAC failure (mismatch or missing) of a collection other than the block list.
[[nodiscard]] zadazi::runtime::Task<void> request_snapshot_recovery(AppStateProcessor& processor,
                                                                    PeerMessenger& messenger,
                                                                    RecoveryConnection& connection,
                                                                    zadazi::appstate::WAPatchName collection,
                                                                    const zadazi::base::DynError& error);

}  // namespace orvalis::appstate
