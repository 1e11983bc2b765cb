#include <gtest/gtest.h>
#include <orvalis/persistence/backend_row_store.h>
#include <orvalis/persistence/msg_secret_buffer.h>

#include "on_disk.h"

namespace orvalis::persistence {
namespace {

using testing::OnDisk;

TEST_F(OnDisk, DeviceRecordIsCreatedSavedAndReloadedEqual) {
  store::Device saved;
  {
    auto store = open_store();
    auto pm = open_manager(store, OpenOptions{.push_name = "Grace", .props_override = {}});
    ASSERT_TRUE(pm);
    ASSERT_TRUE(rt_->block_on(pm->process_device_command(cmd::SetPreKeyWatermarks{31, 30})));
    ASSERT_TRUE(rt_->block_on(pm->process_device_command(cmd::IncrementLoginCounter{})));
    ASSERT_TRUE(rt_->block_on(pm->process_device_command(cmd::SetLidMigrated{true})));
    ASSERT_TRUE(run(pm->flush()));
    saved = pm->device_snapshot()->row;
  }
  auto store = open_store();
  auto pm = open_manager(store);
  ASSERT_TRUE(pm);
  const auto& loaded = pm->device_snapshot()->row;
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(loaded.push_name, "Grace");
  EXPECT_EQ(loaded.next_pre_key_id, 31u);
  EXPECT_EQ(loaded.login_counter, 1u);
  EXPECT_FALSE(pm->dirty());
}

// A change that was published but never flushed is not on disk after the process state is dropped; the
// one flushed before it is.
TEST_F(OnDisk, OnlyFlushedChangesSurviveADroppedProcess) {
  {
    auto store = open_store();
    auto pm = open_manager(store);
    ASSERT_TRUE(rt_->block_on(pm->process_device_command(cmd::SetPushName{"kept"})));
    ASSERT_TRUE(run(pm->flush()));
    ASSERT_TRUE(rt_->block_on(pm->process_device_command(cmd::SetPushName{"lost"})));
  }
  auto pm = open_manager(open_store());
  EXPECT_EQ(pm->device_snapshot()->row.push_name, "kept");
}

TEST_F(OnDisk, BufferedSecretsReachTheStore) {
  auto store = open_store();
  auto buffer = MsgSecretBuffer::create(store, *rt_);
  std::vector<store::MsgSecretEntry> entries(3);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].chat = store::share_text("chat@g.us");
    entries[i].sender = store::share_text("1@s.whatsapp.net");
    entries[i].msg_id = store::share_text("id" + std::to_string(i));
    std::array<std::uint8_t, 32> s{};
    s.fill(static_cast<std::uint8_t>(i + 1));
    entries[i].secret = store::MessageSecret(s);
    entries[i].message_ts = 100 + static_cast<std::int64_t>(i);
  }
  ASSERT_TRUE(rt_->block_on(buffer->buffer_all(std::move(entries))));
  const auto report = run(buffer->close());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(buffer->size(), 0u);
  auto stored = run(store->get_msg_secret("chat@g.us", "1@s.whatsapp.net", "id2"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->secret[0], 3);
  EXPECT_EQ((*stored)->message_ts, 102);
}

TEST_F(OnDisk, SignalRowsGoThroughTheStoreContract) {
  auto store = open_store();
  BackendRowStore rows(store);
  const auto alice = zadazi::store::share_text("111.0:1@lid");
  const auto bob = zadazi::store::share_text("222@s.whatsapp.net");
  const std::vector<zadazi::store::NamedRow> sessions = {{alice, {1, 2, 3}}, {bob, {4}}};
  ASSERT_TRUE(run(rows.put_sessions_batch(sessions)));
  auto got = run(rows.get_session("111.0:1@lid"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<std::uint8_t>{1, 2, 3}));
  const std::vector<zadazi::store::SharedText> gone = {bob};
  ASSERT_TRUE(run(rows.delete_sessions_batch(gone)));
  auto missing = run(rows.get_session("222@s.whatsapp.net"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  ASSERT_TRUE(run(rows.identity_write("333@s.whatsapp.net", key)));
  auto identity = run(rows.load_identity("333@s.whatsapp.net"));
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ(**identity, key);
  auto has = run(rows.has_sessions_or_identities_for_user("333"));
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  ASSERT_TRUE(run(rows.delete_identity("333@s.whatsapp.net")));
  auto after = run(rows.load_identity("333@s.whatsapp.net"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace orvalis::persistence
