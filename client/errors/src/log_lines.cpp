#include "orvalis/errors/log_lines.h"

#include <fmt/format.h>

#include "zadazi/binary/error.h"

namespace orvalis::client::log_lines {

using zadazi::appstate::debug_name;
using zadazi::binary::RedactedJid;

std::string ack_encode_failed(const StanzaBuildError& error) { return "Failed to encode ack: " + error.message(); }

std::string node_transport_ack_encode_failed(const StanzaBuildError& error) {
  return "Failed to encode node transport ack: " + error.message();
}

std::string sending_retry_receipt(std::uint32_t attempt, std::string_view message_id, const zadazi::binary::Jid& chat,
                                  const zadazi::binary::Jid& sender, RetryReason reason) {
  return fmt::format("Sending retry receipt #{} for message {} in chat {} from {} (reason: {})", attempt,
                     zadazi::binary::redacted_id(message_id), RedactedJid(chat).to_string(),
                     RedactedJid(sender).to_string(), debug_string(reason));
}

std::string unavailable_child(std::string_view message_id, UnavailableType type) {
  if (type == UnavailableType::Unknown)
    return fmt::format("[msg:{}] Message has <unavailable> child (type: {}), requesting from phone via PDO", message_id,
                       debug_string(type));
  return fmt::format(
      "[msg:{}] Message has unrecoverable <unavailable> child (type: {}); skipping futile PDO placeholder-resend and "
      "acking directly",
      message_id, debug_string(type));
}

std::string encrypt_for_device_failed(const zadazi::base::DynError& failure) {
  return fmt::format("Failed to encrypt for device: {:#}. Skipping.", failure);
}

std::string secret_message_decrypt_failed(std::string_view message_id, zadazi::stanza::SecretEncKind kind,
                                          std::string_view failure) {
  return fmt::format("[msg:{}] secret_encrypted_message {} decrypt failed: {}", message_id, debug_string(kind),
                     failure);
}

std::string secret_message_malformed(zadazi::stanza::SecretEncKind kind, const std::optional<std::string>& target_id,
                                     bool has_payload, std::optional<std::size_t> iv_len) {
  const std::string target = target_id ? "Some(" + zadazi::base::quoted(*target_id) + ")" : std::string("None");
  const std::string iv = iv_len ? fmt::format("Some({})", *iv_len) : std::string("None");
  return fmt::format("secret_encrypted_message {} malformed: target_id={} has_payload={} iv_len={} (expected 12)",
                     debug_string(kind), target, has_payload, iv);
}

std::string privacy_token_chosen(const zadazi::binary::Jid& peer, PrivacyTokenKind kind) {
  return fmt::format("privacy token for {}: {}", RedactedJid(peer).to_string(), debug_string(kind));
}

std::optional<std::string> history_secret_seed_skipped(bool seed_from_history, MsgSecretPolicy policy) {
  if (!seed_from_history) return "Skipping history-sync msg_secret seed (seed_msg_secrets_from_history = false)";
  if (policy == MsgSecretPolicy::Disabled)
    return fmt::format("Skipping history-sync msg_secret seed (policy = {})", debug_string(policy));
  return std::nullopt;
}

std::string bot_pair_code_failed(const std::optional<IqErrorKind>& rejection) {
  return fmt::format("Failed to request pair code (server rejection: {})",
                     rejection ? "Some(" + rejection->debug_string() + ")" : std::string("None"));
}

std::string server_sync_received(std::string_view collection, std::uint64_t version) {
  return fmt::format("Received server_sync for collection '{}' version {}", collection, version);
}

std::string sync_task_stopping(WAPatchName collection) {
  return fmt::format("Stopping app state sync task {}: no usable connection", debug_name(collection));
}

std::string sync_iterations_exceeded(WAPatchName collection, std::uint32_t limit) {
  return fmt::format("App state sync for {} exceeded {} iterations, aborting", debug_name(collection), limit);
}

std::string sync_response_discarded(WAPatchName collection) {
  return fmt::format("Discarding app state sync response for {}: no usable connection", debug_name(collection));
}

std::string sync_finished(WAPatchName collection, AppStateSyncOutcome outcome, std::uint64_t version) {
  return fmt::format("Finished app state sync for {} as {} (final version={})", debug_name(collection),
                     debug_string(outcome), version);
}

std::string sync_deferred(WAPatchName collection) {
  return fmt::format("App state sync for {} was deferred", debug_name(collection));
}

std::string waiting_for_holder(CollectionWriterKind holder, WAPatchName collection) {
  return fmt::format("Waiting for the {} holding {}", debug_string(holder), debug_name(collection));
}

std::string collection_refused(WAPatchName collection, const PatchSyncError& outcome) {
  const auto name = debug_name(collection);
  switch (outcome.kind) {
    case PatchSyncError::Kind::Conflict:
      if (outcome.has_more) return fmt::format("Collection {} conflict has more pages; refetching", name);
      return fmt::format("Collection {} conflict is current with a persisted baseline", name);
    case PatchSyncError::Kind::Retry:
      return fmt::format("Collection {} remains retryable: {}", name, outcome.debug_string());
    case PatchSyncError::Kind::Fatal:
      break;
  }
  return fmt::format("Collection {} was refused: {}", name, outcome.debug_string());
}

namespace {

std::string collections_text(std::span<const WAPatchName> collections, bool batch) {
  if (!batch && collections.size() == 1) return std::string(debug_name(collections.front()));
  std::string out = "[";
  for (std::size_t i = 0; i < collections.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_name(collections[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string scope_lapsed(LapsedStep step, std::span<const WAPatchName> collections, ScopeLapse lapse) {
  const auto why = debug_string(lapse);
  switch (step) {
    case LapsedStep::NotReserving:
      return fmt::format("Not reserving {}: {}", collections_text(collections, false), why);
    case LapsedStep::AppliedPastScope:
      return fmt::format("Batched sync: {} applied but the run outlived its scope ({})",
                         collections_text(collections, true), why);
    case LapsedStep::StillPaging:
      return fmt::format("Batched sync: stopping with {} still paging ({})", collections_text(collections, true), why);
    case LapsedStep::NotRebuilding:
      return fmt::format("Batched sync: not rebuilding {} ({})", collections_text(collections, false), why);
    case LapsedStep::DroppingResponse:
      return fmt::format("Batched sync: dropping the response for {} ({})", collections_text(collections, true), why);
    case LapsedStep::NotApplying:
      return fmt::format("Batched sync: not applying {} ({})", collections_text(collections, true), why);
    case LapsedStep::StoppingBefore:
      break;
  }
  return fmt::format("Batched sync: stopping before {} ({})", collections_text(collections, false), why);
}

std::string outcome_dropped(std::string_view operation, ScopeLapse lapse) {
  return fmt::format("{}: outcome dropped ({})", operation, debug_string(lapse));
}

std::string dirty_bit_task_cancelled(ScopeLapse lapse) {
  return fmt::format("Dirty-bit task cancelled after the offline wait: {}", debug_string(lapse));
}

}  // namespace orvalis::client::log_lines
