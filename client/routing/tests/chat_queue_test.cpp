#include "orvalis/routing/chat_queue.h"

#include <gtest/gtest.h>

#include "counting_runtime.h"
#include "platform/log/testing.h"
#include "zadazi/binary/encoder.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using Kind = EnqueueOutcome::Kind;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

// A message stanza whose frame (the encoded body) is at least `size` bytes.
SharedReceived message(std::string id, std::size_t pad = 0, std::string tag = "message") {
  auto b = NodeBuilder(tag).attrs({{"id", id}, {"from", "1@s.whatsapp.net"}});
  if (pad) b.bytes_content(std::vector<std::uint8_t>(pad, 7));
  Node node = b.build();
  auto encoded = zadazi::binary::marshal_node(node);
  EXPECT_TRUE(encoded.has_value());
  std::vector<std::uint8_t> body(encoded->begin() + 1, encoded->end());  // without the flags byte
  return std::make_shared<const ReceivedNode>(
      ReceivedNode{std::move(node), zadazi::base::Bytes::from_vector(std::move(body))});
}

struct Fixture {
  testing::CountingRuntime rt;
  std::shared_ptr<ChatChannel> channel = std::make_shared<ChatChannel>();
  std::shared_ptr<ByteBudget> per_chat = std::make_shared<ByteBudget>(kPerChatByteBudget);
  std::shared_ptr<ByteBudget> chat = std::make_shared<ByteBudget>(kChatByteBudget);
  std::shared_ptr<FlushScope> flush = std::make_shared<FlushScope>();
  ChatQueueHandle handle{channel, per_chat, chat, flush};

  std::optional<EnqueueOutcome> push(SharedReceived stanza, ScopeRef scope = nullptr) {
    std::optional<EnqueueOutcome> out;
    rt.inner.spawn_detached([](const ChatQueueHandle& h, SharedReceived s, ScopeRef sc, zadazi::runtime::Runtime& r,
                               std::optional<EnqueueOutcome>& o) -> Task<void> {
      o.emplace(co_await h.enqueue_with_retry(std::move(s), std::move(sc), nullptr, r));
    }(handle, std::move(stanza), std::move(scope), rt, out));
    rt.inner.run_until_idle();
    return out;
  }
};

TEST(ChatQueueTest, ChargesAtLeastOneKilobyteAndTheBudgetsRecoverWhenTheStanzaIsGone) {
  Fixture f;
  auto small = message("a");
  auto big = message("b", 1100);
  ASSERT_LT(small->frame.size(), 1024u);
  ASSERT_GT(big->frame.size(), 1024u);
  EXPECT_EQ(f.push(small)->kind, Kind::Queued);
  EXPECT_EQ(f.chat->left(), kChatByteBudget - 1024);
  EXPECT_EQ(f.push(big)->kind, Kind::Queued);
  EXPECT_EQ(f.chat->left(), kChatByteBudget - 1024 - static_cast<std::int64_t>(big->frame.size()));
  EXPECT_EQ(f.per_chat->left(), f.chat->left() - kChatByteBudget + kPerChatByteBudget);
  EXPECT_EQ(f.flush->running(), 2u);
  EXPECT_EQ(f.rt.yields, 0);

  auto first = f.channel->try_take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stanza->node.attr("id")->as_str().view(), "a");
  auto kept = first->stanza;  // the stanza outlives its item: the charge stays until it is gone
  first.reset();
  EXPECT_EQ(f.flush->running(), 1u);
  EXPECT_EQ(f.chat->left(), kChatByteBudget - 1024 - static_cast<std::int64_t>(big->frame.size()));
  kept.reset();
  EXPECT_EQ(f.chat->left(), kChatByteBudget - static_cast<std::int64_t>(big->frame.size()));
  f.channel->try_take();
  EXPECT_EQ(f.chat->left(), kChatByteBudget);
  EXPECT_EQ(f.per_chat->left(), kPerChatByteBudget);
  EXPECT_EQ(f.flush->running(), 0u);
}

TEST(ChatQueueTest, AStanzaMadeInMemoryIsQueuedAsItsNodeChargedByItsEncodedSize) {
  Fixture f;
  auto framed = message("m", 3000);
  auto in_memory = std::make_shared<const ReceivedNode>(ReceivedNode{framed->node, {}});
  EXPECT_EQ(f.push(in_memory)->kind, Kind::Queued);
  const auto charged = kChatByteBudget - f.chat->left();
  // Charged like the frame it would have had (the size plan may round up), never below 1 KiB.
  EXPECT_GE(charged, static_cast<std::int64_t>(framed->frame.size()));
  EXPECT_EQ(f.per_chat->left(), kPerChatByteBudget - charged);

  auto item = f.channel->try_take();
  ASSERT_TRUE(item);
  EXPECT_EQ(&item->stanza->node, &in_memory->node);  // the same node: no encode, no decode
  EXPECT_TRUE(item->stanza->frame.empty());
  auto kept = item->stanza;
  in_memory.reset();
  item.reset();
  EXPECT_EQ(f.chat->left(), kChatByteBudget - charged);  // held while the queued stanza lives
  kept.reset();
  EXPECT_EQ(f.chat->left(), kChatByteBudget);
  EXPECT_EQ(f.per_chat->left(), kPerChatByteBudget);
}

TEST(ChatQueueTest, RefusalsRetryAndLeaveTheBudgetsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    SharedReceived stanza;
    int yields;
  };
  auto undecodable = std::make_shared<const ReceivedNode>(
      ReceivedNode{Node("message"), zadazi::base::Bytes::copy_from(std::string_view("\xf8\x05garbage"))});
  const Case cases[] = {
      {"chat budget at 1,000", [](Fixture& f) { f.chat->set_for_test(1000); }, message("a", 300), 4},
      {"per-chat budget short", [](Fixture& f) { f.per_chat->set_for_test(1000); }, message("a", 300), 4},
      {"frame that does not decode", [](Fixture&) {}, undecodable, 4},
      {"queue full",
       [](Fixture& f) {
         for (std::size_t i = 0; i < kChatQueueItems; ++i)
           ASSERT_EQ(f.handle.try_enqueue(message("x"), {}, {}).kind, Kind::Queued);
       },
       message("a"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    const auto chat_before = f.chat->left();
    const auto per_chat_before = f.per_chat->left();
    const auto holders_before = f.flush->running();
    auto out = f.push(c.stanza);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, Kind::NotQueued);
    EXPECT_EQ(out->message(), "sending into a full channel");
    EXPECT_EQ(out->stanza, c.stanza);  // the stanza comes back
    EXPECT_EQ(f.rt.yields, c.yields);
    EXPECT_EQ(f.chat->left(), chat_before);
    EXPECT_EQ(f.per_chat->left(), per_chat_before);
    out.reset();
    EXPECT_EQ(f.flush->running(), holders_before);
  }
}

TEST(ChatQueueTest, ClosedChannelRetiredScopeAndClosedFlushScopeEndTheRetries) {
  {
    Fixture f;
    f.channel->close();
    auto out = f.push(message("a"));
    EXPECT_EQ(out->kind, Kind::Closed);
    EXPECT_EQ(out->message(), "sending into a closed channel");
    EXPECT_EQ(f.rt.yields, 0);
  }
  {
    Fixture f;
    for (std::size_t i = 0; i < kChatQueueItems; ++i) (void)f.handle.try_enqueue(message("x"), {}, {});
    auto scope = std::make_shared<NotificationScope>();
    scope->retire();
    EXPECT_EQ(f.push(message("a"), scope)->kind, Kind::NotQueued);
    EXPECT_EQ(f.rt.yields, 0);
  }
  {
    Fixture f;
    for (std::size_t i = 0; i < kChatQueueItems; ++i) (void)f.handle.try_enqueue(message("x"), {}, {});
    f.rt.on_yield = [&](int) { f.flush->close(); };
    EXPECT_EQ(f.push(message("a"))->kind, Kind::NotQueued);
    EXPECT_EQ(f.rt.yields, 1);
    f.rt.yields = 0;
    f.rt.on_yield = nullptr;
    EXPECT_EQ(f.push(message("b"))->kind, Kind::NotQueued);
    EXPECT_EQ(f.rt.yields, 0);
  }
}

TEST(ChatQueueTest, SlotFreedDuringAYieldQueuesTheStanza) {
  Fixture f;
  for (std::size_t i = 0; i < kChatQueueItems; ++i) (void)f.handle.try_enqueue(message("x"), {}, {});
  f.rt.on_yield = [&](int n) {
    if (n == 2) f.channel->try_take();
  };
  EXPECT_EQ(f.push(message("a"))->kind, Kind::Queued);
  EXPECT_EQ(f.rt.yields, 2);
}

class FakeWorkerLink final : public ChatWorkerLink {
 public:
  testing::CountingRuntime rt;
  std::uint64_t generation = 1;
  std::vector<std::string> messages, notifications;
  std::chrono::milliseconds processing{0};

  zadazi::runtime::Runtime& chat_runtime() override { return rt; }
  std::uint64_t chat_current_generation() override { return generation; }
  Task<void> chat_route_notification(const ChatQueueItem& item) override {
    notifications.emplace_back(item.stanza->node.attr("id")->as_str().view());
    co_return;
  }
  Task<void> chat_handle_message(const ChatQueueItem& item) override {
    if (processing.count()) co_await rt.sleep(processing);
    messages.emplace_back(item.stanza->node.attr("id")->as_str().view());
  }
};

TEST(ChatWorkerTest, InOrderNotificationsToDispatchAndIdleEnd) {
  FakeWorkerLink link;
  Fixture f;
  for (auto id : {"1", "2", "3"}) ASSERT_EQ(f.handle.try_enqueue(message(id), {}, {}).kind, Kind::Queued);
  ASSERT_EQ(f.handle.try_enqueue(message("n", 0, "notification"), {}, {}).kind, Kind::Queued);
  auto worker = link.rt.inner.spawn(run_chat_message_worker(link, f.channel, 1));
  link.rt.inner.run_until_idle();
  EXPECT_EQ(link.messages, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(link.notifications, std::vector<std::string>{"n"});
  EXPECT_EQ(f.chat->left(), kChatByteBudget);
  // A second worker for the chat waits for the first.
  auto second = link.rt.inner.spawn(run_chat_message_worker(link, f.channel, 1));
  ASSERT_EQ(f.handle.try_enqueue(message("4"), {}, {}).kind, Kind::Queued);
  link.rt.inner.run_until_idle();
  EXPECT_EQ(link.messages.back(), "4");
  link.rt.inner.advance(kChatWorkerIdle - 1s);
  EXPECT_FALSE(worker.finished());
  link.rt.inner.advance(1s);
  EXPECT_TRUE(worker.finished());
  link.rt.inner.advance(kChatWorkerIdle);
  EXPECT_TRUE(second.finished());
}

TEST(ChatWorkerTest, IdleTimeCountsFromTheLastItemAndALaterPushClaimsANewWorker) {
  FakeWorkerLink link;
  Fixture f;
  ASSERT_TRUE(f.channel->claim_worker());
  EXPECT_FALSE(f.channel->claim_worker());  // one worker per chat
  auto worker = link.rt.inner.spawn(run_chat_message_worker(link, f.channel, 1));
  link.rt.inner.run_until_idle();
  // An item shortly before the idle time is up starts the idle time again.
  link.rt.inner.advance(kChatWorkerIdle - 1s);
  ASSERT_EQ(f.handle.try_enqueue(message("1"), {}, {}).kind, Kind::Queued);
  link.rt.inner.run_until_idle();
  EXPECT_EQ(link.messages, std::vector<std::string>{"1"});
  link.rt.inner.advance(kChatWorkerIdle - 1s);
  EXPECT_FALSE(worker.finished());
  link.rt.inner.advance(1s);
  EXPECT_TRUE(worker.finished());
  // The worker gave its claim up as it left: the next push starts one.
  EXPECT_TRUE(f.channel->claim_worker());
}

TEST(ChatWorkerTest, AnItemLongerThanTheIdleTimeDoesNotEndItsWorker) {
  FakeWorkerLink link;
  link.processing = kChatWorkerIdle + 5s;
  Fixture f;
  ASSERT_EQ(f.handle.try_enqueue(message("1"), {}, {}).kind, Kind::Queued);
  auto worker = link.rt.inner.spawn(run_chat_message_worker(link, f.channel, 1));
  link.rt.inner.run_until_idle();
  link.rt.inner.advance(kChatWorkerIdle + 5s);  // the item ends now
  ASSERT_EQ(link.messages, std::vector<std::string>{"1"});
  link.processing = {};
  link.rt.inner.advance(kChatWorkerIdle - 1s);
  ASSERT_EQ(f.handle.try_enqueue(message("2"), {}, {}).kind, Kind::Queued);
  link.rt.inner.run_until_idle();
  EXPECT_EQ(link.messages, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(worker.finished());
}

TEST(ChatWorkerTest, StaleWorkerLeavesItsStanzasForRedelivery) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  FakeWorkerLink link;
  Fixture f;
  ASSERT_EQ(f.handle.try_enqueue(message("1"), {}, {}).kind, Kind::Queued);
  ASSERT_EQ(f.handle.try_enqueue(message("2"), {}, {}).kind, Kind::Queued);
  link.generation = 2;  // reconnected after the worker was started
  auto worker = link.rt.inner.spawn(run_chat_message_worker(link, f.channel, 1));
  link.rt.inner.run_until_idle();
  EXPECT_TRUE(worker.finished());
  EXPECT_TRUE(link.messages.empty());
  EXPECT_EQ(f.channel->size(), 1u);
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Stale worker exiting; remaining messages will be redelivered by server");
}

TEST(ChatWorkerTest, SlowProcessingWarning) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  struct Case {
    std::chrono::milliseconds took;
    std::optional<std::string> logged;
  };
  for (const auto& c :
       {Case{20'000ms, std::nullopt}, Case{20'100ms, "Message processing took 20.1s (MAX_MESSAGE_DELAY is 20s)"}}) {
    FakeWorkerLink link;
    link.processing = c.took;
    Fixture f;
    ASSERT_EQ(f.handle.try_enqueue(message("1"), {}, {}).kind, Kind::Queued);
    link.rt.inner.spawn_detached(run_chat_message_worker(link, f.channel, 1));
    link.rt.inner.run_until_idle();
    link.rt.inner.advance(c.took);
    auto records = logger.take();
    if (c.logged) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, *c.logged);
    } else {
      EXPECT_TRUE(records.empty());
    }
    f.channel->close();
    link.rt.inner.run_until_idle();
  }
}

TEST(ChatQueueFloodTest, HundredThousandStanzasStayWithinTheBudgets) {
  // Ten chats, 100,000 stanzas pushed faster than the workers drain them: whatever is not admitted comes
  // back for redelivery; what is held never exceeds the budgets.
  FakeWorkerLink link;
  auto chat = std::make_shared<ByteBudget>(kChatByteBudget);
  auto flush = std::make_shared<FlushScope>();
  std::vector<ChatQueueHandle> chats;
  for (int i = 0; i < 10; ++i)
    chats.emplace_back(std::make_shared<ChatChannel>(), std::make_shared<ByteBudget>(kPerChatByteBudget), chat, flush);
  for (auto& c : chats) link.rt.inner.spawn_detached(run_chat_message_worker(link, c.channel(), 1));
  std::int64_t peak_held = 0;
  std::size_t peak_items = 0, queued = 0, refused = 0;
  for (int n = 0; n < 100'000; ++n) {
    auto& handle = chats[static_cast<std::size_t>(n) % chats.size()];
    auto out = handle.try_enqueue(message(std::to_string(n), 6000), {}, {});
    (out.kind == Kind::Queued ? queued : refused)++;
    peak_held = std::max(peak_held, kChatByteBudget - chat->left());
    std::size_t items = 0;
    for (auto& c : chats) items += c.channel()->size();
    peak_items = std::max(peak_items, items);
    if (n % 10000 == 9999) link.rt.inner.run_until_idle();  // the workers catch up now and then
  }
  link.rt.inner.run_until_idle();
  for (auto& c : chats) c.channel()->close();
  link.rt.inner.run_until_idle();
  EXPECT_LE(peak_held, kChatByteBudget);
  EXPECT_LE(peak_items, kChatQueueItems * chats.size());
  EXPECT_EQ(queued + refused, 100'000u);
  EXPECT_GT(refused, 0u);  // the flood did reach the bounds
  EXPECT_EQ(link.messages.size(), queued);
  EXPECT_EQ(chat->left(), kChatByteBudget);
  RecordProperty("peak_bytes_held", static_cast<int>(peak_held));
  RecordProperty("peak_items", static_cast<int>(peak_items));
  std::printf("flood: queued %zu, refused %zu, peak held %lld bytes, peak items %zu\n", queued, refused,
              static_cast<long long>(peak_held), peak_items);
}

}  // namespace
}  // namespace orvalis::client
