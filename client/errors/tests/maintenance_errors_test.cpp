#include "orvalis/errors/maintenance_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvalis::client {
namespace {

namespace base = zadazi::base;
using zadazi::libsignal::protocol::SignalProtocolError;

TEST(BotBuildError, StoreFirstThenClient) {
  const BotBuildError store = store::StoreError::device_not_found(3);
  EXPECT_EQ(store.kind(), BotBuildError::Kind::Store);
  EXPECT_EQ(store.message(), "failed to initialize the device store: device with ID 3 not found");
  const BotBuildError client = ClientBuildError(ClientBuildError::Kind::MissingHttpClient);
  EXPECT_EQ(client.kind(), BotBuildError::Kind::Client);
  EXPECT_EQ(client.message(), "missing HTTP client");
}

TEST(SignalMaintenanceError, EveryKindWithItsTextDebugFormAndSource) {
  struct Row {
    std::string_view name;
    std::function<SignalMaintenanceError()> make;
    std::string text;
    std::string debug;
    std::string source_text;  // empty: none
  };
  const std::vector<Row> rows = {
      {"corrupt", [] { return SignalMaintenanceError::corrupt_key("signature length 63"); },
       "corrupt signed pre-key material: signature length 63", "CorruptKey(\"signature length 63\")", ""},
      {"corrupt empty", [] { return SignalMaintenanceError::corrupt_key(""); },
       "corrupt signed pre-key material: ", "CorruptKey(\"\")", ""},
      {"storage",
       [] {
         return SignalMaintenanceError::storage(
             base::add_context("loading signed pre-key", base::make_error("database is locked")));
       },
       "signal storage failure: loading signed pre-key", "Storage(external error: external error)",
       "loading signed pre-key"},
      {"iq", [] { return SignalMaintenanceError(IqError::timeout()); }, "IQ request failed: IQ request timed out",
       "Iq(Timeout)", "IQ request timed out"},
      {"signal", [] { return SignalMaintenanceError(SignalProtocolError::invalid_signature()); }, "invalid signature",
       "Signal(invalid signature)", "invalid signature"},
      {"commit", [] { return SignalMaintenanceError::drain_commit_failed(); },
       "inbound drain batch commit failed; Signal cache left unflushed so the server redelivers", "DrainCommitFailed",
       ""},
      {"shutdown", [] { return SignalMaintenanceError::drain_shutting_down(); },
       "client dropping while inbound drain is active; skipping Signal flush", "DrainShuttingDown", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SignalMaintenanceError e = row.make();
    EXPECT_EQ(e.message(), row.text);
    EXPECT_EQ(e.debug_string(), row.debug);
    EXPECT_EQ(static_cast<bool>(e.source()), !row.source_text.empty());
    if (e.source()) {
      EXPECT_EQ(e.source().message(), row.source_text);
    }
    const base::DynError dyn = row.make();
    EXPECT_EQ(dyn.message(), row.text);
  }
}

TEST(SignalMaintenanceError, ChainsRepeatTheWrappedMessageAndKeepTheStoreError) {
  const base::DynError iq = SignalMaintenanceError(IqError::timeout());
  EXPECT_EQ(iq.alternate(), "IQ request failed: IQ request timed out: IQ request timed out");
  const base::DynError signal = SignalMaintenanceError(SignalProtocolError::invalid_signature());
  EXPECT_NE(base::find_in_chain<SignalProtocolError>(signal.view()), nullptr);

  // A StoreError made dynamic under a context stays findable by type through the maintenance error.
  base::DynError stored = store::StoreError::device_not_found(9);
  const base::DynError storage =
      SignalMaintenanceError::storage(base::add_context("rotating signed pre-key", std::move(stored)));
  EXPECT_EQ(storage.alternate(),
            "signal storage failure: rotating signed pre-key: rotating signed pre-key: device with ID 9 not found");
  const auto* found = base::find_in_chain<store::StoreError>(storage.view());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->device_id(), 9);
}

}  // namespace
}  // namespace orvalis::client
