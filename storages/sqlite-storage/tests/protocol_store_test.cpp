// The protocol part of the contract and the device row on a real keyed WAL file: the journal's bounded reads
// and compare-and-swap, sent messages, sender-key devices, LID mappings, base keys, device lists, tokens and
// the device record with its stored JSON columns.
#include <zadazi/crypto/digest.h>

#include <algorithm>
#include <functional>

#include "operations_fixture.h"
#include "orvalis/persistence/device_record.h"
#include "orvalis/store/mobile_session.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using store::Bytes;
using store::PayloadFingerprint;
using store::PendingCasOutcome;
using store::PendingInboundKey;
using store::PendingInboundRecord;
using store::StoreError;

Bytes bytes(const std::string& s) { return Bytes::copy_from(s); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
store::PayloadDigest digest_of(const std::string& s) {
  const auto d = zadazi::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  store::PayloadDigest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

class ProtocolStoreTest : public OperationsTest {
 protected:
  const PendingInboundKey key_{"chat@g.us", "111@s.whatsapp.net", "m1"};

  std::optional<std::string> journal_row() {
    auto got = run(store_->get_pending_inbound(key_.chat, key_.sender, key_.id));
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) return std::nullopt;
    return text(**got);
  }
};

TEST_F(ProtocolStoreTest, CompareAndSwapFollowsEveryCaseOfItsTable) {
  // Every case of the decision, with the replacement without its own digest over a row and over none.
  using enum PendingCasOutcome;
  struct Row {
    const char* name;
    std::optional<std::string> current;
    bool replace;
    bool replacement_digest;  // the replacement record carries its digest
    std::optional<std::string> replacement;
    std::optional<std::string> expected;
    PendingCasOutcome outcome;
    std::optional<std::string> after;
  };
  const std::vector<Row> table = {
      {"present, row already holds the replacement", "new", true, true, "new", "other", Applied, "new"},
      {"present, expected matches", "old", true, true, "new", "old", Applied, "new"},
      {"present, expected matches, replacement without digest", "old", true, false, "new", "old", Applied, "new"},
      {"present, expected differs", "old", true, true, "new", "other", Conflict, "old"},
      {"present, no expectation", "old", true, true, "new", std::nullopt, Conflict, "old"},
      {"absent, replacement without digest, something expected", std::nullopt, true, false, "new", "old", Conflict,
       std::nullopt},
      {"absent, replacement without digest, nothing expected", std::nullopt, true, false, "new", std::nullopt, Applied,
       "new"},
      {"absent, no expectation", std::nullopt, true, true, "new", std::nullopt, Applied, "new"},
      {"absent, something expected", std::nullopt, true, true, "new", "old", Conflict, std::nullopt},
      {"delete, expected matches", "old", false, false, std::nullopt, "old", Applied, std::nullopt},
      {"delete, expected differs", "old", false, false, std::nullopt, "other", Conflict, "old"},
      {"delete, no expectation over a row", "old", false, false, std::nullopt, std::nullopt, Conflict, "old"},
      {"delete, nothing expected, no row", std::nullopt, false, false, std::nullopt, std::nullopt, Applied,
       std::nullopt},
      {"delete, something expected, no row", std::nullopt, false, false, std::nullopt, "old", Conflict, std::nullopt},
  };
  for (const auto& c : table) {
    exec("DELETE FROM pending_inbound_messages");
    if (c.current) {
      ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, key_.sender, key_.id, bytes(*c.current))).has_value());
    }
    const PayloadFingerprint expected = c.expected ? PayloadFingerprint(digest_of(*c.expected)) : std::nullopt;
    StoreResult<PendingCasOutcome> outcome;
    if (c.replace) {
      PendingInboundRecord replacement{
          bytes(*c.replacement), nullptr,
          c.replacement_digest ? PayloadFingerprint(digest_of(*c.replacement)) : std::nullopt};
      outcome = run(store_->replace_pending_inbound_if(key_, expected, std::move(replacement), 64));
    } else {
      outcome = run(store_->delete_pending_inbound_if(key_, expected, nullptr, 64));
    }
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << store::error_chain(outcome.error());
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_EQ(journal_row(), c.after) << c.name;
  }
}

TEST_F(ProtocolStoreTest, BoundedReadsCheckTypeAndLengthAndTheReplacementItsLimit) {
  const auto owner = std::make_shared<const int>(7);
  ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, key_.sender, key_.id, bytes("12345"))).has_value());
  auto read = run(store_->read_pending_inbound_bounded(key_, 5, owner));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(text((*read)->payload), "12345");
  EXPECT_EQ((*read)->digest, PayloadFingerprint(digest_of("12345")));
  EXPECT_EQ((*read)->owner, owner);

  auto over = run(store_->read_pending_inbound_bounded(key_, 4, owner));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "data validation failed: pending inbound payload length 5 exceeds limit 4");
  auto none = run(store_->read_pending_inbound_bounded({key_.chat, key_.sender, "other"}, 5, owner));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A replacement of exactly the limit is taken; one byte more fails before any database work.
  auto equal = run(store_->replace_pending_inbound_if(key_, digest_of("12345"), {bytes("abcde"), owner, {}}, 5));
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(*equal, PendingCasOutcome::Applied);
  auto longer = run(store_->replace_pending_inbound_if(key_, digest_of("abcde"), {bytes("abcdef"), owner, {}}, 5));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "data validation failed: pending inbound replacement length 6 exceeds limit 5");
  EXPECT_EQ(journal_row(), "abcde");

  // A stored payload over the limit stops a compare-and-swap without changing the row; text is not a payload.
  auto cas_over = run(store_->delete_pending_inbound_if(key_, digest_of("abcde"), owner, 4));
  ASSERT_FALSE(cas_over.has_value());
  EXPECT_EQ(cas_over.error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(journal_row(), "abcde");
  exec("UPDATE pending_inbound_messages SET message = 'as text'");
  auto as_text = run(store_->read_pending_inbound_bounded(key_, 100, owner));
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error().message(), "data validation failed: pending inbound payload is not a BLOB");
}

TEST_F(ProtocolStoreTest, GroupReadsMatchAnotherSpellingOfTheSenderAndRefuseAmbiguity) {
  ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, "111:3@s.whatsapp.net", key_.id, bytes("p"))).has_value());
  auto found = run(store_->read_pending_inbound_group_bounded(key_, 10, nullptr));
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : store::error_chain(found.error()));
  EXPECT_EQ((*found)->stored_sender, "111:3@s.whatsapp.net");
  EXPECT_EQ(text((*found)->record.payload), "p");
  auto other = run(store_->read_pending_inbound_group_bounded({key_.chat, "222@s.whatsapp.net", key_.id}, 10, nullptr));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  struct Case {
    std::string planted_sender;  // a second row for the same chat and id
    std::string requested;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"111@s.whatsapp.net", key_.sender, "ambiguous pending group sender aliases"},
      {"not an address @@", key_.sender, "invalid pending group sender metadata"},
      {std::string(129, '1') + "@s.whatsapp.net", key_.sender, "pending group sender metadata exceeds bound"},
      {"333@s.whatsapp.net", "@@", "invalid group pending sender"},
      {"333@s.whatsapp.net", std::string(129, '1'), "group pending sender exceeds bound"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM pending_inbound_messages WHERE sender <> '111:3@s.whatsapp.net'");
    ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, c.planted_sender, key_.id, bytes("q"))).has_value());
    auto r = run(store_->read_pending_inbound_group_bounded({key_.chat, c.requested, key_.id}, 10, nullptr));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), "data validation failed: " + c.error);
  }
  exec("DELETE FROM pending_inbound_messages");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO pending_inbound_messages (chat, sender, id, message, device_id) "
      "SELECT 'chat@g.us', i || '@s.whatsapp.net', 'm1', x'00', 1 FROM n");
  auto many = run(store_->read_pending_inbound_group_bounded(key_, 10, nullptr));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "data validation failed: pending group sender count exceeds bound");
}

TEST_F(ProtocolStoreTest, JournalAndSentMessagesStoreReplaceTakeAndExpire) {
  ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, key_.sender, key_.id, bytes("one"))).has_value());
  exec("UPDATE pending_inbound_messages SET inserted_at = 5");
  ASSERT_TRUE(run(store_->store_pending_inbound(key_.chat, key_.sender, key_.id, bytes("two"))).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM pending_inbound_messages"), 1);
  EXPECT_GT(count("SELECT inserted_at FROM pending_inbound_messages"), 5);  // a replaced row's age restarts
  EXPECT_EQ(journal_row(), "two");
  EXPECT_EQ(run(store_->delete_expired_pending_inbound(6)).value(), 0u);
  exec("UPDATE pending_inbound_messages SET inserted_at = 5");
  EXPECT_EQ(run(store_->delete_expired_pending_inbound(6)).value(), 1u);

  ASSERT_TRUE(run(store_->store_sent_message("c", "s1", bytes("payload"))).has_value());
  EXPECT_EQ(text(run(store_->get_sent_message("c", "s1")).value().value()), "payload");
  EXPECT_EQ(text(run(store_->take_sent_message("c", "s1")).value().value()), "payload");
  EXPECT_EQ(run(store_->take_sent_message("c", "s1")).value(), std::nullopt);
  ASSERT_TRUE(run(store_->store_sent_message("c", "s2", bytes("x"))).has_value());
  exec("UPDATE sent_messages SET created_at = 4102444800");  // 2100: the cut-off is compared in 64 bits
  EXPECT_EQ(run(store_->delete_expired_sent_messages(4102444800)).value(), 0u);
  EXPECT_EQ(run(store_->delete_expired_sent_messages(4102444801)).value(), 1u);

  // Batches are all or nothing.
  const std::vector<store::PendingInboundEntry> entries = {
      {"c", "s", "1", bytes("a")}, {"c", "s", "2", bytes("b")}, {"c", "s", "3", bytes("c")}};
  refuse("pending_inbound_messages", "NEW.id = '3'");
  EXPECT_FALSE(run(store_->store_pending_inbound_batch(entries)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM pending_inbound_messages"), 0);
  exec("DROP TRIGGER refuse_pending_inbound_messages_INSERT");
  ASSERT_TRUE(run(store_->store_pending_inbound_batch(entries)).has_value());
  const std::vector<PendingInboundKey> keys = {{"c", "s", "1"}, {"c", "s", "9"}, {"c", "s", "3"}};
  ASSERT_TRUE(run(store_->delete_pending_inbound_batch(keys)).has_value());
  EXPECT_EQ(text_of("SELECT group_concat(id) FROM pending_inbound_messages"), "2");
}

// The time of a written row is the store's provider's, as are the cut-offs the clean-ups are given: with
// a clock far from SQLite's own, only the rows older than the cut-off go.
TEST_F(StoreTest, SentMessagesAndTheJournalTakeTheirTimeFromTheStoreClock) {
  auto now_ms = std::make_shared<std::int64_t>(4'102'444'800'000);  // 2100
  SqliteStoreConfig config = test_config();
  config.unix_time_ms = [now_ms] { return *now_ms; };
  auto store = open(std::move(config));
  ASSERT_NE(store, nullptr);
  struct Case {
    const char* name;
    std::function<StoreResult<void>()> write;
    const char* time_of_row;
    std::function<StoreResult<std::uint64_t>(std::int64_t)> expire;
  };
  const PendingInboundKey key{"chat@g.us", "111@s.whatsapp.net", "m1"};
  const std::vector<Case> cases = {
      {"sent message", [&] { return run(store->store_sent_message("c", "s1", bytes("x"))); },
       "SELECT created_at FROM sent_messages",
       [&](std::int64_t cutoff) { return run(store->delete_expired_sent_messages(cutoff)); }},
      {"journal row", [&] { return run(store->store_pending_inbound(key.chat, key.sender, key.id, bytes("x"))); },
       "SELECT inserted_at FROM pending_inbound_messages",
       [&](std::int64_t cutoff) { return run(store->delete_expired_pending_inbound(cutoff)); }},
      {"journal batch",
       [&] {
         const std::vector<store::PendingInboundEntry> entries = {{"c", "s", "1", bytes("a")}};
         return run(store->store_pending_inbound_batch(entries));
       },
       "SELECT inserted_at FROM pending_inbound_messages",
       [&](std::int64_t cutoff) { return run(store->delete_expired_pending_inbound(cutoff)); }},
      {"journal compare-and-swap",
       [&]() -> StoreResult<void> {
         *now_ms -= 50'000;
         auto stored = run(store->store_pending_inbound(key.chat, key.sender, key.id, bytes("old")));
         *now_ms += 50'000;
         if (!stored) return stored;
         auto swapped = run(store->replace_pending_inbound_if(
             key, digest_of("old"), PendingInboundRecord{bytes("new"), nullptr, std::nullopt}, 64));
         if (!swapped) return std::unexpected(swapped.error());
         EXPECT_EQ(*swapped, PendingCasOutcome::Applied);
         return {};
       },
       "SELECT inserted_at FROM pending_inbound_messages",
       [&](std::int64_t cutoff) { return run(store->delete_expired_pending_inbound(cutoff)); }},
  };
  auto raw = raw_connection(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write().has_value());
    const std::int64_t written = *now_ms / 1000;
    EXPECT_EQ(query_int(raw, c.time_of_row), written);
    EXPECT_EQ(c.expire(written).value(), 0u) << "a row of this very second is kept";
    EXPECT_EQ(c.expire(written + 1).value(), 1u);
    *now_ms += 7'000;
  }
}

TEST_F(ProtocolStoreTest, SenderKeyDevicesLidMappingsAndBaseKeys) {
  using store::SenderKeyDeviceStatus;
  const std::vector<SenderKeyDeviceStatus> first = {
      {store::share_text("a"), true}, {store::share_text("b"), true}, {store::share_text("a"), false}};
  ASSERT_TRUE(run(store_->set_sender_key_status("g1", first)).has_value());
  ASSERT_TRUE(
      run(store_->set_sender_key_status("g2", std::vector<SenderKeyDeviceStatus>{{store::share_text("a"), true}}))
          .has_value());
  auto g1 = run(store_->get_sender_key_devices("g1")).value();
  std::sort(g1.begin(), g1.end(), [](const auto& x, const auto& y) { return *x.device < *y.device; });
  ASSERT_EQ(g1.size(), 2u);
  EXPECT_FALSE(g1[0].has_key);  // the later flag of "a" wins
  EXPECT_TRUE(g1[1].has_key);
  const std::vector<store::SharedText> gone = {store::share_text("a")};
  ASSERT_TRUE(run(store_->delete_sender_key_device_rows(gone)).has_value());
  EXPECT_EQ(run(store_->get_sender_key_devices("g1")).value().size(), 1u);
  EXPECT_TRUE(run(store_->get_sender_key_devices("g2")).value().empty());

  // Mappings belong to the device row (a foreign key).
  ASSERT_TRUE(run(store_->create_new_device(persistence::new_device(0))).has_value());
  store::LidPnMapping m{"lid1", "pn1", 100, "usync", 200};
  auto put = run(store_->put_lid_mapping(m));
  ASSERT_TRUE(put.has_value()) << store::error_chain(put.error());
  store::LidPnMapping again{"lid1", "pn2", 999, "peer", 300};
  ASSERT_TRUE(run(store_->put_lid_mapping(again)).has_value());
  const store::LidPnMapping merged{"lid1", "pn2", 100, "peer", 300};
  EXPECT_EQ(run(store_->get_lid_mapping("lid1")).value(), merged);
  EXPECT_EQ(run(store_->get_pn_mapping("pn2")).value(), merged);
  EXPECT_EQ(run(store_->get_pn_mapping("pn1")).value(), std::nullopt);

  const std::vector<std::uint8_t> key(32, 9);
  ASSERT_TRUE(run(store_->save_base_key("addr", "m", key)).has_value());
  exec("UPDATE base_keys SET created_at = 3000000000");  // after 2038
  ASSERT_TRUE(run(store_->save_base_key("addr", "m", key)).has_value());
  EXPECT_EQ(count("SELECT created_at FROM base_keys"), 3000000000);  // the first save's time stays
  EXPECT_EQ(run(store_->get_base_key("addr", "m")).value()->size(), 32u);
  EXPECT_EQ(run(store_->delete_expired_base_keys(3000000000)).value(), 0u);
  EXPECT_EQ(run(store_->delete_expired_base_keys(3000000001)).value(), 1u);
}

TEST_F(ProtocolStoreTest, DeviceListsKeepEveryFieldInSixtyFourBitsAndRefuseAFaultyColumn) {
  store::DeviceListRecord record{store::share_text("u1@s.whatsapp.net"),
                                 {{0, std::nullopt, false}, {7, 4000000000u, true}},
                                 5000000000,
                                 "hash",
                                 4294967295u};
  ASSERT_TRUE(run(store_->update_device_list(record)).has_value());
  EXPECT_EQ(run(store_->get_device_list("u1@s.whatsapp.net")).value(), record);
  EXPECT_EQ(count("SELECT timestamp FROM device_registry"), 5000000000);
  EXPECT_GE(count("SELECT updated_at FROM device_registry"), 1700000000);

  store::DeviceListRecord second{store::share_text("u2@s.whatsapp.net"), {}, 1, std::nullopt, std::nullopt};
  record.phash.reset();
  record.devices.pop_back();
  const std::vector<store::DeviceListRecord> both = {record, second};
  ASSERT_TRUE(run(store_->update_device_lists(both)).has_value());
  const std::vector<store::SharedText> users = {store::share_text("u2@s.whatsapp.net"), store::share_text("nobody"),
                                                store::share_text("u1@s.whatsapp.net")};
  auto batch = run(store_->get_device_lists_batch(users)).value();
  std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return *a.user < *b.user; });
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], record);  // the absent phash cleared the stored one
  EXPECT_EQ(batch[1], second);

  exec(
      R"(UPDATE device_registry SET devices_json = '[{"device_id":1,"device_id":2}]' WHERE user_id = 'u2@s.whatsapp.net')");
  auto faulty = run(store_->get_device_list("u2@s.whatsapp.net"));
  ASSERT_FALSE(faulty.has_value());
  EXPECT_EQ(faulty.error().kind(), StoreError::Kind::Serialization);
  ASSERT_TRUE(run(store_->delete_device_list("u2@s.whatsapp.net")).has_value());
  EXPECT_EQ(run(store_->get_device_list("u2@s.whatsapp.net")).value(), std::nullopt);
}

TEST_F(ProtocolStoreTest, TokensKeepTheNewestTimesAndExpireByBoth) {
  ASSERT_TRUE(run(store_->store_received_tc_token("c1", bytes("t-new"), 200)).has_value());
  ASSERT_TRUE(run(store_->store_received_tc_token("c1", bytes("t-old"), 100)).has_value());
  ASSERT_TRUE(run(store_->put_tc_token_keep_newest("c1", 50)).has_value());
  ASSERT_TRUE(run(store_->put_tc_token_keep_newest("c1", 40)).has_value());
  auto t = run(store_->get_tc_token("c1")).value();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(text(t->token), "t-new");
  EXPECT_EQ(t->token_timestamp, 200);
  EXPECT_EQ(t->sender_timestamp, 50);

  ASSERT_TRUE(run(store_->put_tc_token_keep_newest("c2", 10)).has_value());  // sender time only, empty token
  const std::vector<store::SharedText> contacts = {store::share_text("c2"), store::share_text("none"),
                                                   store::share_text("c1")};
  auto batch = run(store_->get_tc_tokens_batch(contacts)).value();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0].has_value() && batch[0]->token.empty());
  EXPECT_FALSE(batch[1].has_value());
  EXPECT_EQ(batch[2], t);
  // c2: empty token, sender time 10 < 20: gone; c1: token 200 is not older than 150: kept.
  EXPECT_EQ(run(store_->delete_expired_tc_tokens(150, 20)).value(), 1u);
  auto jids = run(store_->list_tc_token_jids()).value();
  ASSERT_EQ(jids.size(), 1u);
  EXPECT_EQ(*jids[0], "c1");
}

class DeviceRowTest : public OperationsTest {
 protected:
  // The row holds the identity it was given, key for key.
  store::Device created() {
    const store::Device fresh = persistence::new_device(1'700'000'000'000);
    auto id = run(store_->create_new_device(fresh));
    EXPECT_TRUE(id.has_value()) << (id ? "" : store::error_chain(id.error()));
    auto loaded = run(store_->load_device_data());
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    if (!loaded || !*loaded) return store::Device{};
    const store::Device& row = **loaded;
    EXPECT_EQ(row.registration_id, fresh.registration_id);
    EXPECT_EQ(row.identity_key.public_key, fresh.identity_key.public_key);
    EXPECT_EQ(row.noise_key.public_key, fresh.noise_key.public_key);
    EXPECT_EQ(row.signed_pre_key.public_key, fresh.signed_pre_key.public_key);
    EXPECT_EQ(row.signed_pre_key_signature, fresh.signed_pre_key_signature);
    EXPECT_EQ(row.adv_secret_key, fresh.adv_secret_key);
    EXPECT_EQ(row.last_signed_pre_key_rotation_ms, fresh.last_signed_pre_key_rotation_ms);
    return std::move(**loaded);
  }
};

TEST_F(DeviceRowTest, ADeviceRecordIsWrittenAndReadBackEqual) {
  EXPECT_FALSE(run(store_->device_exists()).value());
  EXPECT_EQ(run(store_->load_device_data()).value(), std::nullopt);
  store::Device device = created();
  EXPECT_TRUE(run(store_->device_exists()).value());
  EXPECT_FALSE(run(store_->create_new_device(persistence::new_device(0))).has_value());  // the row exists
  EXPECT_GE(device.registration_id, 1u);
  EXPECT_LE(device.registration_id, 2147483647u);
  EXPECT_EQ(device.signed_pre_key_id, 1u);

  device.pn = zadazi::binary::parse_jid("15551234567@s.whatsapp.net").value();
  device.lid = zadazi::binary::parse_jid("987654321@lid").value();
  device.push_name = "Ada";
  device.app_version_primary = 2;
  device.app_version_tertiary = 4000000000u;
  device.app_version_last_fetched_ms = 4102444800000;
  device.edge_routing_info = bytes("edge");
  device.props_hash = "ph";
  device.next_pre_key_id = 813;
  device.nct_salt = bytes("salt");
  device.server_has_prekeys = true;
  store::ServerCertChain chain;
  chain.intermediate.key.fill(3);
  chain.leaf.key.fill(4);
  chain.leaf.first = 77;
  device.server_cert_chain = chain;
  device.login_counter = 9;
  device.lid_migrated = true;
  device.read_receipts_disabled = true;
  device.server_client_expiration = store::ServerClientExpiration{4102444800, {2, 3, 4}};
  auto binding = std::make_shared<store::MobileSessionBinding>();
  binding->identity_hash = store::identity_binding_hash(device.identity_key, device.noise_key);
  binding->environment_hash.fill(5);
  binding->registration_context = store::SecretBytes({1, 2, 3});
  binding->primary_state = store::SecretBytes({4});
  device.mobile_session_binding = binding;
  auto saved = run(store_->save_device_data(device));
  ASSERT_TRUE(saved.has_value()) << store::error_chain(saved.error());
  auto back = run(store_->load_device_data());
  ASSERT_TRUE(back.has_value() && back->has_value()) << (back ? "" : store::error_chain(back.error()));
  EXPECT_TRUE(**back == device);

  // A binding made for other keys stops the save and leaves the row as it was.
  auto foreign = std::make_shared<store::MobileSessionBinding>(*binding);
  foreign->identity_hash.fill(0);
  store::Device changed = device;
  changed.push_name = "Eve";
  changed.mobile_session_binding = foreign;
  auto refused = run(store_->save_device_data(changed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(text_of("SELECT push_name FROM device"), "Ada");
}

TEST_F(DeviceRowTest, FaultyStoredColumnsAreRefusedOrDroppedAsTheirKindAsks) {
  store::Device device = created();
  struct Case {
    const char* update;
    std::optional<std::string> error;  // none: loads, with the faulty optional record absent
  };
  const std::vector<Case> cases = {
      {R"(mobile_session_binding = CAST('{"schema_version":1,"schema_version":1}' AS BLOB))",
       "data validation failed: invalid persisted mobile session binding"},
      {"mobile_session_binding = CAST('[1,2' AS BLOB)",
       "data validation failed: invalid persisted mobile session binding"},
      {"mobile_session_binding = zeroblob(1048577)", "data validation failed: oversized mobile session binding"},
      {"noise_key = zeroblob(63)", "data validation failed: Invalid KeyPair length: 63"},
      {"adv_secret_key = zeroblob(31)", "data validation failed: Invalid adv_secret_key length"},
      {R"(server_client_expiration = '{"expires_at":1,"expires_at":2,"version":[1,2,3]}')", std::nullopt},
      {"server_cert_chain = x'0a05'", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(store_->save_device_data(device)).has_value());
    exec(std::string("UPDATE device SET ") + c.update);
    auto loaded = run(store_->load_device_data());
    if (c.error) {
      ASSERT_FALSE(loaded.has_value()) << c.update;
      EXPECT_EQ(loaded.error().message(), *c.error) << c.update;
    } else {
      ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << c.update;
      EXPECT_FALSE((*loaded)->server_client_expiration.has_value());
      EXPECT_FALSE((*loaded)->server_cert_chain.has_value());
    }
  }
}

}  // namespace
}  // namespace orvalis::sqlite_storage
