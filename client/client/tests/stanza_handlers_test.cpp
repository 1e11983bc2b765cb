// The bodies of the routed tags inside a real Client logged in to the stand-in on loopback: notifications
// by type (raw events, installed bodies, withheld acknowledgements, the group capture), server pings and
// the pairing iq body, chat states, receipts and incoming acks, each seen from the server's side.
#include "internal/stanza_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "logged_in_fixture.h"
#include "ops_fixture.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "platform/log/testing.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/decoder.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using handlers::NotificationType;
using zadazi::runtime::Task;

// What installed bodies saw, for the test thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> ids;
  void add(const zadazi::binary::Node& node) {
    const auto* id = node.attr("id");
    std::lock_guard lock(mutex);
    ids.emplace_back(id ? std::string(id->as_str().view()) : std::string("?"));
    cv.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return ids;
  }
  // Bodies run as their own tasks: wait until `n` were seen.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, testing::kArrival, [&] { return ids.size() >= n; });
    return ids;
  }
};

using testing::Events;
using testing::kArrival;
using testing::LoggedIn;

cs::Node notification(std::string id, std::optional<std::string> type) {
  cs::Node n("notification", {{"id", std::move(id)}, {"from", cs::Address{"", "s.whatsapp.net"}}});
  if (type) n.set("type", *type);
  return n;
}

TEST(StanzaHandlersOnTheWire, NotificationsByType) {
  LoggedIn w;
  auto seen = std::make_shared<Seen>();
  // "devices" may keep its acknowledgement back, "encrypt" may not.
  w.hooks().set_notification(NotificationType::Devices,
                             [seen](std::shared_ptr<Client>, SharedNode n, NotificationContext c) -> Task<bool> {
                               seen->add(*n);
                               EXPECT_TRUE(c.scope && !c.scope->is_retired());
                               co_return false;
                             });
  w.hooks().set_notification(NotificationType::Encrypt,
                             [seen](std::shared_ptr<Client>, SharedNode n, NotificationContext) -> Task<bool> {
                               seen->add(*n);
                               co_return false;
                             });
  ASSERT_TRUE(w.start());

  struct Case {
    std::string id;
    std::optional<std::string> type;
    bool raw;    // published as a raw notification
    bool acked;  // the server gets its ack
  } cases[] = {
      {"n-untyped", std::nullopt, true, true}, {"n-case", "Contacts", true, true},
      {"n-known", "registration", true, true}, {"n-unbuilt", "picture", true, true},
      {"n-retry", "mediaretry", false, true},  {"n-encrypt", "encrypt", false, true},
      {"n-devices", "devices", false, false},
  };
  std::size_t raws = 0;
  for (const auto& c : cases) {
    w.conn->send(notification(c.id, c.type));
    // A later stanza's ack proves the earlier one was decided (acks leave in order).
    const auto marker = c.id + "-after";
    w.conn->send(notification(marker, "mediaretry"));
    ASSERT_TRUE(w.acked(marker)) << c.id;
    EXPECT_EQ(w.acked(c.id, c.acked ? std::chrono::milliseconds(kArrival) : 200ms), c.acked) << c.id;
    if (c.raw) {
      auto raw = w.events->wait_for(EventType::RawNotification, kArrival, raws++);
      ASSERT_NE(raw, nullptr) << c.id;
      EXPECT_EQ(raw->get<RawNotificationEvent>()->node->attr_string_owned("id")->view(), c.id);
    }
  }
  EXPECT_EQ(w.events->count(EventType::RawNotification), raws);
  EXPECT_EQ(seen->get(), (std::vector<std::string>{"n-encrypt", "n-devices"}));
}

TEST(StanzaHandlersOnTheWire, AFailedGroupCaptureWithholdsTheNotification) {
  LoggedIn w;
  auto seen = std::make_shared<Seen>();
  auto captured = std::make_shared<Seen>();
  w.hooks().set_notification(NotificationType::WGp2,
                             [seen](std::shared_ptr<Client>, SharedNode n, NotificationContext) -> Task<bool> {
                               seen->add(*n);
                               co_return true;
                             });
  // Captures fail for one id only.
  w.hooks().group_capture.set([captured](std::shared_ptr<Client>, SharedNode n) -> Task<bool> {
    captured->add(*n);
    co_return n->attr_string_owned("id")->view() != "g-fail";
  });
  ASSERT_TRUE(w.start());
  w.conn->send(notification("g-fail", "w:gp2"));
  w.conn->send(notification("g-ok", "w:gp2"));
  ASSERT_TRUE(w.acked("g-ok"));
  EXPECT_FALSE(w.acked("g-fail", 200ms));
  EXPECT_EQ(captured->get(), (std::vector<std::string>{"g-fail", "g-ok"}));
  EXPECT_EQ(seen->get(), (std::vector<std::string>{"g-ok"}));
}

TEST(StanzaHandlersOnTheWire, PingsAreAnsweredAndOtherIqsGoToThePairingBody) {
  LoggedIn w;
  auto seen = std::make_shared<Seen>();
  w.hooks().pair_iq.set([seen](std::shared_ptr<Client>, SharedNode n) -> Task<bool> {
    seen->add(*n);
    co_return n->child_by_tag("pair-device") != nullptr;
  });
  ASSERT_TRUE(w.start());
  const cs::Address server_address{"", "s.whatsapp.net"};
  w.conn->send(cs::Node("iq", {{"id", std::string("ping-1")},
                               {"type", std::string("get")},
                               {"xmlns", std::string("urn:xmpp:ping")},
                               {"from", server_address}}));
  auto pong = w.conn->expect(cs::match("iq", {{"id", "ping-1"}}), kArrival);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->attr_text("type"), "result");
  EXPECT_EQ(pong->attr_text("to"), "s.whatsapp.net");

  w.conn->send(cs::Node("iq", {{"id", std::string("pair-1")}, {"type", std::string("set")}, {"from", server_address}},
                        cs::Node::Children{cs::Node("pair-device")}));
  w.conn->send(
      cs::Node("iq", {{"id", std::string("late-1")}, {"type", std::string("result")}, {"from", server_address}}));
  // A ping behind them: once it is answered, both were offered.
  w.conn->send(cs::Node("iq", {{"id", std::string("ping-2")}, {"type", std::string("get")}, {"from", server_address}},
                        cs::Node::Children{cs::Node("ping")}));
  ASSERT_TRUE(w.conn->expect(cs::match("iq", {{"id", "ping-2"}}), kArrival).has_value());
  EXPECT_EQ(seen->get(), (std::vector<std::string>{"pair-1", "late-1"}));
}

TEST(StanzaHandlersOnTheWire, ChatStatesBecomeChatPresenceEvents) {
  LoggedIn w;
  ASSERT_TRUE(w.start());
  const cs::Address contact{"15557654321", "s.whatsapp.net"};
  const cs::Address group{"120363000000000000", "g.us"};
  const cs::Address member{"15550001111", "s.whatsapp.net"};
  const auto state = [](std::vector<std::pair<std::string, cs::Value>> attrs, std::optional<cs::Node> child) {
    cs::Node n("chatstate", std::move(attrs));
    if (child) n.content = cs::Node::Children{*child};
    return n;
  };
  cs::Node audio("composing", {{"media", std::string("audio")}});
  struct Case {
    cs::Node stanza;
    std::optional<ChatstateKind> want;  // none: no event
    bool group;
  } cases[] = {
      {state({{"from", contact}}, cs::Node("composing")), ChatstateKind::Typing, false},
      {state({{"from", group}, {"participant", member}}, audio), ChatstateKind::RecordingAudio, true},
      {state({{"from", contact}}, cs::Node("paused")), ChatstateKind::Idle, false},
      {state({{"from", contact}}, cs::Node("unknown")), ChatstateKind::Idle, false},
      {state({{"from", contact}}, std::nullopt), ChatstateKind::Idle, false},
      {state({{"to", contact}}, cs::Node("composing")), std::nullopt, false},  // our own echo
      {state({}, cs::Node("composing")), std::nullopt, false},
  };
  std::size_t events = 0;
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  for (const auto& c : cases) w.conn->send(c.stanza);
  // A closing stanza to know the others went through.
  w.conn->send(state({{"from", contact}}, cs::Node("paused")));
  ASSERT_NE(w.events->wait_for(EventType::ChatPresence, kArrival, 5), nullptr);

  // Each accepted state is logged once by the handler, with both addresses redacted.
  const auto redacted = [](const cs::Address& a) {
    return zadazi::binary::RedactedJid(*zadazi::binary::parse_jid(a.user + "@" + a.server)).to_string();
  };
  const std::string from_contact = "from User { from: " + redacted(contact) + " }";
  const std::vector<std::string> want_lines = {
      "Received chatstate: Typing " + from_contact,
      "Received chatstate: RecordingAudio from Group { from: " + redacted(group) +
          ", participant: " + redacted(member) + " }",
      "Received chatstate: Idle " + from_contact,
      "Received chatstate: Idle " + from_contact,
      "Received chatstate: Idle " + from_contact,
      "Received chatstate: Idle " + from_contact,
  };
  std::vector<std::string> lines;
  for (const auto& r : logger.take()) {
    if (r.target == "ChatstateHandler" && r.message.starts_with("Received chatstate")) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, want_lines);
  for (const auto& m : lines) {
    EXPECT_EQ(m.find(contact.user), std::string::npos) << m;
    EXPECT_EQ(m.find(member.user), std::string::npos) << m;
  }
  for (const auto& c : cases) {
    if (!c.want) continue;
    auto e = w.events->wait_for(EventType::ChatPresence, kArrival, events++);
    ASSERT_NE(e, nullptr) << cs::to_xml(c.stanza);
    const auto* p = e->get<ChatPresenceEvent>();
    EXPECT_EQ(p->state, *c.want) << cs::to_xml(c.stanza);
    EXPECT_EQ(p->is_group, c.group) << cs::to_xml(c.stanza);
    EXPECT_FALSE(p->is_from_me);
    EXPECT_EQ(p->sender.user.view(), c.group ? member.user : contact.user) << cs::to_xml(c.stanza);
    EXPECT_EQ(p->chat.user.view(), c.group ? group.user : contact.user) << cs::to_xml(c.stanza);
  }
  EXPECT_EQ(w.events->count(EventType::ChatPresence), events + 1);
}

TEST(StanzaHandlersOnTheWire, ReceiptsReachTheirBodyAndAcksArePublished) {
  LoggedIn w;
  auto seen = std::make_shared<Seen>();
  w.hooks().receipt.set([seen](std::shared_ptr<Client>, SharedNode n) -> Task<void> {
    seen->add(*n);
    co_return;
  });
  auto refreshed = std::make_shared<Seen>();
  w.hooks().refresh_lid.set([refreshed](std::shared_ptr<Client>, const zadazi::binary::Jid& address) {
    refreshed->add(zadazi::binary::NodeBuilder("lid").attr_string_core("id", address.to_string()).build());
  });
  ASSERT_TRUE(w.start());
  const cs::Address contact{"15557654321", "s.whatsapp.net"};
  w.conn->send(cs::Node("receipt", {{"id", std::string("r-1")}, {"from", contact}}));
  ASSERT_TRUE(w.acked("r-1"));
  w.conn->send(cs::Node("ack", {{"id", std::string("m-1")}, {"class", std::string("message")}, {"from", contact}}));
  auto ack = w.events->wait_for(EventType::MessageAck, kArrival);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->get<MessageAckEvent>()->id, "m-1");
  EXPECT_EQ(ack->get<MessageAckEvent>()->ack_class, "message");
  EXPECT_EQ(seen->wait(1), (std::vector<std::string>{"r-1"}));
  // An ack that asks for the sender's LID mapping again reaches the installed refresh.
  w.conn->send(cs::Node("ack", {{"id", std::string("m-2")},
                                {"class", std::string("message")},
                                {"from", contact},
                                {"refresh_lid", std::string("true")}}));
  ASSERT_NE(w.events->wait_for(EventType::MessageAck, kArrival, 1), nullptr);
  EXPECT_EQ(refreshed->wait(1), (std::vector<std::string>{"15557654321@s.whatsapp.net"}));
}

TEST(StanzaHandlersOnTheWire, MessagesReachTheirChatWorkerWithTheirFrame) {
  LoggedIn w;
  struct Got {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> ids;
    std::vector<std::string> reread;  // the id read back from the frame the stanza came with
  };
  auto got = std::make_shared<Got>();
  w.rig->client->routing().message_entry = [got](Client&, const ChatQueueItem& item) -> Task<void> {
    auto again = zadazi::binary::unmarshal_node(item.stanza->frame);
    std::lock_guard lock(got->mutex);
    got->ids.emplace_back(item.stanza->node.attr_string_owned("id")->view());
    got->reread.emplace_back(again ? std::string(again->attr("id")->as_str().view()) : "undecodable");
    got->cv.notify_all();
    co_return;
  };
  ASSERT_TRUE(w.start());
  const cs::Address contact{"15557654321", "s.whatsapp.net"};
  const auto message = [&](std::string id) {
    return cs::Node("message", {{"id", std::move(id)}, {"from", contact}, {"type", std::string("text")}},
                    cs::Node::Children{cs::Node("enc", {{"v", std::string("2")}, {"type", std::string("msg")}},
                                                cs::Bytes{1, 2, 3, 4})});
  };
  for (const char* id : {"msg-1", "msg-2", "msg-3"}) w.conn->send(message(id));
  std::unique_lock lock(got->mutex);
  got->cv.wait_for(lock, kArrival, [&] { return got->ids.size() >= 3; });
  const std::vector<std::string> want{"msg-1", "msg-2", "msg-3"};
  EXPECT_EQ(got->ids, want);
  EXPECT_EQ(got->reread, want);
}

TEST(StanzaHandlersOnTheWire, AnUndecryptableMessageIsAcknowledgedUnlessATeardownClosedTheLock) {
  LoggedIn w;
  ASSERT_TRUE(w.start());
  const auto envelope = [](std::string id) {
    return UndecryptableEnvelope{"message",
                                 {{"id", std::move(id)},
                                  {"from", "120363000000000000@g.us"},
                                  {"participant", "15550001111@s.whatsapp.net"},
                                  {"type", "text"}}};
  };
  ASSERT_TRUE(spawn_undecryptable_ack(*w.rig->client, envelope("u-1")));
  auto ack = w.conn->expect(cs::match("ack", {{"id", "u-1"}}), kArrival);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->attr_text("class"), "message");
  EXPECT_EQ(ack->attr_text("to"), "120363000000000000@g.us");
  EXPECT_EQ(ack->attr_text("participant"), "15550001111@s.whatsapp.net");
  EXPECT_EQ(ack->attr_text("type"), "text");

  // A teardown waiting on the connection lock: no new acknowledgement task starts.
  auto& lock = w.rig->client->routing().connection_lock;
  auto writer = w.rig->runtime->block_on(lock.write());
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(spawn_undecryptable_ack(*w.rig->client, envelope("u-2")));
}

TEST(StanzaHandlersOnTheWire, UnprocessableMessagesGetANackOrTheirAcknowledgement) {
  LoggedIn w;
  ASSERT_TRUE(w.start());
  const std::string contact = "15557654321@s.whatsapp.net";
  struct Case {
    std::string id;
    std::string tag;
    std::string from;
    bool accepted;  // the status nack mark
    bool nack;      // a nack (error 552) rather than the plain acknowledgement
  } cases[] = {
      {"s-1", "message", contact, false, true},
      {"s-2", "message", "status@broadcast", false, false},
      {"s-3", "status", contact, false, false},
      {"s-4", "message", "status@broadcast", true, true},
  };
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  for (const auto& c : cases) {
    maybe_spawn_message_side_task(
        *w.rig->client, MessageSideInfo{UndecryptableEnvelope{c.tag, {{"id", c.id}, {"from", c.from}}}, c.accepted},
        NackRequest{NackReason::Kind::DBOperationFailed});
    auto ack = w.conn->expect(cs::match("ack", {{"id", c.id}}), kArrival);
    ASSERT_TRUE(ack.has_value()) << c.id;
    EXPECT_EQ(ack->attr_text("class"), c.tag) << c.id;
    EXPECT_EQ(ack->attr_text("to"), c.from) << c.id;
    EXPECT_EQ(ack->attr_text("error"), c.nack ? std::optional<std::string>("552") : std::nullopt) << c.id;
  }
  // Each nack is announced once, naming its reason, code, message and (redacted) sender.
  std::vector<std::string> announced;
  for (const auto& r : logger.take()) {
    if (r.target == "Client/Receipt" && r.message.starts_with("Sending nack")) announced.push_back(r.message);
  }
  const auto line = [](std::string_view id, std::string_view from) {
    return fmt::format("Sending nack (reason=DBOperationFailed, code=552) for message {} from {}", id,
                       zadazi::binary::RedactedJid(*zadazi::binary::parse_jid(from)).to_string());
  };
  EXPECT_EQ(announced, (std::vector<std::string>{line("s-1", contact), line("s-4", "status@broadcast")}));
  for (const auto& m : announced) EXPECT_EQ(m.find("15557654321"), std::string::npos) << m;
}

}  // namespace
}  // namespace orvalis::client

namespace orvalis::client {
namespace {

TEST(StanzaHandlersOnTheWire, TheRawStanzaSwitchPublishesEveryStanzaBeforeItIsRouted) {
  LoggedIn w;
  ASSERT_TRUE(w.start());
  // The login's own switch to active is answered before anything below is sent.
  ASSERT_TRUE(w.conn->expect(cs::match_iq("set", "passive"), 5s).has_value());
  const cs::Address contact{"15557654321", "s.whatsapp.net"};
  // Off (the default): nothing is published.
  w.conn->send(cs::Node("ack", {{"id", std::string("a-0")}, {"class", std::string("message")}, {"from", contact}}));
  ASSERT_NE(w.events->wait_for(EventType::MessageAck, kArrival), nullptr);
  EXPECT_EQ(w.events->count(EventType::RawStanza), 0u);

  w.rig->client->routing().raw_stanzas.store(true);
  w.conn->send(cs::Node("ack", {{"id", std::string("a-1")}, {"class", std::string("message")}, {"from", contact}}));
  w.conn->send(notification("n-1", std::string("picture")));
  const auto first = w.events->wait_for(EventType::RawStanza, kArrival, 0);
  const auto second = w.events->wait_for(EventType::RawStanza, kArrival, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Acks take the full road while the switch is on: published, then still handled.
  EXPECT_EQ(first->get<RawStanzaEvent>()->node->tag.view(), "ack");
  EXPECT_EQ(first->get<RawStanzaEvent>()->node->attr("id")->as_str().view(), "a-1");
  EXPECT_NE(w.events->wait_for(EventType::MessageAck, kArrival, 1), nullptr);
  EXPECT_EQ(second->get<RawStanzaEvent>()->node->attr("id")->as_str().view(), "n-1");
  EXPECT_TRUE(w.acked("n-1"));  // and routed as usual
}

}  // namespace
}  // namespace orvalis::client
