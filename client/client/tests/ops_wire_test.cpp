// The client's sends against the stand-in on loopback: presence led by the unified session, chat state,
// marshalled stanzas and the unstarted request sends.
#include <gtest/gtest.h>

#include "internal/stanza_ops.h"
#include "orvalis/client/send_adapters.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"
#include "wire_fixture.h"
#include "zadazi/binary/encoder.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

using testing::WireRig;

TEST(SendPresenceOnTheWire, UnifiedSessionLeadsAvailabilityAndRepeatsAreSkipped) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.rig->run(mark_available(*w.rig->client)).has_value());
  auto ib = w.conn->expect(cs::match("ib"), 5s);
  ASSERT_TRUE(ib.has_value());
  const auto* session = ib->child("unified_session");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->attr_text("id"), unified_session_id(w.now_ms, 0));  // no login answer: no offset
  auto presence = w.conn->expect(cs::match("presence"), 5s);
  ASSERT_TRUE(presence.has_value());
  EXPECT_EQ(presence->attr_text("type"), "available");
  EXPECT_EQ(presence->attr_text("name"), "Ada");
  EXPECT_EQ(unified_session_sequence(*w.rig->client), 1u);

  // The same millisecond: the unified session is not sent again, the presence is.
  ASSERT_TRUE(w.rig->run(mark_available(*w.rig->client)).has_value());
  ASSERT_TRUE(w.conn->expect(cs::match("presence", {{"type", "available"}}), 5s).has_value());
  EXPECT_EQ(unified_session_sequence(*w.rig->client), 1u);

  // A later instant has a new id; unavailability sends no unified session.
  w.now_ms += 1;
  ASSERT_TRUE(w.rig->run(send_presence(*w.rig->client, false)).has_value());
  ASSERT_TRUE(w.conn->expect(cs::match("presence", {{"type", "unavailable"}}), 5s).has_value());
  ASSERT_TRUE(w.rig->run(mark_available(*w.rig->client)).has_value());
  ib = w.conn->expect(cs::match("ib"), 5s);
  ASSERT_TRUE(ib.has_value());
  EXPECT_EQ(ib->child("unified_session")->attr_text("id"), unified_session_id(w.now_ms, 0));
  EXPECT_EQ(unified_session_sequence(*w.rig->client), 2u);
}

TEST(SendOnTheWire, ChatStateAndMarshalledStanzasArrive) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  const Jid chat("15559999", JidServer::Pn);
  ASSERT_TRUE(w.rig->run(send_chat_state(*w.rig->client, chat, ChatState::ComposingAudio)).has_value());
  auto state = w.conn->expect(cs::match("chatstate"), 5s);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->attr_text("to"), chat.to_string());
  ASSERT_NE(state->child("composing"), nullptr);
  EXPECT_EQ(state->child("composing")->attr_text("media"), "audio");

  auto frame = zadazi::binary::marshal_node_bytes(
      zadazi::binary::NodeBuilder("receipt").attr_str_core("id", "R1").attr_to(chat).build());
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(w.rig->run(send_encoded_node(*w.rig->client, std::move(*frame))).has_value());
  auto receipt = w.conn->expect(cs::match("receipt", {{"id", "R1"}}), 5s);
  ASSERT_TRUE(receipt.has_value());
}

TEST(SendOnTheWire, RequestSendsGoOutOnlyWhenAwaited) {
  WireRig w;
  ASSERT_TRUE(w.connect());
  const auto iq = [](const char* id) {
    return zadazi::binary::NodeBuilder("iq").attr_str_core("id", id).attr_str_core("type", "get").build();
  };
  {
    auto dropped = send_iq_node_future(w.rig->client, iq("dropped-node"));
    auto frame = zadazi::binary::marshal_node_bytes(iq("dropped-frame"));
    ASSERT_TRUE(frame.has_value());
    auto dropped_frame = send_iq_frame_future(w.rig->client, std::move(*frame));
  }
  ASSERT_TRUE(w.rig->run(send_iq_node_future(w.rig->client, iq("sent-node"))).has_value());
  auto frame = zadazi::binary::marshal_node_bytes(iq("sent-frame"));
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(w.rig->run(send_iq_frame_future(w.rig->client, std::move(*frame))).has_value());
  // In order: had a dropped send gone out, it would arrive before these.
  auto first = w.conn->expect(cs::match("iq"), 5s);
  auto second = w.conn->expect(cs::match("iq"), 5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->attr_text("id"), "sent-node");
  EXPECT_EQ(second->attr_text("id"), "sent-frame");
}

}  // namespace
}  // namespace orvalis::client
