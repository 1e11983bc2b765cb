// Commits that reserve key material or record a message whose receipt is acknowledged reach the disk
// before they report (the write-ahead log is synced), while the other writes keep the cheaper setting.
#include <array>
#include <functional>
#include <vector>

#include "orvalis/persistence/device_record.h"
#include "store_fixture.h"
#include "sync_counting_vfs.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using store::Bytes;

Bytes bytes(const std::string& s) { return Bytes::copy_from(s); }

class DurabilityTest : public StoreTest {
 protected:
  // Before the store opens, so that every one of its connections goes through it.
  SyncCountingVfs vfs_;
};

TEST_F(DurabilityTest, WritesThatReserveKeysOrRecordMessagesSyncTheLogAndOthersDoNot) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(run(store->create_new_device(persistence::new_device(0))).has_value());
  auto device = run(store->load_device_data());
  ASSERT_TRUE(device.has_value() && device->has_value());
  (*device)->push_name = "renamed";  // a row written unchanged writes no page, so nothing to sync
  const std::vector<store::AddressRecord> sessions = {{store::share_text("b@s.whatsapp.net.0"), bytes("s")}};
  const std::vector<store::PreKeyEntry> prekeys = {{7, bytes("k")}};
  const std::vector<std::uint32_t> prekey_ids = {7};
  const std::vector<store::PendingInboundEntry> journal = {{"c", "s", "2", bytes("m")}};
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(5);
  const zadazi::crypto::Secret<32> key32{std::span<const std::uint8_t, 32>(key_bytes)};
  std::vector<store::MsgSecretEntry> secrets(1);
  secrets[0].chat = store::share_text("c");
  secrets[0].sender = store::share_text("s");
  secrets[0].msg_id = store::share_text("m");
  secrets[0].secret = key32;
  store::AppStateSyncKey sync_key;
  sync_key.key_data = key32;
  struct Case {
    const char* name;
    std::function<bool()> write;
    bool durable;
  };
  const auto ok = [](const auto& r) { return r.has_value(); };
  const std::vector<Case> cases = {
      {"session_write", [&] { return ok(run(store->session_write("a@s.whatsapp.net.0", bytes("s")))); }, true},
      {"put_sessions_batch", [&] { return ok(run(store->put_sessions_batch(sessions))); }, true},
      {"store_prekey", [&] { return ok(run(store->store_prekey(3, bytes("k"), false))); }, true},
      {"store_prekeys_batch", [&] { return ok(run(store->store_prekeys_batch(prekeys, false))); }, true},
      {"remove_prekey", [&] { return ok(run(store->remove_prekey(3))); }, true},
      {"remove_prekeys_batch", [&] { return ok(run(store->remove_prekeys_batch(prekey_ids))); }, true},
      {"store_signed_prekey", [&] { return ok(run(store->store_signed_prekey(1, bytes("k")))); }, true},
      {"put_sender_key", [&] { return ok(run(store->put_sender_key("g:a", bytes("k")))); }, true},
      {"put_sender_keys_batch", [&] { return ok(run(store->put_sender_keys_batch(sessions))); }, true},
      {"save_device_data", [&] { return ok(run(store->save_device_data(**device))); }, true},
      {"set_app_state_sync_key",
       [&] { return ok(run(store->set_app_state_sync_key(std::vector<std::uint8_t>{1}, sync_key))); }, true},
      {"store_sent_message", [&] { return ok(run(store->store_sent_message("c", "m", bytes("p")))); }, true},
      {"store_pending_inbound", [&] { return ok(run(store->store_pending_inbound("c", "s", "1", bytes("m")))); }, true},
      {"store_pending_inbound_batch", [&] { return ok(run(store->store_pending_inbound_batch(journal))); }, true},
      {"put_msg_secrets", [&] { return ok(run(store->put_msg_secrets(secrets))); }, true},
      {"put_group_metadata", [&] { return ok(run(store->put_group_metadata("g", bytes("info")))); }, false},
      {"delete_session", [&] { return ok(run(store->delete_session("a@s.whatsapp.net.0"))); }, false},
      {"delete_expired_sent_messages", [&] { return ok(run(store->delete_expired_sent_messages(0))); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vfs_.reset();
    ASSERT_TRUE(c.write());
    if (c.durable) {
      EXPECT_GE(vfs_.wal_syncs(), 1u);
    } else {
      EXPECT_EQ(vfs_.wal_syncs(), 0u);
    }
  }
  // The cheaper setting is back on the connection after a durable write.
  auto conn = store->shared()->pool->get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(query_int(**conn, "PRAGMA synchronous"), 1);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
