// The Signal part of the contract on a real keyed WAL file: sessions, identities, the per-user scans,
// pre-keys, signed pre-keys and sender keys, with chunk boundaries, atomic batches and account scoping.
#include <algorithm>
#include <set>

#include "operations_fixture.h"
#include "zadazi/base/redaction.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using store::AddressIdentity;
using store::AddressRecord;
using store::Bytes;
using store::PreKeyEntry;
using store::SharedText;
using store::StoreError;

std::string address(int i) { return std::to_string(100000000 + i) + "@s.whatsapp.net.0"; }
Bytes record(const std::string& s) { return Bytes::copy_from(s); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<SharedText> addresses(int from, int to) {
  std::vector<SharedText> out;
  for (int i = from; i < to; ++i) out.push_back(store::share_text(address(i)));
  return out;
}

std::vector<AddressRecord> sessions(int from, int to, const std::string& tag = "r") {
  std::vector<AddressRecord> out;
  for (int i = from; i < to; ++i) out.push_back({store::share_text(address(i)), record(tag + std::to_string(i))});
  return out;
}

class SignalStoreTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    other_ = store_->for_device(2);
  }
  std::shared_ptr<SqliteStore> other_;
};

TEST_F(SignalStoreTest, SessionsAreReplacedPerAddressAndScopedToTheDevice) {
  ASSERT_TRUE(run(store_->session_write(address(1), record("first"))).has_value());
  ASSERT_TRUE(run(store_->session_write(address(1), record("second"))).has_value());
  ASSERT_TRUE(run(other_->session_write(address(1), record("other device"))).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);
  EXPECT_EQ(text(run(store_->get_session(address(1))).value().value()), "second");
  EXPECT_EQ(text(run(other_->get_session(address(1))).value().value()), "other device");
  EXPECT_EQ(run(store_->get_session(address(2))).value(), std::nullopt);
  EXPECT_FALSE(run(store_->has_session(address(2))).value());

  // An empty record is a present, empty record.
  ASSERT_TRUE(run(store_->session_write(address(3), Bytes())).has_value());
  auto empty = run(store_->get_session(address(3)));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_TRUE(run(store_->has_session(address(3))).value());

  ASSERT_TRUE(run(store_->delete_session(address(1))).has_value());
  ASSERT_TRUE(run(store_->delete_session(address(9))).has_value()) << "deleting nothing succeeds";
  EXPECT_EQ(run(store_->get_session(address(1))).value(), std::nullopt);
  EXPECT_TRUE(run(other_->has_session(address(1))).value());
}

TEST_F(SignalStoreTest, BatchesAreCutIntoChunksOfNineHundredAtTheirBoundaries) {
  struct Case {
    int rows;
    std::vector<int> chunk_parameters;  // of the chunked reads and deletes
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {2}}, {899, {900}}, {900, {901}}, {901, {901, 2}}, {1801, {901, 901, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto entries = sessions(0, c.rows);
    ASSERT_TRUE(run(store_->put_sessions_batch(entries)).has_value());
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), c.rows);
    log_.clear();
    // Ask for the stored addresses and one that has no session.
    auto asked = addresses(0, c.rows);
    auto found = run(store_->get_sessions_batch(asked));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(log_.take("SELECT address, record FROM sessions"), c.chunk_parameters);
    ASSERT_EQ(found->size(), static_cast<std::size_t>(c.rows));
    std::map<std::string, std::string> by_address;
    for (const auto& e : *found) by_address[*e.address] = text(e.record);
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(by_address[address(i)], "r" + std::to_string(i));

    ASSERT_TRUE(run(store_->delete_sessions_batch(asked)).has_value());
    EXPECT_EQ(log_.take("DELETE FROM sessions"), c.chunk_parameters);
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  }
}

TEST_F(SignalStoreTest, EmptyBatchesTouchNoDatabase) {
  // With the write lock held elsewhere any database work would fail: empty batches succeed regardless.
  exec("BEGIN IMMEDIATE");
  log_.clear();
  const std::vector<SharedText> none;
  EXPECT_TRUE(run(store_->put_sessions_batch({})).has_value());
  EXPECT_TRUE(run(store_->put_identities_batch({})).has_value());
  EXPECT_TRUE(run(store_->delete_sessions_batch(none)).has_value());
  EXPECT_TRUE(run(store_->delete_identities_batch(none)).has_value());
  EXPECT_TRUE(run(store_->get_sessions_batch(none)).value().empty());
  EXPECT_TRUE(run(store_->store_prekeys_batch({}, true)).has_value());
  EXPECT_TRUE(run(store_->load_prekeys_batch({})).value().empty());
  EXPECT_TRUE(run(store_->mark_prekeys_uploaded({})).has_value());
  EXPECT_TRUE(run(store_->remove_prekeys_batch({})).has_value());
  EXPECT_TRUE(run(store_->put_sender_keys_batch({})).has_value());
  EXPECT_TRUE(run(store_->delete_sender_keys_batch(none)).has_value());
  EXPECT_TRUE(log_.take("").empty());
  exec("COMMIT");
}

TEST_F(SignalStoreTest, ALaterEntryOfTheSameKeyWinsAndAFailingEntryLeavesNothing) {
  std::vector<AddressRecord> batch = {{store::share_text("a"), record("r1")},
                                      {store::share_text("b"), record("r2")},
                                      {store::share_text("a"), record("r3")}};
  ASSERT_TRUE(run(store_->put_sessions_batch(batch)).has_value());
  EXPECT_EQ(text(run(store_->get_session("a")).value().value()), "r3");
  EXPECT_EQ(text(run(store_->get_session("b")).value().value()), "r2");

  refuse("identities", "NEW.address = 'bad'");
  std::vector<AddressIdentity> identities;
  for (int i = 0; i < 8; ++i) identities.push_back({store::share_text(i == 4 ? "bad" : address(i)), {}});
  auto failed = run(store_->put_identities_batch(identities));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(failed.error().source()->message(), "refused by test");
  EXPECT_EQ(count("SELECT count(*) FROM identities"), 0);

  // A delete of 1801 addresses whose third chunk fails leaves all of them.
  ASSERT_TRUE(run(store_->put_sessions_batch(sessions(0, 1801))).has_value());
  refuse("sessions", "OLD.address = '" + address(1800) + "'", "DELETE");
  ASSERT_FALSE(run(store_->delete_sessions_batch(addresses(0, 1801))).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE device_id = 1"), 1801 + 2);
}

TEST_F(SignalStoreTest, IdentityKeysMustBeThirtyTwoBytesOnRead) {
  store::IdentityKey key{};
  key.fill(0x42);
  ASSERT_TRUE(run(store_->identity_write(address(1), key)).has_value());
  EXPECT_EQ(run(store_->load_identity(address(1))).value(), key);
  EXPECT_EQ(run(other_->load_identity(address(1))).value(), std::nullopt);
  exec("INSERT INTO identities VALUES ('" + address(2) + "', zeroblob(33), 1)");
  auto bad = run(store_->load_identity(address(2)));
  ASSERT_FALSE(bad.has_value());
  // The address is named by its log-safe tag: a phone number never reaches a log through this error.
  EXPECT_EQ(bad.error().message(), "data validation failed: identity key for '" +
                                       zadazi::base::redaction_tag("addr#", address(2)) +
                                       "' has invalid length 33 (expected 32)");
  EXPECT_EQ(bad.error().message().find(address(2)), std::string::npos);
  ASSERT_TRUE(run(store_->delete_identity(address(1))).has_value());
  EXPECT_EQ(run(store_->load_identity(address(1))).value(), std::nullopt);
  ASSERT_TRUE(run(store_->put_identities_batch(std::vector<AddressIdentity>{{store::share_text("x"), key}})).has_value());
  ASSERT_TRUE(run(store_->delete_identities_batch(std::vector<SharedText>{store::share_text("x")})).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM identities WHERE address = 'x'"), 0);
}

TEST_F(SignalStoreTest, UserScansMatchTheUserThenAColonOrAnAtSignAndNothingElse) {
  const std::vector<std::string> of_123 = {"123@s.whatsapp.net.0", "123:10@s.whatsapp.net.0",
                                           "123:2@s.whatsapp.net.0"};
  for (const auto& a : of_123) ASSERT_TRUE(run(store_->session_write(a, record("s"))).has_value());
  store::IdentityKey key{};
  ASSERT_TRUE(run(store_->identity_write("123:2@s.whatsapp.net.0", key)).has_value());
  ASSERT_TRUE(run(store_->identity_write("456@lid.0", key)).has_value());
  ASSERT_TRUE(run(store_->session_write("1234@s.whatsapp.net.0", record("s"))).has_value());
  ASSERT_TRUE(run(other_->session_write("789@s.whatsapp.net.0", record("s"))).has_value());
  exec("INSERT INTO sender_key_devices (group_jid, device_jid, has_key, device_id) VALUES "
       "('g@g.us', '123:7@s.whatsapp.net', 1, 1), ('g@g.us', '123:2@s.whatsapp.net.0', 1, 1)");

  auto listed = run(store_->list_addresses_for_user("123")).value();
  std::vector<std::string> texts;
  for (const auto& a : listed) texts.push_back(*a);
  EXPECT_EQ(texts, (std::vector<std::string>{"123:10@s.whatsapp.net.0", "123:2@s.whatsapp.net.0",
                                             "123:7@s.whatsapp.net", "123@s.whatsapp.net.0"}));

  struct Case {
    std::string user;
    bool known;
  };
  const std::vector<Case> cases = {
      {"123", true},    // sessions
      {"456", true},    // only an identity: answered by the second query
      {"12", false},    // a longer user sharing the digits
      {"999", false},   // nothing
      {"789", false},   // another device's rows
      {"%", false},     // no wildcard: the text is a prefix, not a pattern
      {"12_", false},
      {"1%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(run(store_->has_sessions_or_identities_for_user(c.user)).value(), c.known);
    EXPECT_EQ(run(store_->list_addresses_for_user(c.user)).value().empty(), c.user != "123" && c.user != "456");
  }
}

TEST_F(SignalStoreTest, PreKeysCarryTheirUploadFlagAndAreScopedToTheDevice) {
  ASSERT_TRUE(run(store_->store_prekey(5, record("k5"), true)).has_value());
  ASSERT_TRUE(run(store_->store_prekey(5, record("k5 again"), false)).has_value());
  EXPECT_EQ(count("SELECT uploaded FROM prekeys WHERE id = 5"), 0);
  EXPECT_EQ(text(run(store_->load_prekey(5)).value().value()), "k5 again");
  EXPECT_EQ(run(store_->load_prekey(6)).value(), std::nullopt);

  EXPECT_EQ(run(store_->max_prekey_id()).value(), 5u);
  ASSERT_TRUE(run(other_->store_prekey(100, record("other"), false)).has_value());
  ASSERT_TRUE(run(store_->store_prekey(9, record("k9"), false)).has_value());
  EXPECT_EQ(run(store_->max_prekey_id()).value(), 9u);
  EXPECT_EQ(run(store_->for_device(3)->max_prekey_id()).value(), std::nullopt) << "no pre-key: none";

  std::vector<PreKeyEntry> batch;
  for (std::uint32_t id = 1; id <= 1000; ++id) batch.push_back({id, record("p" + std::to_string(id))});
  ASSERT_TRUE(run(store_->store_prekeys_batch(batch, true)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM prekeys WHERE device_id = 1 AND uploaded = 1"), 1000);
  ASSERT_TRUE(run(store_->store_prekeys_batch(std::vector<PreKeyEntry>{{7, record("p7 new")}}, false)).has_value());
  EXPECT_EQ(count("SELECT uploaded FROM prekeys WHERE id = 7 AND device_id = 1"), 0);

  const std::vector<std::uint32_t> one_two_three = {1, 2, 3, 2000};
  ASSERT_TRUE(run(store_->remove_prekey(1)).has_value());
  ASSERT_TRUE(run(store_->remove_prekey(1)).has_value());
  auto loaded = run(store_->load_prekeys_batch(one_two_three)).value();
  std::set<std::uint32_t> ids;
  for (const auto& e : loaded) ids.insert(e.id);
  EXPECT_EQ(ids, (std::set<std::uint32_t>{2, 3}));

  std::vector<std::uint32_t> thousand;
  for (std::uint32_t id = 1; id <= 1000; ++id) thousand.push_back(id + 5000);  // none stored
  thousand.push_back(7);
  log_.clear();
  ASSERT_TRUE(run(store_->mark_prekeys_uploaded(thousand)).has_value());
  EXPECT_EQ(log_.take("UPDATE prekeys"), (std::vector<int>{902, 103}));
  EXPECT_EQ(count("SELECT uploaded FROM prekeys WHERE id = 7 AND device_id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM prekeys"), 999 + 1) << "no rows were made";

  refuse("prekeys", "OLD.id = 950", "DELETE");
  std::vector<std::uint32_t> all;
  for (std::uint32_t id = 2; id <= 1000; ++id) all.push_back(id);
  ASSERT_FALSE(run(store_->remove_prekeys_batch(all)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM prekeys WHERE device_id = 1"), 999);
  exec("DROP TRIGGER refuse_prekeys_DELETE");
  ASSERT_TRUE(run(store_->remove_prekeys_batch(all)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM prekeys WHERE device_id = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM prekeys WHERE device_id = 2"), 1);
}

TEST_F(SignalStoreTest, SignedPreKeysOfTheDeviceAndNoOther) {
  ASSERT_TRUE(run(store_->store_signed_prekey(1, record("s1"))).has_value());
  ASSERT_TRUE(run(store_->store_signed_prekey(2, record("s2"))).has_value());
  ASSERT_TRUE(run(store_->store_signed_prekey(2, record("s2 rotated"))).has_value());
  ASSERT_TRUE(run(other_->store_signed_prekey(3, record("other"))).has_value());
  auto all = run(store_->load_signed_prekeys()).value();
  std::map<std::uint32_t, std::string> by_id;
  for (const auto& e : all) by_id[e.id] = text(e.record);
  EXPECT_EQ(by_id, (std::map<std::uint32_t, std::string>{{1, "s1"}, {2, "s2 rotated"}}));
  EXPECT_EQ(text(run(store_->load_signed_prekey(2)).value().value()), "s2 rotated");
  EXPECT_EQ(run(store_->load_signed_prekey(3)).value(), std::nullopt);
  ASSERT_TRUE(run(store_->remove_signed_prekey(1)).has_value());
  EXPECT_EQ(run(store_->load_signed_prekeys()).value().size(), 1u);
}

TEST_F(SignalStoreTest, SenderKeysAreReplacedAndTheirBatchesAreAtomic) {
  const std::string name = "123@g.us:456@s.whatsapp.net.0";
  ASSERT_TRUE(run(store_->put_sender_key(name, record("one"))).has_value());
  ASSERT_TRUE(run(store_->put_sender_key(name, record("two"))).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sender_keys"), 1);
  EXPECT_EQ(text(run(store_->get_sender_key(name)).value().value()), "two");
  EXPECT_EQ(run(store_->get_sender_key("123@G.US:456@s.whatsapp.net.0")).value(), std::nullopt)
      << "names that differ in letter case are different keys";
  ASSERT_TRUE(run(store_->delete_sender_key(name)).has_value());
  EXPECT_EQ(run(store_->get_sender_key(name)).value(), std::nullopt);

  refuse("sender_keys", "NEW.address = 'last'");
  auto batch = sessions(0, 10);
  batch.push_back({store::share_text("last"), record("x")});
  ASSERT_FALSE(run(store_->put_sender_keys_batch(batch)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sender_keys"), 0);
  batch.pop_back();
  ASSERT_TRUE(run(store_->put_sender_keys_batch(sessions(0, 1801))).has_value());
  log_.clear();
  ASSERT_TRUE(run(store_->delete_sender_keys_batch(addresses(0, 1801))).has_value());
  EXPECT_EQ(log_.take("DELETE FROM sender_keys"), (std::vector<int>{901, 901, 2}));
  EXPECT_EQ(count("SELECT count(*) FROM sender_keys"), 0);
}

TEST_F(SignalStoreTest, LabelledWritesAreRetriedWhileAnotherConnectionHoldsTheLock) {
  SqliteStoreConfig config = test_config();
  config.busy_timeout = {0, 0};
  auto store = open(std::move(config));
  exec("BEGIN IMMEDIATE");
  auto write = start(*rt_, store->session_write(address(1), record("r")));
  EXPECT_FALSE(write.done());
  exec("COMMIT");
  rt_->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(write.done());
  EXPECT_TRUE(write.value().has_value());

  exec("BEGIN IMMEDIATE");
  auto single = start(*rt_, store->put_sender_key(address(1), record("r")));
  ASSERT_TRUE(single.done()) << "a single-attempt write is not retried";
  EXPECT_EQ(single.value().error().kind(), StoreError::Kind::Database);
  exec("COMMIT");
}

}  // namespace
}  // namespace orvalis::sqlite_storage
