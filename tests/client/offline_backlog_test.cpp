// The offline backlog end to end against the stand-in, which delivers it as the service does: an ib
// preview after the login, then on each <ib><offline_batch count="N"/> request the next N stanzas of the
// backlog, and once it is empty the end marker.
#include <orvalis/client/ib_bulletins.h>
#include <orvalis/client/offline_sync.h>
#include <orvalis/client/routing_state.h>
#include <orvalis/routing/chat_queue.h>

#include <atomic>
#include <mutex>

#include "online_fixture.h"

namespace orvalis::client {
namespace {

using testing::Online;
using namespace testing::online;

struct Backlog {
  std::mutex mutex;
  std::vector<cs::Node> items;
  std::size_t next = 0;
  std::vector<int> requests;  // the count of every batch request, in order
};

// The service's side: each batch request is answered with the next items, and the end marker follows the
// last one.
void serve_backlog(cs::ChatServer& server, std::shared_ptr<Backlog> backlog) {
  auto is_batch = [](const cs::Node& n) { return n.child("offline_batch") != nullptr; };
  server.add_handler(cs::Matcher{"ib", {}, {}, is_batch, "offline batch request"},
                     [backlog](cs::Exchange& ex, const cs::Node& request) {
                       const auto count = std::stoi(request.child("offline_batch")->attr_text("count").value_or("0"));
                       std::vector<cs::Node> out;
                       bool end = false;
                       {
                         std::lock_guard lock(backlog->mutex);
                         backlog->requests.push_back(count);
                         while (out.size() < static_cast<std::size_t>(count) && backlog->next < backlog->items.size())
                           out.push_back(backlog->items[backlog->next++]);
                         end = backlog->next == backlog->items.size();
                       }
                       for (const auto& n : out) (void)ex.send(n);
                       if (end) {
                         const auto total = std::to_string(backlog->items.size());
                         (void)ex.send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", total}})}));
                       }
                       return cs::Handled::Consumed;
                     });
}

cs::Node backlog_message(int i) {
  const auto chat = std::to_string(15550000000 + i % 5) + "@s.whatsapp.net";
  return cs::Node("message", {{"id", "m" + std::to_string(i)}, {"from", chat}, {"type", "text"}, {"offline", "1"}},
                  cs::Node::Children{cs::Node("enc", {{"v", "2"}, {"type", "msg"}}, cs::Bytes{1, 2, 3})});
}

cs::Node backlog_receipt(int i) {
  return cs::Node("receipt",
                  {{"id", "r" + std::to_string(i)}, {"from", "15559990000@s.whatsapp.net"}, {"offline", "1"}});
}

TEST_F(Online, TheOfflineBacklogIsPulledInBatchesAndEndsTheSync) {
  auto backlog = std::make_shared<Backlog>();
  for (int i = 0; i < 450; ++i) backlog->items.push_back(backlog_message(i));
  for (int i = 0; i < 20; ++i) backlog->items.insert(backlog->items.begin() + i * 20, backlog_receipt(i));
  testing::LogCapture logs;
  start();
  serve_backlog(*server, backlog);
  auto delivered = std::make_shared<std::atomic<int>>(0);
  client->routing().message_entry = [delivered](Client&, const ChatQueueItem& item) -> zadazi::runtime::Task<void> {
    if (item.stanza->node.attr("offline")) delivered->fetch_add(1);
    co_return;
  };
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(cs::Node("ib", {},
                                  cs::Node::Children{cs::Node(
                                      "offline_preview",
                                      {{"count", "470"}, {"message", "450"}, {"receipt", "20"}, {"appdata", "0"}})}))
                  .ok);

  auto preview = events->wait_for(EventType::OfflinePreview, 5s);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview->get<OfflinePreviewEvent>(), (OfflinePreviewEvent{470, 0, 450, 0, 20, 0, 0}));
  auto finished = events->wait_for(EventType::OfflineSyncFinished, 20s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->get<OfflineSyncFinishedEvent>()->processed, 470u);
  EXPECT_TRUE(offline_sync_done(*client));
  EXPECT_EQ(events->count(EventType::OfflineSyncFinished), 1u);
  {
    std::lock_guard lock(backlog->mutex);
    // 200 + 200 + 70: every request asks for a full batch, and none is sent after the last grant.
    EXPECT_EQ(backlog->requests, (std::vector<int>{200, 200, 200}));
  }
  for (int i = 0; i < 200 && delivered->load() < 450; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(delivered->load(), 450);
  EXPECT_TRUE(logs.contains("Resume armed: total=470, requesting first batch of 200"));
  EXPECT_TRUE(logs.contains("Offline sync completed, received 470 items"));
  EXPECT_FALSE(logs.contains("completing the resume by timeout"));
  // The flow ended with its sync: no request after the end, and the slot stays for this connection only.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(backlog->mutex);
  EXPECT_EQ(backlog->requests.size(), 3u);
}

TEST(IbBulletins, ChildTypesAndPreviewCounts) {
  struct Case {
    std::string_view tag;
    std::optional<InfoBulletinType> type;
  };
  for (const auto& c :
       {Case{"dirty", InfoBulletinType::Dirty}, Case{"offline_preview", InfoBulletinType::OfflinePreview},
        Case{"unknown", InfoBulletinType::Unknown}, Case{"Offline", std::nullopt}, Case{"xyz", std::nullopt},
        Case{"", std::nullopt}})
    EXPECT_EQ(parse_info_bulletin_type(c.tag), c.type) << c.tag;

  using zadazi::binary::NodeBuilder;
  EXPECT_EQ(read_offline_preview(NodeBuilder("offline_preview").build()), OfflinePreviewEvent{});
  const auto preview = NodeBuilder("offline_preview")
                           .attrs({{"count", "+12"},
                                   {"appdata", "1"},
                                   {"message", "-3"},
                                   {"notification", "4x"},
                                   {"receipt", "99999999999"},
                                   {"call", "2"},
                                   {"status", "5"}})
                           .build();
  EXPECT_EQ(read_offline_preview(preview), (OfflinePreviewEvent{12, 1, 0, 0, 2147483647, 2, 5}));
}

}  // namespace
}  // namespace orvalis::client
