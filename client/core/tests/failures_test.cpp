#include "orvalis/core/failures.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using zadazi::base::DynError;
using zadazi::base::ErrorRef;

struct StoreLike {
  std::string text;
  std::string message() const { return text; }
};

TEST(ClientFailuresTest, Texts) {
  StoreLike io{"I/O error"};
  struct Case {
    DynError error;
    std::string text;
  } cases[] = {
      {lid_pn_batch_not_persisted(ErrorRef::of(io)), "persisting LID-PN mapping batch: I/O error"},
      {lid_pn_mapping_not_persisted(ErrorRef::of(io)), "persisting LID-PN mapping: I/O error"},
      {hosted_identity_bad_address(), "invalid stored Signal address during hosted identity recovery"},
      {http_request_failed("https://example.org/version", zadazi::base::make_error("refused")),
       "HTTP request to https://example.org/version failed: refused"},
      {history_sync_queue_unavailable(), "history sync work queue is unavailable"},
      {participant_hash_not_utf8("Utf8Error { valid_up_to: 3, error_len: Some(1) }"),
       "phash is not valid utf-8: Utf8Error { valid_up_to: 3, error_len: Some(1) }"},
      {patch_unmarshal_failed(ErrorRef::of(io)), "failed to unmarshal patch: I/O error"},
      {recovery_record_unreadable_index(2, "regular", "EOF while parsing"),
       "recovery record 2 of regular has an unreadable index: EOF while parsing"},
      {snapshot_recovery_bad_lthash("regular_low", 64),
       "snapshot recovery for regular_low carries a 64-byte ltHash, not 128"},
      {recovery_connection_timed_out(), "timed out waiting for an authenticated recovery connection"},
      {recovery_connection_unusable(SupervisionState::Paused), "snapshot recovery connection is Paused"},
      {sender_key_distribution_incomplete(2, 5), "sender-key distribution encrypted 2 of 5 required targets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_FALSE(c.error.view().source());
  }
}

TEST(ClientFailuresTest, DeviceListRefreshKeepsItsFailure) {
  zadazi::binary::Jid contact("123", zadazi::binary::JidServer::Lid);
  DynError e =
      device_list_refresh_failed(contact, zadazi::base::add_context(kUpdateDeviceList, StoreLike{"I/O error"}));
  EXPECT_EQ(e.message(), "ADV device-list refresh for 123@lid: Failed to update device list in backend: I/O error");
  EXPECT_EQ(e.alternate(),
            "ADV device-list refresh for 123@lid: Failed to update device list in backend: I/O error: Failed to update "
            "device list in backend: I/O error");
  EXPECT_NE(zadazi::base::find_in_chain<StoreLike>(e), nullptr);

  DynError rotation = zadazi::base::add_context(kStageNewSignedPreKey, zadazi::base::DynError(StoreLike{"I/O error"}));
  EXPECT_EQ(rotation.message(), "failed to stage new signed pre-key");
  EXPECT_EQ(rotation.alternate(), "failed to stage new signed pre-key: I/O error");
}

TEST(ClientFailuresTest, AppStateKeyRequests) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  EXPECT_TRUE(app_state_key_requests_outcome(0, 3, {}).has_value());
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(app_state_key_requests_outcome(2, 3, {"timeout", "no session"}).has_value());
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "orvalis::client::app_state");
  EXPECT_EQ(records[0].message, "App-state key request failed for 2/3 peer device(s): timeout, no session");
  auto all = app_state_key_requests_outcome(3, 3, {"a", "b", "c"});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "app-state key request failed for all 3 peer device(s): a, b, c");

  log_snapshot_recovery_refused("critical_block", SnapshotRecoveryRefusal::BlockList);
  records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "Client/AppState");
  EXPECT_EQ(records[0].message, "Refusing snapshot recovery for critical_block: BlockList");
}

}  // namespace
}  // namespace orvalis::client
