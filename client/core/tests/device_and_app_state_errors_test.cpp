#include <gtest/gtest.h>

#include "orvalis/core/app_state_errors.h"
#include "orvalis/core/device_registry_errors.h"

namespace orvalis::client {
namespace {

using zadazi::base::DynError;
using zadazi::base::ErrorRef;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::NodeBuilder;

TEST(AdvErrorsTest, TextsNeverCarryThePhoneNumber) {
  AdvSignatureError e{Jid("4915551234", JidServer::Pn, 0, 3), true};
  const std::string message = ErrorRef::of(e).message();
  EXPECT_EQ(message.find("4915551234"), std::string::npos);
  EXPECT_EQ(message, "device list ADV signature verification failed for " +
                         zadazi::binary::redacted_jid(e.address.parts()) + " (hosted=true)");
  EXPECT_EQ(ErrorRef::of(e).debug_string(), message);
  AdvSignatureError lid{Jid("123", JidServer::Lid), false};
  EXPECT_EQ(ErrorRef::of(lid).message(), "device list ADV signature verification failed for 123@lid (hosted=false)");

  struct Marker {
    DynError error;
    std::string_view message, debug;
  } markers[] = {
      {AdvConflict::Alias, "conflicting account alias during ADV verification", "Alias"},
      {AdvConflict::Primary, "conflicting primary identities during ADV verification", "Primary"},
      {AdvConflict::Bootstrap, "primary identity changed during ADV bootstrap", "Bootstrap"},
      {DeviceListOwnershipBusy{}, "device ownership is busy during ADV publication", "DeviceListOwnershipBusy"},
      {DeviceListEvictionAliasChanged{}, "account alias changed during ADV cache eviction",
       "DeviceListEvictionAliasChanged"},
      {DeviceListMaintenanceRequired{}, "device-list response requires Signal maintenance",
       "DeviceListMaintenanceRequired"},
  };
  for (const auto& m : markers) {
    EXPECT_EQ(m.error.message(), m.message);
    EXPECT_EQ(m.error.structure_string(), m.debug);
    EXPECT_FALSE(m.error.view().source());
  }
}

TEST(AdvErrorsTest, BootstrapWaitersShareOneFailure) {
  auto shared = std::make_shared<const DynError>(zadazi::base::add_context("bootstrap", DeviceListOwnershipBusy{}));
  DynError first = bootstrap_waiter_error(shared);
  DynError second = bootstrap_waiter_error(shared);
  ASSERT_NE(first.downcast_ref<SharedAdvBootstrapError>(), nullptr);
  EXPECT_EQ(first.downcast_ref<SharedAdvBootstrapError>()->failure,
            second.downcast_ref<SharedAdvBootstrapError>()->failure);
  EXPECT_EQ(first.message(), "bootstrap");
  EXPECT_EQ(first.alternate(), "bootstrap: bootstrap: device ownership is busy during ADV publication");
  EXPECT_EQ(first.structure_string(),
            "SharedAdvBootstrapError(bootstrap\n\nCaused by:\n    device ownership is busy "
            "during ADV publication)");
  { DynError dropped = std::move(first); }
  EXPECT_EQ(second.alternate(), "bootstrap: bootstrap: device ownership is busy during ADV publication");

  // A conflict is handed to each waiter as its own copy.
  auto conflict = std::make_shared<const DynError>(AdvConflict::Primary);
  DynError waiter = bootstrap_waiter_error(conflict);
  ASSERT_NE(waiter.downcast_ref<AdvConflict>(), nullptr);
  EXPECT_EQ(*waiter.downcast_ref<AdvConflict>(), AdvConflict::Primary);
  EXPECT_EQ(waiter.downcast_ref<SharedAdvBootstrapError>(), nullptr);
}

TEST(AppStateRequestErrorTest, Texts) {
  EXPECT_EQ(AppStateRequestError::no_connection().message(), "no usable connection for the app-state request");
  EXPECT_EQ(AppStateRequestError::invalid_request("no collection").message(),
            "invalid app-state request: no collection");
  EXPECT_EQ(
      AppStateRequestError::internal(zadazi::base::add_context("outer", zadazi::base::make_error("inner"))).message(),
      "outer");
}

TEST(PatchSyncErrorTest, RefusedCollections) {
  auto collection = [](std::vector<std::pair<std::string, std::string>> attrs, std::optional<std::string> code,
                       std::string text) {
    NodeBuilder b("collection");
    b.attrs(std::move(attrs));
    if (code) b.children({NodeBuilder("error").attrs({{"code", *code}, {"text", text}}).build()});
    return b.build();
  };
  struct Case {
    const char* name;
    zadazi::binary::Node node;
    std::optional<std::string_view> debug;  // none: not refused
  } cases[] = {
      {"not refused", collection({{"name", "regular"}, {"type", "result"}}, std::nullopt, ""), std::nullopt},
      {"400", collection({{"type", "error"}}, "400", "bad"), "Fatal { code: 400, text: \"bad\" }"},
      {"404", collection({{"type", "error"}}, "404", "gone"), "Fatal { code: 404, text: \"gone\" }"},
      {"409 more", collection({{"type", "error"}, {"has_more_patches", "true"}}, "409", "x"),
       "Conflict { has_more: true }"},
      {"409 current", collection({{"type", "error"}}, "409", "x"), "Conflict { has_more: false }"},
      {"500", collection({{"type", "error"}}, "500", "later"), "Retry { code: 500, text: \"later\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refused_collection(c.node);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->has_value(), c.debug.has_value());
    if (c.debug) {
      EXPECT_EQ((*r)->debug_string(), *c.debug);
    }
  }
  auto missing = refused_collection(collection({{"type", "error"}}, std::nullopt, ""));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing <error> child");
  EXPECT_EQ(sync_reply_missing_sync().message(), "missing sync node in response");
  EXPECT_EQ(sync_reply_missing_collection().message(), "missing sync/collection");
  EXPECT_EQ(collection_missing_name().message(), "collection missing 'name' attribute");
}

TEST(SnapshotRecoveryTest, RefusalsAndNames) {
  EXPECT_EQ(snapshot_recovery_refusal("critical_block"), SnapshotRecoveryRefusal::BlockList);
  EXPECT_EQ(snapshot_recovery_refusal("critical_blocks"), SnapshotRecoveryRefusal::UnknownCollection);
  EXPECT_EQ(snapshot_recovery_refusal(""), SnapshotRecoveryRefusal::UnknownCollection);
  EXPECT_EQ(snapshot_recovery_refusal("regular_low"), std::nullopt);
  EXPECT_EQ(snapshot_recovery_refusal("critical_unblock_low"), std::nullopt);
  EXPECT_EQ(debug_string(SnapshotRecoveryRefusal::UnknownCollection), "UnknownCollection");
  EXPECT_EQ(debug_string(SnapshotRecoveryRefusal::BlockList), "BlockList");
  EXPECT_EQ(debug_string(SnapshotRecoveryRefusal::TooManyRecords), "TooManyRecords");
  EXPECT_EQ(debug_string(AppStateSyncOutcome::Completed), "Completed");
  EXPECT_EQ(debug_string(AppStateSyncOutcome::Deferred), "Deferred");
  EXPECT_EQ(debug_string(CollectionWriterKind::Sync), "Sync");
  EXPECT_EQ(debug_string(CollectionWriterKind::PatchSend), "PatchSend");
}

TEST(ProcessingScopeTest, GenerationIsTestedBeforeTheDeadline) {
  ProcessingScope scope{4, 100};
  EXPECT_EQ(scope.lapse(4, 99), std::nullopt);
  EXPECT_EQ(scope.lapse(4, 100), ScopeLapse::Expired);
  EXPECT_EQ(scope.lapse(5, 50), ScopeLapse::Retired);
  EXPECT_EQ(scope.lapse(5, 500), ScopeLapse::Retired);  // both lapsed: the generation wins
  EXPECT_EQ((ProcessingScope{4, std::nullopt}.lapse(4, 1'000'000)), std::nullopt);
  EXPECT_EQ(debug_string(ScopeLapse::Retired), "Retired");
  EXPECT_EQ(debug_string(ScopeLapse::Expired), "Expired");
}

}  // namespace
}  // namespace orvalis::client
