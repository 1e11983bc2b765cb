// The app-state and message-secret parts of the contract on a real store, and the blob codecs they use.
#include <platform/log/testing.h>

#include <random>

#include "internal/row_codecs.h"
#include "operations_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using sqlite_storage_internal::decode_app_state_sync_key;
using sqlite_storage_internal::decode_hash_state;
using sqlite_storage_internal::encode_app_state_sync_key;
using sqlite_storage_internal::encode_hash_state;
using store::AppStateSyncKey;
using store::Bytes;
using store::HashState;
using store::MsgSecretEntry;
using store::MutationMac;
using store::StoreError;

Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes::copy_from(std::vector<std::uint8_t>(b)); }
Bytes mac(int i) { return Bytes::copy_from("index-mac-" + std::to_string(i)); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

AppStateSyncKey sync_key(std::uint8_t fill, std::int64_t timestamp = 1700000000) {
  AppStateSyncKey k;
  std::array<std::uint8_t, 32> data{};
  data.fill(fill);
  k.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(data));
  k.fingerprint = bytes({1, 2, 3});
  k.timestamp = timestamp;
  return k;
}

HashState state(std::uint64_t version) {
  HashState s;
  s.version = version;
  s.hash.fill(static_cast<std::uint8_t>(version));
  s.index_value_map["idx"] = bytes({9, 9});
  s.bootstrapped = true;
  return s;
}

std::vector<MutationMac> macs(int from, int to, const std::string& tag = "v") {
  std::vector<MutationMac> out;
  for (int i = from; i < to; ++i) out.push_back({mac(i), Bytes::copy_from(tag + std::to_string(i))});
  return out;
}

TEST(HashStateCodecTest, EncodesFieldsAsFixedAndChecksTheHashLength) {
  HashState empty;
  const auto encoded = encode_hash_state(empty);
  ASSERT_EQ(encoded.size(), 131u);
  EXPECT_EQ(encoded[0], 0x12);
  EXPECT_EQ(encoded[1], 0x80);
  EXPECT_EQ(encoded[2], 0x01);

  struct Case {
    std::vector<std::uint8_t> blob;
    std::string error;
  };
  std::vector<std::uint8_t> short_hash = {0x12, 127};
  short_hash.resize(2 + 127, 0);
  const std::vector<Case> cases = {
      {{}, "hash_state.hash: expected 128 bytes, got 0"},
      {short_hash, "hash_state.hash: expected 128 bytes, got 127"},
      {{0x12, 0x05, 1}, "unexpected end of buffer"},
      {{0x0a, 0x01, 0x00}, ""},  // field 1 with the wrong wire type: refused, whatever the wording
  };
  for (const auto& c : cases) {
    auto decoded = decode_hash_state(c.blob);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), StoreError::Kind::Serialization);
    if (!c.error.empty()) {
      EXPECT_EQ(decoded.error().source()->message(), c.error);
    }
  }
}

TEST(HashStateCodecTest, RoundTripsAndTheLaterOfTwoEntriesWins) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 32; ++round) {
    HashState s;
    s.version = rng() >> (rng() % 64);
    for (auto& b : s.hash) b = static_cast<std::uint8_t>(rng());
    const int entries = static_cast<int>(rng() % 6);
    for (int i = 0; i < entries; ++i) {
      std::vector<std::uint8_t> v(rng() % 40);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
      s.index_value_map["k" + std::to_string(rng() % 1000)] = Bytes::from_vector(std::move(v));
    }
    s.mac_mismatch_fatal = rng() % 2;
    s.bootstrapped = rng() % 2;
    auto back = decode_hash_state(encode_hash_state(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s) << round;
  }
  HashState one;
  one.index_value_map["k"] = bytes({1});
  auto blob = encode_hash_state(one);
  HashState two;
  two.index_value_map["k"] = bytes({2});
  auto second = encode_hash_state(two);
  // Append the second blob's entry (everything after the hash field) and an unknown field 9.
  blob.insert(blob.end(), second.begin() + 131, second.end());
  blob.insert(blob.end(), {0x48, 0x07});
  auto merged = decode_hash_state(blob);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->index_value_map.size(), 1u);
  EXPECT_EQ(merged->index_value_map.at("k"), bytes({2}));
}

TEST(SyncKeyCodecTest, KeyDataMustBeThirtyTwoBytesAndEmptyFieldsAreLeftOut) {
  AppStateSyncKey bare = sync_key(7, 0);
  bare.fingerprint = Bytes();
  const auto blob = encode_app_state_sync_key(bare);
  EXPECT_EQ(blob.bytes.size(), 34u) << "only the key data";
  auto back = decode_app_state_sync_key(blob.bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->fingerprint.empty());
  EXPECT_EQ(back->timestamp, 0);
  EXPECT_TRUE(back->key_data == bare.key_data);

  const AppStateSyncKey negative = sync_key(1, -5);
  const auto encoded = encode_app_state_sync_key(negative);
  EXPECT_EQ(encoded.bytes.size(), 34u + 5u + 11u) << "a negative time takes a ten-byte varint";
  EXPECT_EQ(decode_app_state_sync_key(encoded.bytes)->timestamp, -5);

  std::vector<std::uint8_t> short_key = {0x0a, 31};
  short_key.resize(2 + 31, 0);
  auto refused = decode_app_state_sync_key(short_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().source()->message(), "app_state_sync_key.key_data: expected 32 bytes, got 31");
  EXPECT_EQ(decode_app_state_sync_key({}).error().source()->message(),
            "app_state_sync_key.key_data: expected 32 bytes, got 0");
}

class AppStateStoreTest : public OperationsTest {};

TEST_F(AppStateStoreTest, SyncKeysAreStoredDecodedAndTheNewestDecodableOneIsFound) {
  const std::vector<std::uint8_t> id_01 = {0x00, 0x01}, id_02 = {0x00, 0x02};
  ASSERT_TRUE(run(store_->set_app_state_sync_key(id_01, sync_key(1))).has_value());
  ASSERT_TRUE(run(store_->set_app_state_sync_key(id_01, sync_key(2))).has_value());
  auto got = run(store_->get_app_state_sync_key(id_01));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->key_data == sync_key(2).key_data);
  EXPECT_EQ((*got)->timestamp, 1700000000);
  EXPECT_EQ(run(store_->get_app_state_sync_key(id_02)).value(), std::nullopt);
  EXPECT_EQ(run(store_->latest_app_state_sync_key_id()).value(), Bytes::copy_from(id_01));

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  exec("INSERT INTO app_state_keys VALUES (x'0002', x'0a1f" + std::string(62, '0') + "', 1)");
  EXPECT_EQ(run(store_->latest_app_state_sync_key_id()).value(), Bytes::copy_from(id_01)) << "00 02 does not decode";
  EXPECT_EQ(run(store_->get_app_state_sync_key(id_02)).value(), std::nullopt);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "app_state_sync_key blob (33 bytes) failed to decode: serialization/deserialization error: "
            "app_state_sync_key.key_data: expected 32 bytes, got 31; treating as absent, key will be re-requested");
  EXPECT_EQ(run(store_->for_device(4)->latest_app_state_sync_key_id()).value(), std::nullopt);
}

TEST_F(AppStateStoreTest, VersionsRoundTripAndAnUnreadableOneCountsAsNeverSynced) {
  ASSERT_TRUE(run(store_->set_app_state_version("regular", state(7))).has_value());
  ASSERT_TRUE(run(store_->set_app_state_version("regular", state(3))).has_value()) << "no version comparison";
  EXPECT_EQ(run(store_->get_app_state_version("regular")).value(), state(3));
  EXPECT_EQ(run(store_->get_app_state_version("critical_block")).value(), std::nullopt);

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  exec("INSERT INTO app_state_versions VALUES ('broken', x'0102030405', 1)");
  EXPECT_EQ(run(store_->get_app_state_version("broken")).value(), std::nullopt);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("app_state_version blob (5 bytes) failed to decode: "));
  EXPECT_TRUE(records[0].message.ends_with("; treating the collection as never synced so it rebuilds"));
  EXPECT_EQ(count("SELECT count(*) FROM app_state_versions WHERE name = 'broken'"), 1) << "the row stays";
}

TEST_F(AppStateStoreTest, MutationMacsAreWrittenReadAndDeletedInChunks) {
  log_.clear();
  ASSERT_TRUE(run(store_->put_app_state_mutation_macs("regular", 5, macs(0, 250))).has_value());
  EXPECT_EQ(log_.take("INSERT INTO app_state_mutation_macs"), (std::vector<int>{500, 500, 250}));
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs WHERE version = 5"), 250);

  std::vector<Bytes> asked;
  for (int i = 0; i < 1001; ++i) asked.push_back(mac(i));
  auto found = run(store_->get_app_state_mutation_macs("regular", asked));
  EXPECT_EQ(log_.take("SELECT index_mac, value_mac"), (std::vector<int>{502, 502, 3}));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 250u);
  EXPECT_EQ(text(found->at(mac(249))), "v249");
  EXPECT_TRUE(run(store_->get_app_state_mutation_macs("other_collection", asked)).value().empty());
  EXPECT_EQ(text(run(store_->get_app_state_mutation_mac("regular", mac(3).span())).value().value()), "v3");

  // An older version overwrites: the store compares no versions.
  ASSERT_TRUE(run(store_->put_app_state_mutation_macs("regular", 2, macs(0, 1, "old"))).has_value());
  EXPECT_EQ(count("SELECT version FROM app_state_mutation_macs WHERE index_mac = CAST('index-mac-0' AS BLOB)"), 2);

  exec("CREATE TRIGGER refuse BEFORE INSERT ON app_state_mutation_macs WHEN NEW.index_mac = "
       "CAST('index-mac-1240' AS BLOB) BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(run(store_->put_app_state_mutation_macs("other", 1, macs(1000, 1250))).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs WHERE name = 'other'"), 0);

  ASSERT_TRUE(run(store_->delete_app_state_mutation_macs("regular", asked)).has_value());
  EXPECT_EQ(log_.take("DELETE FROM app_state_mutation_macs"), (std::vector<int>{502, 502, 3}));
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs"), 0);
}

TEST_F(AppStateStoreTest, APatchMovesTheStateAndItsMacsTogether) {
  ASSERT_TRUE(run(store_->commit_app_state_patch("regular", state(1), {}, {})).has_value());
  EXPECT_EQ(run(store_->get_app_state_version("regular")).value(), state(1)) << "written with empty lists";
  ASSERT_TRUE(run(store_->put_app_state_mutation_macs("regular", 1, macs(0, 3))).has_value());

  const std::vector<Bytes> removed = {mac(0), mac(1)};
  const std::vector<MutationMac> added = {{mac(1), Bytes::copy_from("re-added")}, {mac(5), Bytes::copy_from("new")}};
  ASSERT_TRUE(run(store_->commit_app_state_patch("regular", state(2), removed, added)).has_value());
  auto all = run(store_->get_app_state_mutation_macs("regular", std::vector<Bytes>{mac(0), mac(1), mac(2), mac(5)}));
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(text(all->at(mac(1))), "re-added");
  EXPECT_EQ(count("SELECT version FROM app_state_mutation_macs WHERE index_mac = CAST('index-mac-1' AS BLOB)"), 2);

  exec("CREATE TRIGGER refuse BEFORE INSERT ON app_state_mutation_macs WHEN NEW.index_mac = CAST('bad' AS BLOB) "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<MutationMac> bad = {{Bytes::copy_from("bad"), Bytes::copy_from("x")}};
  ASSERT_FALSE(run(store_->commit_app_state_patch("regular", state(3), removed, bad)).has_value());
  EXPECT_EQ(run(store_->get_app_state_version("regular")).value(), state(2)) << "the earlier state stays";
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs"), 3);

  ASSERT_TRUE(run(store_->delete_app_state_version("regular")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs"), 3) << "the MACs stay";
  ASSERT_TRUE(run(store_->set_app_state_version("regular", state(4))).has_value());
  ASSERT_TRUE(run(store_->clear_mutation_macs("regular")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM app_state_mutation_macs"), 0);
  EXPECT_EQ(run(store_->get_app_state_version("regular")).value(), state(4)) << "the version stays";
}

MsgSecretEntry secret(const std::string& id, std::uint8_t fill, std::int64_t expires, std::int64_t message_ts) {
  MsgSecretEntry e;
  e.chat = store::share_text("chat@g.us");
  e.sender = store::share_text("sender@s.whatsapp.net");
  e.msg_id = store::share_text(id);
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  e.secret = store::MessageSecret(std::span<const std::uint8_t, 32>(bytes));
  e.expires_at = expires;
  e.message_ts = message_ts;
  return e;
}

TEST_F(AppStateStoreTest, SecretsMergeWithTheStoredRowByTheirRules) {
  struct Case {
    std::int64_t stored_expiry, new_expiry, merged_expiry;
    std::int64_t stored_ts, new_ts, merged_ts;
  };
  const std::vector<Case> cases = {
      {0, 1000, 0, 50, 40, 50},     {1000, 500, 1000, 0, 1700, 1700}, {1000, 0, 0, 1700, 0, 1700},
      {100, 200, 200, 10, 7, 10},   {400, 500, 500, 7, 10, 10},
  };
  for (bool multi_row : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(std::to_string(i) + (multi_row ? " multi-row" : " single row"));
      const std::string id = std::string(multi_row ? "m" : "s") + std::to_string(i);
      ASSERT_TRUE(run(store_->put_msg_secrets(std::vector<MsgSecretEntry>{secret(id, 1, c.stored_expiry, c.stored_ts)}))
                      .has_value());
      std::vector<MsgSecretEntry> update = {secret(id, 2, c.new_expiry, c.new_ts)};
      if (multi_row) update.push_back(secret("filler" + std::to_string(i), 3, 0, 0));
      ASSERT_TRUE(run(store_->put_msg_secrets(update)).has_value());
      EXPECT_EQ(count("SELECT expires_at FROM msg_secrets WHERE msg_id = '" + id + "'"), c.merged_expiry);
      EXPECT_EQ(count("SELECT message_ts FROM msg_secrets WHERE msg_id = '" + id + "'"), c.merged_ts);
      auto got = run(store_->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", id)).value();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->secret[0], 2) << "the new secret";
    }
  }
}

TEST_F(AppStateStoreTest, SecretBatchesAreChunkedAndALaterEntryMergesOverAnEarlierOne) {
  std::vector<MsgSecretEntry> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(secret("id" + std::to_string(i), 1, 100, 0));
  batch.push_back(secret("id0", 9, 0, 77));
  log_.clear();
  ASSERT_TRUE(run(store_->put_msg_secrets(batch)).has_value());
  EXPECT_EQ(log_.take("INSERT INTO msg_secrets"), (std::vector<int>{700, 700, 357}));
  EXPECT_EQ(count("SELECT count(*) FROM msg_secrets"), 250);
  auto first = run(store_->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", "id0")).value();
  EXPECT_EQ(first->secret[0], 9);
  EXPECT_EQ(first->message_ts, 77);
  EXPECT_EQ(count("SELECT expires_at FROM msg_secrets WHERE msg_id = 'id0'"), 0);

  exec("CREATE TRIGGER refuse BEFORE INSERT ON msg_secrets WHEN NEW.msg_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<MsgSecretEntry> failing;
  for (int i = 0; i < 249; ++i) failing.push_back(secret("f" + std::to_string(i), 1, 0, 0));
  failing.push_back(secret("bad", 1, 0, 0));
  ASSERT_FALSE(run(store_->put_msg_secrets(failing)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM msg_secrets"), 250);
}

TEST_F(AppStateStoreTest, SecretsAreReadCheckedAndSweptByTheirExpiry) {
  const std::int64_t now = 5000;
  const std::vector<MsgSecretEntry> rows = {secret("due", 1, now, 7), secret("overdue", 1, now - 1, 0),
                                            secret("later", 1, now + 1, 0), secret("never", 1, 0, 0)};
  ASSERT_TRUE(run(store_->put_msg_secrets(rows)).has_value());
  ASSERT_TRUE(run(store_->for_device(2)->put_msg_secrets(std::vector<MsgSecretEntry>{secret("due", 1, 1, 0)}))
                  .has_value());
  EXPECT_EQ(run(store_->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", "due")).value()->message_ts, 7);
  EXPECT_EQ(run(store_->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", "never")).value()->message_ts,
            std::nullopt);
  EXPECT_EQ(run(store_->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", "absent")).value(), std::nullopt);
  EXPECT_EQ(run(store_->for_device(3)->get_msg_secret("chat@g.us", "sender@s.whatsapp.net", "due")).value(),
            std::nullopt);

  EXPECT_EQ(run(store_->delete_expired_msg_secrets(now)).value(), 2u);
  EXPECT_EQ(text_of("SELECT group_concat(msg_id) FROM (SELECT msg_id FROM msg_secrets WHERE device_id = 1 "
                              "ORDER BY msg_id)"),
            "later,never");
  EXPECT_EQ(count("SELECT count(*) FROM msg_secrets WHERE device_id = 2"), 1) << "another device's rows stay";

  exec("INSERT INTO msg_secrets VALUES ('c', 's', 'short', zeroblob(16), 1, 0, 0)");
  auto bad = run(store_->get_msg_secret("c", "s", "short"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::InvalidMessageSecret);
  EXPECT_EQ(bad.error().actual(), 16u);
}

TEST_F(AppStateStoreTest, TheContractsOwnSecretOperationsGoThroughTheStoresOnes) {
  ASSERT_TRUE(run(store_->put_msg_secrets(std::vector<MsgSecretEntry>{secret("m", 1, 900, 0)})).has_value());
  std::array<std::uint8_t, 32> fresh{};
  fresh.fill(0x33);
  ASSERT_TRUE(run(store_->put_msg_secret("chat@g.us", "sender@s.whatsapp.net", "m", fresh)).has_value());
  EXPECT_EQ(count("SELECT expires_at FROM msg_secrets WHERE msg_id = 'm'"), 0) << "a secret put alone never expires";
  auto loaded = run(store_->load_msg_secret("chat@g.us", "sender@s.whatsapp.net", "m")).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)[31], 0x33);
  EXPECT_EQ(run(store_->load_msg_secret("chat@g.us", "sender@s.whatsapp.net", "none")).value(), std::nullopt);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
