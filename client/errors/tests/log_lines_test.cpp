// The log lines formatted for the receive path, retry receipts, app-state synchronisation, privacy tokens,
// history-sync seeding, secret messages and the bot's pair-code login: each text as its writers need it,
// and no phone number in any line that names an address.
#include "orvalis/errors/log_lines.h"

#include <gtest/gtest.h>

#include <vector>

#include "zadazi/binary/error.h"

namespace orvalis::client::log_lines {
namespace {

using zadazi::appstate::WAPatchName;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::stanza::SecretEncKind;

const Jid kPhone("15551234567", JidServer::Pn, 0, 3);
const Jid kGroup("120363000000000001", JidServer::Group);

std::string redacted(const Jid& j) { return zadazi::binary::RedactedJid(j).to_string(); }

TEST(LogLines, ReceivePathAndReceipts) {
  EXPECT_EQ(ack_encode_failed(StanzaBuildError::encode_failed()),
            "Failed to encode ack: failed to encode stanza response");
  EXPECT_EQ(node_transport_ack_encode_failed(StanzaBuildError::missing_attribute("id")),
            "Failed to encode node transport ack: stanza is missing required 'id' attribute");

  const std::string retry = sending_retry_receipt(2, "3EB0ABCDEF", kGroup, kPhone, RetryReason::BadMac);
  EXPECT_EQ(retry, "Sending retry receipt #2 for message " + zadazi::binary::redacted_id("3EB0ABCDEF") + " in chat " +
                       redacted(kGroup) + " from " + redacted(kPhone) + " (reason: BadMac)");
  EXPECT_EQ(retry.find("15551234567"), std::string::npos);
  EXPECT_EQ(retry.find("3EB0ABCDEF"), std::string::npos);

  struct Case {
    UnavailableType type;
    std::string line;
  } cases[] = {
      {UnavailableType::Unknown,
       "[msg:M1] Message has <unavailable> child (type: Unknown), requesting from phone via PDO"},
      {UnavailableType::ViewOnce,
       "[msg:M1] Message has unrecoverable <unavailable> child (type: ViewOnce); skipping futile PDO "
       "placeholder-resend and acking directly"},
      {UnavailableType::Hosted,
       "[msg:M1] Message has unrecoverable <unavailable> child (type: Hosted); skipping futile PDO "
       "placeholder-resend and acking directly"},
      {UnavailableType::Bot,
       "[msg:M1] Message has unrecoverable <unavailable> child (type: Bot); skipping futile PDO placeholder-resend "
       "and acking directly"},
  };
  for (const auto& c : cases) EXPECT_EQ(unavailable_child("M1", c.type), c.line);
}

TEST(LogLines, EncryptionFailureWritesTheWholeChain) {
  const auto failure = zadazi::base::add_context("sealing the message", zadazi::base::make_error("no session"));
  EXPECT_EQ(encrypt_for_device_failed(failure),
            "Failed to encrypt for device: sealing the message: no session. Skipping.");
}

TEST(LogLines, SecretMessages) {
  EXPECT_EQ(secret_message_decrypt_failed("M2", SecretEncKind::PollEdit, "invalid authentication tag"),
            "[msg:M2] secret_encrypted_message PollEdit decrypt failed: invalid authentication tag");
  EXPECT_EQ(secret_message_malformed(SecretEncKind::MessageEdit, std::string("T1"), true, std::size_t{16}),
            "secret_encrypted_message MessageEdit malformed: target_id=Some(\"T1\") has_payload=true iv_len=Some(16) "
            "(expected 12)");
  EXPECT_EQ(secret_message_malformed(SecretEncKind::EventEdit, std::nullopt, false, std::nullopt),
            "secret_encrypted_message EventEdit malformed: target_id=None has_payload=false iv_len=None (expected 12)");
}

TEST(LogLines, PrivacyTokensHistorySeedingAndPairCode) {
  const std::string token = privacy_token_chosen(kPhone, PrivacyTokenKind::CsToken);
  EXPECT_EQ(token, "privacy token for " + redacted(kPhone) + ": CsToken");
  EXPECT_EQ(token.find("15551234567"), std::string::npos);

  EXPECT_EQ(history_secret_seed_skipped(false, MsgSecretPolicy::Full),
            "Skipping history-sync msg_secret seed (seed_msg_secrets_from_history = false)");
  EXPECT_EQ(history_secret_seed_skipped(true, MsgSecretPolicy::Disabled),
            "Skipping history-sync msg_secret seed (policy = Disabled)");
  EXPECT_EQ(history_secret_seed_skipped(true, MsgSecretPolicy::Managed), std::nullopt);

  EXPECT_EQ(bot_pair_code_failed(IqErrorKind{IqErrorKind::Code::RateOverlimit}),
            "Failed to request pair code (server rejection: Some(RateOverlimit))");
  EXPECT_EQ(bot_pair_code_failed(IqErrorKind{IqErrorKind::Code::Unknown, 401}),
            "Failed to request pair code (server rejection: Some(Unknown(401)))");
  EXPECT_EQ(bot_pair_code_failed(std::nullopt), "Failed to request pair code (server rejection: None)");
}

TEST(LogLines, AppStateSynchronisation) {
  EXPECT_EQ(server_sync_received("regular_high", 42), "Received server_sync for collection 'regular_high' version 42");
  EXPECT_EQ(sync_task_stopping(WAPatchName::Regular), "Stopping app state sync task Regular: no usable connection");
  EXPECT_EQ(sync_iterations_exceeded(WAPatchName::RegularLow, 500),
            "App state sync for RegularLow exceeded 500 iterations, aborting");
  EXPECT_EQ(sync_response_discarded(WAPatchName::CriticalBlock),
            "Discarding app state sync response for CriticalBlock: no usable connection");
  EXPECT_EQ(sync_finished(WAPatchName::RegularHigh, AppStateSyncOutcome::Deferred, 7),
            "Finished app state sync for RegularHigh as Deferred (final version=7)");
  EXPECT_EQ(sync_deferred(WAPatchName::Regular), "App state sync for Regular was deferred");
  EXPECT_EQ(waiting_for_holder(CollectionWriterKind::PatchSend, WAPatchName::CriticalUnblockLow),
            "Waiting for the PatchSend holding CriticalUnblockLow");

  PatchSyncError more;
  more.kind = PatchSyncError::Kind::Conflict;
  more.has_more = true;
  PatchSyncError current;
  current.kind = PatchSyncError::Kind::Conflict;
  PatchSyncError retry{.kind = PatchSyncError::Kind::Retry, .code = 500, .text = "internal-server-error"};
  PatchSyncError fatal{.kind = PatchSyncError::Kind::Fatal, .code = 404, .text = "item-not-found"};
  EXPECT_EQ(collection_refused(WAPatchName::Regular, more), "Collection Regular conflict has more pages; refetching");
  EXPECT_EQ(collection_refused(WAPatchName::Regular, current),
            "Collection Regular conflict is current with a persisted baseline");
  EXPECT_EQ(collection_refused(WAPatchName::Regular, retry),
            "Collection Regular remains retryable: " + retry.debug_string());
  EXPECT_EQ(collection_refused(WAPatchName::Regular, fatal), "Collection Regular was refused: " + fatal.debug_string());
}

TEST(LogLines, ScopeLapses) {
  const std::vector<WAPatchName> one{WAPatchName::Regular};
  const std::vector<WAPatchName> batch{WAPatchName::Regular, WAPatchName::RegularLow};
  struct Case {
    LapsedStep step;
    const std::vector<WAPatchName>* collections;
    ScopeLapse lapse;
    std::string line;
  } cases[] = {
      {LapsedStep::NotReserving, &one, ScopeLapse::Retired, "Not reserving Regular: Retired"},
      {LapsedStep::AppliedPastScope, &batch, ScopeLapse::Expired,
       "Batched sync: [Regular, RegularLow] applied but the run outlived its scope (Expired)"},
      {LapsedStep::AppliedPastScope, &one, ScopeLapse::Expired,
       "Batched sync: [Regular] applied but the run outlived its scope (Expired)"},
      {LapsedStep::StillPaging, &batch, ScopeLapse::Retired,
       "Batched sync: stopping with [Regular, RegularLow] still paging (Retired)"},
      {LapsedStep::NotRebuilding, &one, ScopeLapse::Expired, "Batched sync: not rebuilding Regular (Expired)"},
      {LapsedStep::DroppingResponse, &batch, ScopeLapse::Retired,
       "Batched sync: dropping the response for [Regular, RegularLow] (Retired)"},
      {LapsedStep::NotApplying, &batch, ScopeLapse::Expired,
       "Batched sync: not applying [Regular, RegularLow] (Expired)"},
      {LapsedStep::StoppingBefore, &one, ScopeLapse::Retired, "Batched sync: stopping before Regular (Retired)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(scope_lapsed(c.step, *c.collections, c.lapse), c.line);
  }
  EXPECT_EQ(outcome_dropped("patch send", ScopeLapse::Expired), "patch send: outcome dropped (Expired)");
  EXPECT_EQ(dirty_bit_task_cancelled(ScopeLapse::Retired), "Dirty-bit task cancelled after the offline wait: Retired");
}

}  // namespace
}  // namespace orvalis::client::log_lines
