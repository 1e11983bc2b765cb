// The schema of session.db: a fresh file, every older layout brought forward, the down scripts, and the
// data that the migrations move or rewrite.
#include <zadazi/binary/jid.h>

#include <algorithm>
#include <map>
#include <vector>

#include "internal/connection_setup.h"
#include "internal/migrations.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using sqlite_storage_internal::migration_version;
using sqlite_storage_internal::migrations;
using sqlite_storage_internal::run_migrations;

sql::Connection setup_connection(const std::string& path) {
  const zadazi::crypto::Secret<32> key{std::span<const std::uint8_t, 32>(kTestKey)};
  auto conn = sqlite_storage_internal::open_store_connection(path, key, ConnectionOptions{});
  EXPECT_TRUE(conn.has_value());
  // As the store runs it: WAL, so that the many small commits here do not each wait for the disk.
  EXPECT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL;").has_value());
  return std::move(*conn);
}

// Every object of the file with its SQL text.
std::vector<std::string> schema_of(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT type || ' ' || name || ' ON ' || tbl_name || ': ' || IFNULL(sql, '') "
                           "FROM sqlite_master ORDER BY type, name");
  return stmt->collect([](const sql::Row& r) { return r.text(0); }).value();
}

// Tables with their (sorted) column names and the indexes, without SQLite's own objects and the ledger.
std::vector<std::string> layout_of(sql::Connection& conn) {
  std::vector<std::string> out;
  auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "AND name <> '__schema_migrations' ORDER BY name");
  const auto table_names = tables->collect([](const sql::Row& r) { return r.text(0); }).value();
  for (const auto& table : table_names) {
    auto columns = conn.prepare("SELECT name FROM pragma_table_info('" + table + "')");
    auto names = columns->collect([](const sql::Row& r) { return r.text(0); }).value();
    std::sort(names.begin(), names.end());
    std::string line = "table " + table + ":";
    for (const auto& n : names) line += " " + n;
    out.push_back(line);
  }
  auto indexes = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name");
  const auto index_names = indexes->collect([](const sql::Row& r) { return r.text(0); }).value();
  for (const auto& index : index_names) {
    out.push_back("index " + index);
  }
  return out;
}

class MigrationsTest : public StoreTest {};

TEST(MigrationListTest, VersionsComeFromTheNamesAndAscendInListOrder) {
  const auto list = migrations();
  ASSERT_EQ(list.size(), 34u);
  EXPECT_EQ(migration_version(list[0].name), "20250814035031");
  EXPECT_EQ(migration_version(list[1].name), "202509230322320000");
  EXPECT_EQ(list[33].name, "2026-11-05-000000_add_mobile_session_binding");
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_LT(migration_version(list[i - 1].name), migration_version(list[i].name)) << list[i].name;
    EXPECT_FALSE(list[i].up.empty());
    EXPECT_FALSE(list[i].down.empty());
  }
}

TEST_F(MigrationsTest, FreshFileHasEveryVersionAndExactlyTheCurrentSchema) {
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM __schema_migrations"), 34);
  const std::vector<std::string> expected = {
      "table app_state_keys: device_id key_data key_id",
      "table app_state_mutation_macs: device_id index_mac name value_mac version",
      "table app_state_versions: device_id name state_data",
      "table base_keys: address base_key created_at device_id message_id",
      "table device: account adv_secret_key app_version_last_fetched_ms app_version_primary app_version_secondary "
      "app_version_tertiary edge_routing_info first_unupload_pre_key_id id identity_key last_signed_pre_key_rotation_ms "
      "lid lid_migrated login_counter mobile_session_binding nct_salt next_pre_key_id noise_key pn props_hash "
      "push_name read_receipts_disabled registration_id server_cert_chain server_client_expiration server_has_prekeys "
      "signed_pre_key signed_pre_key_id signed_pre_key_signature status_privacy",
      "table device_registry: device_id devices_json phash raw_id timestamp updated_at user_id",
      "table group_metadata: device_id group_jid info updated_at",
      "table identities: address device_id key",
      "table lid_pn_mapping: created_at device_id learning_source lid phone_number updated_at",
      "table msg_secrets: chat device_id expires_at message_ts msg_id secret sender",
      "table pending_inbound_messages: chat device_id id inserted_at message sender",
      "table prekeys: device_id id key uploaded",
      "table sender_key_devices: device_id device_jid group_jid has_key updated_at",
      "table sender_keys: address device_id record",
      "table sent_messages: chat_jid created_at device_id message_id payload",
      "table sessions: address device_id record",
      "table signed_prekeys: device_id id record",
      "table tc_tokens: device_id jid sender_timestamp token token_timestamp updated_at",
      "index idx_base_keys_created",
      "index idx_lid_pn_mapping_phone",
      "index idx_msg_secrets_expires",
      "index idx_pending_inbound_inserted",
      "index idx_sender_key_devices_device_jid",
      "index idx_sender_key_devices_group",
      "index idx_sent_messages_created",
      "index idx_tc_tokens_timestamp",
  };
  EXPECT_EQ(layout_of(conn), expected);
  // The device columns stand in their physical order, the later ones appended.
  EXPECT_EQ(query_text(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('device')"),
            "id,lid,pn,registration_id,noise_key,identity_key,signed_pre_key,signed_pre_key_id,"
            "signed_pre_key_signature,adv_secret_key,account,push_name,app_version_primary,app_version_secondary,"
            "app_version_tertiary,app_version_last_fetched_ms,edge_routing_info,props_hash,next_pre_key_id,nct_salt,"
            "server_has_prekeys,server_cert_chain,login_counter,first_unupload_pre_key_id,lid_migrated,"
            "last_signed_pre_key_rotation_ms,read_receipts_disabled,server_client_expiration,status_privacy,"
            "mobile_session_binding");
  EXPECT_NE(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_msg_secrets_expires'")
                .find("WHERE expires_at <> 0"),
            std::string::npos);
}

TEST_F(MigrationsTest, EveryOlderLayoutIsBroughtToTheCurrentSchema) {
  ASSERT_NE(open(test_config(), dir_.file("fresh.db")), nullptr);
  auto fresh = raw_connection(dir_.file("fresh.db"));
  const auto current = schema_of(fresh);
  for (std::size_t k = 0; k <= migrations().size(); ++k) {
    SCOPED_TRACE(k);
    const std::string file = dir_.file("older-" + std::to_string(k) + ".db");
    {
      auto conn = setup_connection(file);
      auto applied = run_migrations(conn, migrations().first(k));
      ASSERT_TRUE(applied.has_value()) << applied.error().message();
      EXPECT_EQ(applied->size(), k);
    }
    ASSERT_NE(open(test_config(), file), nullptr);
    auto conn = raw_connection(file);
    EXPECT_EQ(schema_of(conn), current);
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM __schema_migrations"), 34);
  }
}

TEST_F(MigrationsTest, EveryDownScriptRestoresThePreviousLayout) {
  std::vector<std::vector<std::string>> layouts;
  {
    auto reference = setup_connection(dir_.file("reference.db"));
    ASSERT_TRUE(run_migrations(reference, migrations().first(0)).has_value());
    layouts.push_back(layout_of(reference));
    for (std::size_t k = 1; k <= migrations().size(); ++k) {
      ASSERT_TRUE(run_migrations(reference, migrations().first(k)).has_value());
      layouts.push_back(layout_of(reference));
    }
  }
  auto conn = setup_connection(path());
  ASSERT_TRUE(run_migrations(conn).has_value());
  for (std::size_t k = migrations().size(); k >= 1; --k) {
    SCOPED_TRACE(migrations()[k - 1].name);
    auto reverted = sqlite_storage_internal::revert_migration(conn, migrations()[k - 1]);
    ASSERT_TRUE(reverted.has_value()) << reverted.error().message();
    EXPECT_EQ(layout_of(conn), layouts[k - 1]);
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM __schema_migrations"), static_cast<std::int64_t>(k - 1));
  }
}

TEST_F(MigrationsTest, LastDownScriptRefusesWhileABindingRemains) {
  auto conn = setup_connection(path());
  ASSERT_TRUE(run_migrations(conn).has_value());
  ASSERT_TRUE(conn.execute_batch("INSERT INTO device (lid, pn, registration_id, noise_key, identity_key, "
                                 "signed_pre_key, signed_pre_key_id, signed_pre_key_signature, adv_secret_key, "
                                 "mobile_session_binding) VALUES ('', '', 1, x'', x'', x'', 1, x'', x'', x'7b7d')")
                  .has_value());
  auto refused = sqlite_storage_internal::revert_migration(conn, migrations().back());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("mobile_session_bindings_must_be_cleared"), std::string::npos);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM pragma_table_info('device') WHERE name = 'mobile_session_binding'"), 1);
  ASSERT_TRUE(conn.execute_batch("UPDATE device SET mobile_session_binding = NULL").has_value());
  EXPECT_TRUE(sqlite_storage_internal::revert_migration(conn, migrations().back()).has_value());
}

TEST_F(MigrationsTest, UnknownVersionsAreIgnoredAndAMissingOneIsAppliedAlone) {
  {
    auto conn = setup_connection(path());
    ASSERT_TRUE(run_migrations(conn).has_value());
    ASSERT_TRUE(conn.execute_batch("INSERT INTO __schema_migrations (version) VALUES ('99990101000000')").has_value());
    const std::string middle = migration_version(migrations()[26].name);
    ASSERT_TRUE(conn.execute_batch("DELETE FROM __schema_migrations WHERE version = '" + middle + "'").has_value());
    auto applied = run_migrations(conn);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(*applied, std::vector<std::string>{middle});
    EXPECT_TRUE(run_migrations(conn).value().empty());
  }
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM __schema_migrations WHERE version = '99990101000000'"), 1);
}

TEST_F(MigrationsTest, AFailingMigrationLeavesNeitherItsChangesNorItsLedgerRow) {
  const sqlite_storage_internal::Migration list[] = {
      {"2000-01-01-000000_first", "CREATE TABLE first_table (x);", "DROP TABLE first_table;"},
      {"2000-01-02-000000_second", "CREATE TABLE a (x); CREATE TABLE b (y); INSERT INTO missing VALUES (1);", ""},
      {"2000-01-03-000000_third", "CREATE TABLE third_table (x);", ""},
  };
  auto conn = setup_connection(path());
  auto failed = run_migrations(conn, list);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().migration(), "2000-01-02-000000_second");
  EXPECT_EQ(failed.error().message(), "failed to run migration 2000-01-02-000000_second: no such table: missing");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b', 'third_table')"), 0);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'first_table'"), 1);
  EXPECT_EQ(query_text(conn, "SELECT group_concat(version) FROM __schema_migrations"), "20000101000000");
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(MigrationsTest, TheFirstLayoutsDeviceBecomesDeviceOneWithItsRows) {
  {
    auto conn = setup_connection(path());
    ASSERT_TRUE(run_migrations(conn, migrations().first(1)).has_value());
    ASSERT_TRUE(conn.execute_batch(
                        "INSERT INTO device (lid, pn, registration_id, noise_key, identity_key, signed_pre_key, "
                        "signed_pre_key_id, signed_pre_key_signature, adv_secret_key, push_name) VALUES "
                        "('1@lid', '2@s.whatsapp.net', 77, x'01', x'02', x'03', 5, x'04', x'05', 'me');"
                        "INSERT INTO sessions VALUES ('a@s.whatsapp.net.0', x'aa');"
                        "INSERT INTO identities VALUES ('a@s.whatsapp.net.0', x'bb');"
                        "INSERT INTO prekeys (id, key) VALUES (9, x'cc');"
                        "INSERT INTO app_state_mutation_macs VALUES ('regular', 3, x'01', x'02');")
                    .has_value());
  }
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_text(conn, "SELECT id || ':' || lid || ':' || push_name || ':' || registration_id FROM device"),
            "1:1@lid:me:77");
  for (const char* table : {"sessions", "identities", "prekeys", "app_state_mutation_macs"}) {
    EXPECT_EQ(query_int(conn, std::string("SELECT count(*) FROM ") + table + " WHERE device_id = 1"), 1) << table;
  }
  EXPECT_EQ(query_int(conn, "SELECT uploaded FROM prekeys"), 0);
}

TEST_F(MigrationsTest, LegacySecretsGetAThirtyDayExpiry) {
  {
    auto conn = setup_connection(path());
    ASSERT_TRUE(run_migrations(conn, migrations().first(16)).has_value());
    ASSERT_TRUE(conn.execute_batch("INSERT INTO msg_secrets (chat, sender, msg_id, secret, created_at) VALUES "
                                   "('c', 's', 'm', x'00', 1000)")
                    .has_value());
  }
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_int(conn, "SELECT expires_at FROM msg_secrets"), 1000 + 2592000);
  EXPECT_EQ(query_int(conn, "SELECT message_ts FROM msg_secrets"), 0);
}

TEST_F(MigrationsTest, SenderKeyTrackingMovesIntoOneTable) {
  {
    auto conn = setup_connection(path());
    ASSERT_TRUE(run_migrations(conn, migrations().first(10)).has_value());
    ASSERT_TRUE(conn.execute_batch(
                        "INSERT INTO skdm_recipients (group_jid, device_jid, created_at) VALUES "
                        "('g1', '1:2@lid', 100), ('g1', '3:4@lid', 110);"
                        "INSERT INTO sender_key_status (group_jid, participant, marked_at) VALUES "
                        "('g1', '1:2@lid', 200), ('g1', '5@lid', 210), ('g2', '6:7@lid', 220);")
                    .has_value());
  }
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  auto stmt = conn.prepare("SELECT group_jid || ' ' || device_jid || ' ' || has_key || ' ' || updated_at "
                           "FROM sender_key_devices ORDER BY group_jid, device_jid");
  const std::vector<std::string> expected = {"g1 1:2@lid 0 200", "g1 3:4@lid 1 110", "g2 6:7@lid 0 220"};
  EXPECT_EQ(stmt->collect([](const sql::Row& r) { return r.text(0); }).value(), expected);
}

TEST_F(MigrationsTest, LegacyPhoneServerNamesBecomeCanonicalAndNeverDisplaceACanonicalRow) {
  // The names the rewrite uses are the address type's.
  ASSERT_EQ(zadazi::binary::jid_server_name(zadazi::binary::JidServer::Pn), "s.whatsapp.net");
  ASSERT_EQ(zadazi::binary::jid_server_legacy_name(zadazi::binary::JidServer::Pn), "c.us");
  {
    auto conn = setup_connection(path());
    ASSERT_TRUE(run_migrations(conn, migrations().first(24)).has_value());
    ASSERT_TRUE(
        conn.execute_batch(
                "INSERT INTO device (lid, pn, registration_id, noise_key, identity_key, signed_pre_key, "
                "signed_pre_key_id, signed_pre_key_signature, adv_secret_key) VALUES "
                "('', '555@c.us', 1, x'', x'', x'', 1, x'', x'');"
                "INSERT INTO device_registry (user_id, devices_json, timestamp) VALUES "
                "('111@c.us', 'legacy', 1), ('111@s.whatsapp.net', 'canonical', 2), ('222@C.US', 'alone', 3);"
                "INSERT INTO tc_tokens (jid, token, token_timestamp) VALUES "
                "('111@c.us', x'01', 1), ('111@s.whatsapp.net', x'02', 2), ('333@c.us', x'03', 3);"
                "INSERT INTO sender_key_devices (group_jid, device_jid, has_key) VALUES "
                "('g', '1:2@c.us', 1), ('g', '1:2@s.whatsapp.net', 0), ('h', '1:2@c.us', 1);"
                "INSERT INTO sent_messages (chat_jid, message_id, payload) VALUES "
                "('9@c.us', 'm', x'01'), ('9@s.whatsapp.net', 'm', x'02'), ('9@c.us', 'n', x'03');"
                "INSERT INTO msg_secrets (chat, sender, msg_id, secret) VALUES ('4@c.us', '4@c.us', 'm', x'01');"
                "INSERT INTO pending_inbound_messages (chat, sender, id, message) VALUES "
                "('7@c.us', '8@c.us', 'p', x'01'), ('7@s.whatsapp.net', '8@s.whatsapp.net', 'p', x'02');"
                "INSERT INTO sessions (address, record) VALUES ('6@c.us', x'01');")
            .has_value());
  }
  ASSERT_NE(open(), nullptr);
  auto conn = raw_connection(path());
  struct Case {
    const char* query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"SELECT group_concat(user_id || '=' || devices_json, ' ') FROM (SELECT * FROM device_registry ORDER BY user_id)",
       "111@s.whatsapp.net=canonical 222@s.whatsapp.net=alone"},
      {"SELECT group_concat(jid || '=' || hex(token), ' ') FROM (SELECT * FROM tc_tokens ORDER BY jid)",
       "111@s.whatsapp.net=02 333@s.whatsapp.net=03"},
      {"SELECT group_concat(group_jid || ' ' || device_jid || ' ' || has_key, ', ') FROM "
       "(SELECT * FROM sender_key_devices ORDER BY group_jid)",
       "g 1:2@s.whatsapp.net 0, h 1:2@s.whatsapp.net 1"},
      {"SELECT group_concat(chat_jid || ' ' || message_id || ' ' || hex(payload), ', ') FROM "
       "(SELECT * FROM sent_messages ORDER BY message_id)",
       "9@s.whatsapp.net m 02, 9@s.whatsapp.net n 03"},
      {"SELECT chat || ' ' || sender FROM msg_secrets", "4@s.whatsapp.net 4@s.whatsapp.net"},
      {"SELECT group_concat(chat || ' ' || sender || ' ' || hex(message), ', ') FROM pending_inbound_messages",
       "7@s.whatsapp.net 8@s.whatsapp.net 02"},
      {"SELECT pn FROM device", "555@s.whatsapp.net"},
      {"SELECT address FROM sessions", "6@c.us"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_text(conn, c.query), c.expected) << c.query;
}

TEST_F(MigrationsTest, MappingsBelongToAnExistingDeviceRowAndGoWithIt) {
  auto store = open();
  auto conn = store->shared()->pool->get();
  ASSERT_TRUE(conn.has_value());
  const std::string mapping = "INSERT INTO lid_pn_mapping (lid, phone_number, created_at, learning_source, updated_at, "
                              "device_id) VALUES ('1', '2', 0, 'usync', 0, 1)";
  auto orphan = (*conn)->execute_batch(mapping);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().classify(), sql::ErrorClass::ForeignKeyViolation);
  ASSERT_TRUE((*conn)->execute_batch("INSERT INTO device (id, lid, pn, registration_id, noise_key, identity_key, "
                                     "signed_pre_key, signed_pre_key_id, signed_pre_key_signature, adv_secret_key) "
                                     "VALUES (1, '', '', 1, x'', x'', x'', 1, x'', x'')")
                  .has_value());
  ASSERT_TRUE((*conn)->execute_batch(mapping).has_value());
  ASSERT_TRUE((*conn)->execute_batch("INSERT INTO sessions VALUES ('a', x'01', 1)").has_value());
  ASSERT_TRUE((*conn)->execute_batch("DELETE FROM device WHERE id = 1").has_value());
  EXPECT_EQ(query_int(**conn, "SELECT count(*) FROM lid_pn_mapping"), 0);
  EXPECT_EQ(query_int(**conn, "SELECT count(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
