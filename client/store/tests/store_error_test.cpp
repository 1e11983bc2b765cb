#include "orvalis/store/store_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalis::store {
namespace {

struct MessageCase {
  StoreError error;
  StoreError::Kind kind;
  std::string message;
};

TEST(StoreErrorTest, EveryKindHasItsFixedMessage) {
  const std::vector<MessageCase> cases = {
      {StoreError::io(text_cause("disk gone")), StoreError::Kind::Io, "I/O error"},
      {StoreError::serialization(text_cause("bad blob")), StoreError::Kind::Serialization,
       "serialization/deserialization error"},
      {StoreError::validation("pending inbound payload is not a BLOB"), StoreError::Kind::Validation,
       "data validation failed: pending inbound payload is not a BLOB"},
      {StoreError::invalid_message_secret(16), StoreError::Kind::InvalidMessageSecret,
       "invalid stored message secret: message secret must be 32 bytes, got 16"},
      {StoreError::connection(text_cause("timed out waiting for connection")), StoreError::Kind::Connection,
       "database connection error"},
      {StoreError::database(text_cause("database is locked")), StoreError::Kind::Database,
       "database operation error"},
      {StoreError::retries_exhausted("session_write", 6, text_cause("database is locked")),
       StoreError::Kind::RetriesExhausted, "database operation 'session_write' exhausted retries after 6 attempts"},
      {StoreError::migration(text_cause("x")), StoreError::Kind::Migration, "migration error"},
      {StoreError::invalid_config("Snapshot not supported for in-memory databases"), StoreError::Kind::InvalidConfig,
       "store configuration is invalid: Snapshot not supported for in-memory databases"},
      {StoreError::device_not_found(7), StoreError::Kind::DeviceNotFound, "device with ID 7 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(StoreErrorTest, SourcesFormAChainThatLogsWalk) {
  const StoreError inner = StoreError::validation("x");
  const StoreError outer = StoreError::database(text_cause("post-commit durability barrier failed",
                                                           std::make_shared<StoreError>(inner)));
  EXPECT_EQ(error_chain(outer), "database operation error: post-commit durability barrier failed: "
                                "data validation failed: x");
  ASSERT_NE(outer.source(), nullptr);
  ASSERT_NE(outer.source()->source(), nullptr);
  EXPECT_EQ(outer.source()->source()->source(), nullptr);
  // The secret-length payload is exposed as the source.
  const StoreError secret = StoreError::invalid_message_secret(3);
  ASSERT_NE(secret.source(), nullptr);
  EXPECT_EQ(secret.source()->message(), "message secret must be 32 bytes, got 3");
}

TEST(StoreErrorTest, DebugFormsNameTheKindAndItsFields) {
  EXPECT_EQ(StoreError::retries_exhausted("maintenance", 6, text_cause("database is locked")).debug(),
            "RetriesExhausted { op: \"maintenance\", attempts: 6, source: \"database is locked\" }");
  EXPECT_EQ(StoreError::validation("v").debug(), "Validation(\"v\")");
  EXPECT_EQ(StoreError::device_not_found(-2).debug(), "DeviceNotFound(-2)");
  EXPECT_EQ(StoreError::invalid_message_secret(1).debug(), "InvalidMessageSecret(InvalidMessageSecret { actual: 1 })");
  EXPECT_EQ(StoreError::connection(text_cause("t")).debug(), "Connection(\"t\")");
}

}  // namespace
}  // namespace orvalis::store
