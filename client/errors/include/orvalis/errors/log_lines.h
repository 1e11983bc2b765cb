// The log lines of the receive path, the retry receipts, app-state synchronisation, the privacy tokens,
// history-sync seeding, secret messages and the bot's pair-code login, each formatted in one place for the
// code that writes it. Addresses are written in their redacted forms, message ids of retry receipts as
// redacted ids; server texts and failures arrive already in their log-safe messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvalis/core/app_state_errors.h"
#include "orvalis/core/client_error.h"
#include "orvalis/errors/messaging_errors.h"
#include "zadazi/appstate/patch_name.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/secret_errors.h"

namespace orvalis::client::log_lines {

inline constexpr std::string_view kAppStateTarget = "Client/AppState";
inline constexpr std::string_view kTcTokenTarget = "Client/TcToken";
inline constexpr std::string_view kMsgSecretTarget = "Client/MsgSecret";
inline constexpr std::string_view kBotPairCodeTarget = "Bot/PairCode";
inline constexpr std::string_view kNodeIoTarget = "orvalis::client::node_io";
inline constexpr std::string_view kReceiveTarget = "orvalis::message::receive";
inline constexpr std::string_view kMsgSecretModule = "orvalis::message::msg_secret";
inline constexpr std::string_view kMessageEditTarget = "orvalis::features::message_edit";

using zadazi::appstate::WAPatchName;

// ---- receive path and receipts ----

// "Failed to encode ack: {}" (warn): the build failure's message.
[[nodiscard]] std::string ack_encode_failed(const StanzaBuildError& error);
// "Failed to encode node transport ack: {}" (warn): the build failure's message.
[[nodiscard]] std::string node_transport_ack_encode_failed(const StanzaBuildError& error);
// "Sending retry receipt #{} for message {} in chat {} from {} (reason: {})" (the attempt, the redacted id,
// the redacted chat and sender, the reason's name).
[[nodiscard]] std::string sending_retry_receipt(std::uint32_t attempt, std::string_view message_id,
                                                const zadazi::binary::Jid& chat, const zadazi::binary::Jid& sender,
                                                RetryReason reason);
// Unknown: "[msg:{}] Message has <unavailable> child (type: {}), requesting from phone via PDO"; any
// other type: "[msg:{}] Message has unrecoverable <unavailable> child (type: {}); skipping futile PDO
// placeholder-resend and acking directly" (info).
[[nodiscard]] std::string unavailable_child(std::string_view message_id, UnavailableType type);

// ---- send fan-out ----

// "Failed to encrypt for device: {:#}. Skipping." (warn): the failure's whole chain.
[[nodiscard]] std::string encrypt_for_device_failed(const zadazi::base::DynError& failure);

// ---- secret messages ----

// "[msg:{}] secret_encrypted_message {} decrypt failed: {}" (warn): the id, the kind, the failure's message.
[[nodiscard]] std::string secret_message_decrypt_failed(std::string_view message_id, zadazi::stanza::SecretEncKind kind,
                                                        std::string_view failure);
// "secret_encrypted_message {} malformed: target_id={} has_payload={} iv_len={} (expected 12)" (warn): the
// optional target id and IV length in their debug forms (Some("id") / None, Some(16) / None).
[[nodiscard]] std::string secret_message_malformed(zadazi::stanza::SecretEncKind kind,
                                                   const std::optional<std::string>& target_id, bool has_payload,
                                                   std::optional<std::size_t> iv_len);

// ---- privacy tokens and history sync ----

// "privacy token for {}: {}" (debug): the peer's redacted address, the kind's name.
[[nodiscard]] std::string privacy_token_chosen(const zadazi::binary::Jid& peer, PrivacyTokenKind kind);
// Why a history batch seeds no message secrets: switched off ("Skipping history-sync msg_secret seed
// (seed_msg_secrets_from_history = false)"), or the Disabled policy ("Skipping history-sync msg_secret seed
// (policy = Disabled)"); none when the batch seeds.
[[nodiscard]] std::optional<std::string> history_secret_seed_skipped(bool seed_from_history, MsgSecretPolicy policy);

// ---- the bot's pair-code login ----

// "Failed to request pair code (server rejection: {})" (warn): the classification in its debug form
// (Some(RateOverlimit), None).
[[nodiscard]] std::string bot_pair_code_failed(const std::optional<IqErrorKind>& rejection);

// ---- app-state synchronisation (debug names of the collections) ----

[[nodiscard]] std::string server_sync_received(std::string_view collection, std::uint64_t version);
[[nodiscard]] std::string sync_task_stopping(WAPatchName collection);
[[nodiscard]] std::string sync_iterations_exceeded(WAPatchName collection, std::uint32_t limit);
[[nodiscard]] std::string sync_response_discarded(WAPatchName collection);
[[nodiscard]] std::string sync_finished(WAPatchName collection, AppStateSyncOutcome outcome, std::uint64_t version);
[[nodiscard]] std::string sync_deferred(WAPatchName collection);
[[nodiscard]] std::string waiting_for_holder(CollectionWriterKind holder, WAPatchName collection);
// What the sync loop writes for a collection the server refused: Conflict with more pages, Conflict that
// is current, Retry and Fatal (the last two with the outcome's debug form).
[[nodiscard]] std::string collection_refused(WAPatchName collection, const PatchSyncError& outcome);

// The lines that say why a scope lapsed.
enum class LapsedStep : std::uint8_t {
  NotReserving,      // "Not reserving {}: {}"
  AppliedPastScope,  // "Batched sync: {} applied but the run outlived its scope ({})"
  StillPaging,       // "Batched sync: stopping with {} still paging ({})"
  NotRebuilding,     // "Batched sync: not rebuilding {} ({})"
  DroppingResponse,  // "Batched sync: dropping the response for {} ({})"
  NotApplying,       // "Batched sync: not applying {} ({})"
  StoppingBefore,    // "Batched sync: stopping before {} ({})"
};
// One collection ([Regular] for a batch step given one), or a batch written as its list ([Regular, RegularLow]).
[[nodiscard]] std::string scope_lapsed(LapsedStep step, std::span<const WAPatchName> collections, ScopeLapse lapse);
// "{}: outcome dropped ({})" (debug): the operation's label, the lapse.
[[nodiscard]] std::string outcome_dropped(std::string_view operation, ScopeLapse lapse);
// "Dirty-bit task cancelled after the offline wait: {}" (debug, the ib handler).
[[nodiscard]] std::string dirty_bit_task_cancelled(ScopeLapse lapse);

}  // namespace orvalis::client::log_lines
