// The commit's pending rows over a real store file: a row changed by anyone else between this commit's
// write and its cleanup is neither overwritten nor deleted, and the commit says so instead of reporting a
// write or a deletion it did not make.
#include "internal/pending_rows.h"

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::receive_internal {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

struct PendingRowsTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<client::testing::StoreOnDisk> disk =
      std::make_unique<client::testing::StoreOnDisk>(rt, [this](auto task) { return rt->block_on(std::move(task)); });
  std::unique_ptr<PendingRows> rows = std::make_unique<PendingRows>(disk->store);
  zadazi::stanza::MessageInfo info;

  void SetUp() override {
    info.chat = Jid("120363000000000001", JidServer::Group);
    info.sender = Jid("15550001111", JidServer::Pn, 0, 4);
    info.is_group = true;
    info.id = zadazi::base::SmallString("P1");
  }
  void TearDown() override {
    rows.reset();
    disk.reset();
    rt->shutdown();
  }
  static Contents text(std::string t) {
    message_schema::Message m;
    m.text = std::move(t);
    return {std::make_shared<const message_schema::Message>(std::move(m))};
  }
  std::optional<zadazi::base::Bytes> stored() {
    auto got =
        rt->block_on(disk->store->get_pending_inbound("120363000000000001@g.us", "15550001111@s.whatsapp.net", "P1"));
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : std::nullopt;
  }
};

TEST_F(PendingRowsTest, WrittenReadBackAndDeleted) {
  auto held = rt->block_on(rows->write(info, text("one")));
  ASSERT_TRUE(held.has_value() && held->has_value());
  // The group sender's row is keyed without its device.
  EXPECT_EQ((*held)->key.sender, "15550001111@s.whatsapp.net");
  // A second delivery of the same message adds nothing new.
  auto again = rt->block_on(rows->write(info, text("one")));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->digest, (*held)->digest);
  auto found = rt->block_on(rows->read(info));
  ASSERT_TRUE(found.has_value() && found->has_value() && (*found)->has_value());
  ASSERT_EQ((**found)->contents.size(), 1u);
  EXPECT_EQ((**found)->contents[0]->text.value_or(""), "one");
  auto removed = rt->block_on(rows->remove(**again));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->has_value());
  EXPECT_FALSE(stored());
}

TEST_F(PendingRowsTest, ARowChangedMeanwhileIsNeitherDeletedNorReportedDeleted) {
  auto held = rt->block_on(rows->write(info, text("one")));
  ASSERT_TRUE(held.has_value() && held->has_value());
  // Someone else replaces the row.
  const auto other = zadazi::base::Bytes::copy_from(std::string_view("\x0a\x03two"));
  ASSERT_TRUE(
      rt->block_on(disk->store->store_pending_inbound((*held)->key.chat, (*held)->key.sender, (*held)->key.id, other)));
  auto removed = rt->block_on(rows->remove(**held));
  ASSERT_TRUE(removed.has_value());
  ASSERT_FALSE(removed->has_value());
  EXPECT_EQ(removed->error(), "pending occurrence cleanup revision conflict");
  EXPECT_TRUE(stored());
  // Deleted by someone else: the cleanup finds nothing it wrote, and says so.
  ASSERT_TRUE(
      rt->block_on(disk->store->delete_pending_inbound((*held)->key.chat, (*held)->key.sender, (*held)->key.id)));
  auto gone = rt->block_on(rows->remove(**held));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace orvalis::receive_internal
