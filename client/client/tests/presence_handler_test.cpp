#include "internal/presence_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "ops_fixture.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"
#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

std::chrono::sys_seconds at(std::int64_t s) { return std::chrono::sys_seconds{std::chrono::seconds{s}}; }

TEST(ParseLastSeen, SignedDecimalSecondsOrUnknown) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"+1700000000", 1700000000},
      {"-86400", -86400},
      {"0", 0},
      {"deny", std::nullopt},
      {"none", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},  // one past 64 bits
      // Inside 64 bits but far beyond any calendar year.
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_last_seen(c.text);
    if (c.seconds) {
      ASSERT_TRUE(got.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(*got, at(*c.seconds)) << '"' << c.text << '"';
    } else {
      EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
    }
  }
}

TEST(ParseLastSeen, TheCalendarDateOfTheInstant) {
  const auto got = parse_last_seen("1700000000");
  ASSERT_TRUE(got);
  const auto day = std::chrono::floor<std::chrono::days>(*got);
  EXPECT_EQ(std::chrono::year_month_day{day}, std::chrono::year{2023} / std::chrono::November / 14);
  EXPECT_EQ(*got - day, 22h + 13min + 20s);
}

TEST(ParsePresence, ReadsSenderAvailabilityAndLastSeen) {
  const Jid lid("99887766", JidServer::Lid);
  struct Case {
    const char* name;
    Node node;
    std::optional<bool> unavailable;  // none: no event
    std::optional<std::int64_t> last;
  };
  Case cases[] = {
      {"unavailable with last seen",
       NodeBuilder("presence").attr_jid_core("from", lid).attr_str_core("type", "unavailable").attr_str_core("last", "1700000000").build(),
       true, 1700000000},
      {"available", NodeBuilder("presence").attr_jid_core("from", lid).attr_str_core("type", "available").build(), false,
       std::nullopt},
      {"no type", NodeBuilder("presence").attr_jid_core("from", lid).build(), false, std::nullopt},
      {"type is case-sensitive",
       NodeBuilder("presence").attr_jid_core("from", lid).attr_str_core("type", "Unavailable").build(), false,
       std::nullopt},
      {"type held as an address",
       NodeBuilder("presence").attr_jid_core("from", lid).attr_jid_core("type", lid).build(), false, std::nullopt},
      {"hidden last seen",
       NodeBuilder("presence").attr_jid_core("from", lid).attr_str_core("last", "deny").build(), false, std::nullopt},
      {"from as text", NodeBuilder("presence").attr_str_core("from", lid.to_string()).build(), false, std::nullopt},
      {"no from", NodeBuilder("presence").attr_str_core("type", "unavailable").build(), std::nullopt, std::nullopt},
      {"from not an address", NodeBuilder("presence").attr_str_core("from", "nobody@nowhere.invalid").build(),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = parse_presence(c.node);
    if (!c.unavailable) {
      EXPECT_FALSE(event.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(event.has_value()) << c.name;
    EXPECT_EQ(event->from, lid) << c.name;
    EXPECT_EQ(event->unavailable, *c.unavailable) << c.name;
    EXPECT_EQ(event->last_seen, c.last ? std::optional(at(*c.last)) : std::nullopt) << c.name;
  }
}

class Collector final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<std::shared_ptr<const ClientEvent>> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const ClientEvent>> events_;
};

TEST(PresenceHandler, IncomingStanzaPublishesOneEventThroughTheClient) {
  testing::OpsRig rig;
  auto collector = std::make_shared<Collector>();
  auto sub = rig.client->event_bus_ptr()->subscribe_handle(EventMask::of({EventType::Presence}), collector);
  const Jid lid("99887766", JidServer::Lid);
  EXPECT_TRUE(rig.runtime->block_on(process_incoming_node(
      *rig.client,
      NodeBuilder("presence").attr_jid_core("from", lid).attr_str_core("type", "unavailable").attr_str_core("last", "1700000000").build())));
  const auto events = collector->wait_for(1, 5s);
  ASSERT_EQ(events.size(), 1u);
  const auto* p = events[0]->get<PresenceEvent>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->from, lid);
  EXPECT_TRUE(p->unavailable);
  EXPECT_EQ(p->last_seen, at(1700000000));
}

TEST(PresenceHandler, StanzaWithoutSenderPublishesNothingAndSaysWhy) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  testing::OpsRig rig;
  auto collector = std::make_shared<Collector>();
  auto sub = rig.client->event_bus_ptr()->subscribe_handle(EventMask::of({EventType::Presence}), collector);
  EXPECT_TRUE(rig.runtime->block_on(
      process_incoming_node(*rig.client, NodeBuilder("presence").attr_str_core("type", "available").build())));
  // A later valid stanza marks the end of the first one's handling.
  EXPECT_TRUE(rig.runtime->block_on(process_incoming_node(
      *rig.client, NodeBuilder("presence").attr_jid_core("from", Jid("1", JidServer::Pn)).build())));
  const auto events = collector->wait_for(1, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->get<PresenceEvent>()->from, Jid("1", JidServer::Pn));
  bool logged = false;
  for (const auto& r : logger.take())
    logged |= r.target == "PresenceHandler" && r.message == "Presence stanza missing or invalid 'from' attribute";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace orvalis::client
