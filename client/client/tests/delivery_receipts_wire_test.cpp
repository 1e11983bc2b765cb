// The delivery receipt queue against the stand-in on loopback: what a queued envelope puts on the wire,
// what is never queued, the bursts of the sender task, the messages sent at once and the backlog messages
// left to the receive path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/delivery_receipts.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/tracked_acks.h"
#include "quiet_durability.h"
#include "velmora_test/chat_server/chat_server.h"
#include "wire_fixture.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using testing::WireRig;
using zadazi::stanza::MessageInfo;

std::shared_ptr<const MessageInfo> from_contact(std::string id, std::string_view chat = "1444@s.whatsapp.net",
                                                std::string_view sender = "1444:3@s.whatsapp.net") {
  auto m = std::make_shared<MessageInfo>();
  m->id = zadazi::base::SmallString(id);
  m->chat = *zadazi::binary::parse_jid(chat);
  m->sender = *zadazi::binary::parse_jid(sender);
  return m;
}

// The ids of every receipt the stand-in received so far, in order.
std::vector<std::string> receipt_ids(const cs::Connection& conn) {
  std::vector<std::string> ids;
  for (const auto& node : conn.received())
    if (node.tag == "receipt") ids.push_back(node.attr_text("id").value_or("?"));
  return ids;
}

std::vector<std::string> keys_of(const cs::Node& node) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.attrs) keys.push_back(k);
  return keys;
}

TEST(DeliveryReceiptQueue, AQueuedEnvelopeBecomesItsReceipt) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  Client& client = *w.rig->client;
  auto newsletter = from_contact("N1", "1200@newsletter", "1200@newsletter");
  queue_message_receipt(client, from_contact(""));
  queue_message_receipt(client, newsletter);
  queue_message_receipt(client, from_contact("R1"));

  auto receipt = w.conn->expect(cs::match("receipt"), 5s);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(keys_of(*receipt), (std::vector<std::string>{"to", "type", "id"}));
  EXPECT_EQ(receipt->attr_text("to"), "1444:3@s.whatsapp.net");
  EXPECT_EQ(receipt->attr_text("type"), "inactive");  // no availability announced
  EXPECT_EQ(receipt->attr_text("id"), "R1");
  EXPECT_EQ(receipt->children(), nullptr);
  EXPECT_EQ(receipt_ids(*w.conn), (std::vector<std::string>{"R1"}));
}

TEST(DeliveryReceiptQueue, NothingIsQueuedWhileTheScopeIsClosed) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  Client& client = *w.rig->client;
  client.impl().presence_available.store(1);
  auto scope = client_flush_scope(client);
  scope->close();
  queue_message_receipt(client, from_contact("closed"));
  auto bot =
      std::make_shared<MessageInfo>(*from_contact("closed-bot", "1444@s.whatsapp.net", "13135550002@s.whatsapp.net"));
  queue_message_receipt(client, bot);
  scope->reopen();
  queue_message_receipt(client, from_contact("open"));
  auto receipt = w.conn->expect(cs::match("receipt"), 5s);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->attr_text("id"), "open");
  EXPECT_EQ(receipt->attr_text("type"), std::nullopt);  // available: a plain delivery receipt
  EXPECT_EQ(receipt_ids(*w.conn), (std::vector<std::string>{"open"}));
}

TEST(DeliveryReceiptQueue, BurstsKeepTheQueueOrder) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  Client& client = *w.rig->client;
  const std::vector<std::string> ids = {"B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9"};
  for (const auto& id : ids) queue_message_receipt(client, from_contact(id));
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(w.conn->expect(cs::match("receipt"), 5s).has_value()) << i;
  EXPECT_EQ(receipt_ids(*w.conn), ids);
}

// The retry path, counting the envelopes it is asked about; it asks for no acknowledgement.
struct CountingRetries final : ResendRequests {
  std::atomic<int> retries{0};
  std::mutex mutex;
  std::vector<std::string> ids;
  zadazi::runtime::Task<std::expected<bool, ClientError>> send_retry_receipt(SharedEnvelope envelope) override {
    {
      std::lock_guard lock(mutex);
      ids.emplace_back(envelope->id.view());
    }
    ++retries;
    co_return false;
  }
  zadazi::runtime::Task<bool> send_pdo_placeholder_resend(SharedEnvelope) override { co_return false; }
};

TEST(DeliveryReceiptQueue, GroupStatusAndOwnMessagesOnTheirRoads) {
  WireRig w(*zadazi::binary::parse_jid("15550001111:4@s.whatsapp.net"));
  ASSERT_TRUE(w.connect());
  Client& client = *w.rig->client;
  auto retry_path = std::make_shared<CountingRetries>();
  install_resend_requests(client, retry_path);
  // A bot in a direct chat is owed no delivery receipt: it is acknowledged at once.
  queue_message_receipt(client, from_contact("bot", "1444@s.whatsapp.net", "13135550002@s.whatsapp.net"));
  auto bot_ack = w.conn->expect(cs::match("ack", {{"id", "bot"}}), 5s);
  ASSERT_TRUE(bot_ack.has_value());
  EXPECT_EQ(bot_ack->attr_text("class"), "message");
  EXPECT_EQ(bot_ack->attr_text("to"), "13135550002@s.whatsapp.net");
  EXPECT_EQ(bot_ack->attr_text("from"), "15550001111:4@s.whatsapp.net");

  // So is an own message without addressing mode.
  auto own = std::make_shared<MessageInfo>(*from_contact("own", "1444@s.whatsapp.net", "15550001111:2@s.whatsapp.net"));
  own->is_from_me = true;
  own->recipient = *zadazi::binary::parse_jid("1444:5@s.whatsapp.net");
  queue_message_receipt(client, own);
  ASSERT_TRUE(w.conn->expect(cs::match("ack", {{"id", "own"}}), 5s).has_value());

  auto group = std::make_shared<MessageInfo>(*from_contact("grp", "1203@g.us", "80002:1@lid"));
  group->is_group = true;
  queue_message_receipt(client, group);
  auto in_group = w.conn->expect(cs::match("receipt", {{"id", "grp"}}), 5s);
  ASSERT_TRUE(in_group.has_value());
  EXPECT_EQ(in_group->attr_text("to"), "1203@g.us");
  EXPECT_EQ(in_group->attr_text("participant"), "80002:1@lid");

  // A status update of a category of its own is acknowledged as the status stanza it came in.
  auto status = std::make_shared<MessageInfo>(*from_contact("st", "status@broadcast", "1444:3@s.whatsapp.net"));
  status->is_group = true;
  status->is_status = true;
  status->category = zadazi::stanza::MessageCategory::parse("other");
  queue_message_receipt(client, status);
  auto status_ack = w.conn->expect(cs::match("ack", {{"id", "st"}}), 5s);
  ASSERT_TRUE(status_ack.has_value());
  EXPECT_EQ(status_ack->attr_text("class"), "status");

  // Without the category of its own a status update is queued for its delivery receipt.
  auto plain = std::make_shared<MessageInfo>(*status);
  plain->id = zadazi::base::SmallString("st2");
  plain->category = {};
  queue_message_receipt(client, plain);
  auto update = w.conn->expect(cs::match("receipt", {{"id", "st2"}}), 5s);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->attr_text("class"), "status");
  EXPECT_EQ(update->attr_text("type"), std::nullopt);
  EXPECT_EQ(receipt_ids(*w.conn), (std::vector<std::string>{"grp", "st2"})) << "no receipt for bot, own and st";
  EXPECT_EQ(retry_path->retries.load(), 0) << "nothing here is owed a retry receipt";
}

TEST(DeliveryReceiptQueue, WithoutAConnectionTheBurstIsDroppedAndItsJobsFinish) {
  testing::OpsRig rig;
  Client& client = *rig.client;
  for (const char* id : {"D1", "D2", "D3", "D4", "D5"}) queue_message_receipt(client, from_contact(id));
  // Every job gives its hold on the scope back once its burst is over, sent or not.
  auto scope = client_flush_scope(client);
  EXPECT_EQ(rig.run(scope->wait_settled(*rig.runtime, 5s)), persistence::SettleOutcome::Settled);
  EXPECT_EQ(scope->running(), 0u);
}

// Holds the envelopes of backlog messages, as the receive path does while it withholds their receipts.
class WithholdingDurability final : public testing::QuietDurability {
 public:
  bool buffer_offline_receipt(std::shared_ptr<const MessageInfo> info) override {
    std::lock_guard lock(mutex);
    held.push_back(std::move(info));
    return true;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<const MessageInfo>> held;
};

TEST(DeliveryReceiptQueue, BacklogMessagesWaitWithTheWithheldReceipts) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  Client& client = *w.rig->client;
  auto durability = std::make_shared<WithholdingDurability>();
  install_inbound_durability(client, durability);
  auto offline = std::make_shared<MessageInfo>(*from_contact("late"));
  offline->is_offline = true;
  queue_message_receipt(client, offline);
  queue_message_receipt(client, from_contact("live"));
  ASSERT_TRUE(w.conn->expect(cs::match("receipt", {{"id", "live"}}), 5s).has_value());
  EXPECT_EQ(receipt_ids(*w.conn), (std::vector<std::string>{"live"}));
  std::lock_guard lock(durability->mutex);
  ASSERT_EQ(durability->held.size(), 1u);
  EXPECT_EQ(durability->held.front(), offline);
}

}  // namespace
}  // namespace orvalis::client
