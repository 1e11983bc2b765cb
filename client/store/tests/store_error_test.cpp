#include "orvalis/store/store_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/base/dyn_error.h"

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
      {StoreError::database(text_cause("database is locked")), StoreError::Kind::Database, "database operation error"},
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
  const StoreError outer =
      StoreError::database(text_cause("post-commit durability barrier failed", std::make_shared<StoreError>(inner)));
  EXPECT_EQ(error_chain(outer),
            "database operation error: post-commit durability barrier failed: "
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

TEST(StoreErrorTest, ChainsWalkOnThroughTheTreesErrorInterface) {
  // Under a context added on the way up, every link is found again by its type.
  zadazi::base::DynError secret = zadazi::base::add_context(
      "loading the message secret", StoreError::invalid_message_secret(InvalidMessageSecret(16)));
  EXPECT_EQ(secret.alternate(),
            "loading the message secret: invalid stored message secret: message secret must be "
            "32 bytes, got 16: message secret must be 32 bytes, got 16");
  ASSERT_NE(zadazi::base::find_in_chain<StoreError>(secret), nullptr);
  const auto* found = zadazi::base::find_in_chain<InvalidMessageSecret>(secret);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->actual(), 16u);
  EXPECT_EQ(zadazi::base::ErrorRef::of(*found).debug_string(), "InvalidMessageSecret { actual: 16 }");

  const StoreError inner = StoreError::device_not_found(-1);
  zadazi::base::DynError db =
      StoreError::database(text_cause("post-commit durability barrier failed", std::make_shared<StoreError>(inner)));
  EXPECT_EQ(db.alternate(),
            "database operation error: post-commit durability barrier failed: device with ID -1 not found");
  // The inner StoreError is seen as itself, not only as a cause.
  int stores = 0;
  for (zadazi::base::ErrorRef link : db.chain()) stores += link.is<StoreError>() ? 1 : 0;
  EXPECT_EQ(stores, 2);
  EXPECT_EQ(db.view().debug_string(), "Database(\"post-commit durability barrier failed\" <- DeviceNotFound(-1))");
}

TEST(KeyStoreErrorTest, KindsTextsAndSources) {
  const KeyStoreError missing = KeyStoreError::key_not_found("AAAAAQ==");
  EXPECT_EQ(missing.message(), "app state key not found: AAAAAQ==");
  EXPECT_EQ(missing.debug_string(), "KeyNotFound(\"AAAAAQ==\")");
  EXPECT_FALSE(missing.source());
  EXPECT_EQ(KeyStoreError::key_not_found("").message(), "app state key not found: ");

  // Whatever the store said, the message stays "store error"; the store's message is the next link.
  for (StoreError inner : {StoreError::device_not_found(4), StoreError::validation("bad key row")}) {
    const std::string inner_text = inner.message();
    const zadazi::base::DynError dyn = KeyStoreError(std::move(inner));
    EXPECT_EQ(dyn.message(), "store error");
    EXPECT_EQ(dyn.alternate(), "store error: " + inner_text);
    ASSERT_NE(zadazi::base::find_in_chain<StoreError>(dyn), nullptr);
  }
  EXPECT_EQ(KeyStoreError(StoreError::device_not_found(4)).debug_string(), "Store(DeviceNotFound(4))");

  const KeyStoreError other = zadazi::base::add_context("decoding key data", zadazi::base::make_error("short"));
  EXPECT_EQ(other.kind(), KeyStoreError::Kind::Other);
  EXPECT_EQ(other.message(), "decoding key data");
  ASSERT_TRUE(other.source());
  EXPECT_EQ(other.source().message(), "decoding key data");
}

}  // namespace
}  // namespace orvalis::store
