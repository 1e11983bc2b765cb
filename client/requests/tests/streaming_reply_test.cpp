// Streaming user-sync replies: the frame decoder hands a result reply for a streaming waiter over as a
// stream (no node tree), any other frame is decoded whole; the request gets the same typed result either
// way, an error reply its server error, an unreadable body a parse error, and leaves no entry behind.
#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>
#include <zlib.h>

#include "orvalis/requests/frame_decoder.h"
#include "orvalis/requests/iq_request.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/node_text.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;
using UsyncResult = std::expected<zadazi::iq::UsyncResponse, IqError>;

class Link final : public IqLink {
 public:
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<WaiterTable> table = std::make_shared<WaiterTable>();
  zadazi::iq::RequestIdGenerator ids{"3.1"};
  ScopeSlot scopes;
  std::vector<Node> sent;

  Link() { scopes.install_fresh(); }
  zadazi::runtime::Runtime& iq_runtime() override { return rt; }
  const std::shared_ptr<WaiterTable>& iq_waiters() override { return table; }
  const zadazi::iq::RequestIdGenerator& iq_request_ids() override { return ids; }
  ScopeRef iq_current_scope() override { return scopes.current(); }
  bool iq_has_live_connection() override { return true; }
  Task<SendResult> iq_send_node(Node node) override {
    sent.push_back(std::move(node));
    co_return SendResult{};
  }
  Task<SendResult> iq_send_encoded(zadazi::base::Bytes) override { co_return SendResult{}; }
};

Node user(std::string jid, std::string device) {
  return NodeBuilder("user")
      .attr_string_core("jid", std::move(jid))
      .children({NodeBuilder("devices")
                     .children({NodeBuilder("device-list")
                                    .children({NodeBuilder("device").attr_string_core("id", std::move(device)).build()})
                                    .build()})
                     .build()})
      .build();
}

Node reply(std::string id, std::string type, std::vector<Node> users) {
  std::vector<Node> content;
  if (type == "error") {
    content.push_back(NodeBuilder("error").attrs({{"code", "429"}, {"text", "rate-overlimit"}}).build());
  } else {
    content.push_back(NodeBuilder("usync").children({NodeBuilder("list").children(std::move(users)).build()}).build());
  }
  return NodeBuilder("iq")
      .attrs({{"id", std::move(id)}, {"type", std::move(type)}, {"from", "s.whatsapp.net"}})
      .children(std::move(content))
      .build();
}

// The decrypted payload of a frame: the flag byte, then the stanza, deflated when `compressed`.
zadazi::base::Bytes frame_of(const Node& node, bool compressed) {
  std::optional<std::vector<std::uint8_t>> body(std::in_place);
  EXPECT_TRUE(zadazi::binary::encode_node(*body, node).has_value());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(compressed ? 2 : 0)};
  if (!compressed) {
    out.insert(out.end(), body->begin(), body->end());
  } else {
    uLongf size = compressBound(static_cast<uLong>(body->size()));
    std::vector<std::uint8_t> packed(size);
    EXPECT_EQ(compress(packed.data(), &size, body->data(), static_cast<uLong>(body->size())), Z_OK);
    out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
  }
  return zadazi::base::Bytes::from_vector(std::move(out));
}

struct Pending {
  std::optional<UsyncResult> out;
  std::string id;
};

void start(Link& link, Pending& p) {
  const std::vector<Jid> users{Jid("1", JidServer::Pn), Jid("2", JidServer::Pn)};
  auto query = zadazi::iq::build_usync_query(users, {}, "sid-1");
  link.rt.spawn_detached([](Task<UsyncResult> t, std::optional<UsyncResult>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(execute_streaming(link, std::move(query)), p.out));
  link.rt.run_until_idle();
  ASSERT_EQ(link.sent.size(), 1u);
  p.id = std::string(link.sent[0].attr("id")->as_str().view());
  EXPECT_EQ(link.table->streaming_count(), 1u);
}

TEST(StreamingReply, ResultFramesAreConsumedAsStreamsWithTheTreeReadersResult) {
  const std::vector<Node> users{user("1@s.whatsapp.net", "0"), user("2@s.whatsapp.net", "0")};
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "deflated" : "plain");
    Link link;
    Pending p;
    start(link, p);
    const Node answer = reply(p.id, "result", users);
    EXPECT_FALSE(decode_plain_frame(frame_of(answer, compressed), *link.table, true));
    link.rt.run_until_idle();
    ASSERT_TRUE(p.out && p.out->has_value()) << (p.out ? p.out->error().message() : "no result");
    auto tree = zadazi::iq::usync_parse_list(answer);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(**p.out, *tree);
    EXPECT_EQ((*p.out)->users.size(), 2u);
    EXPECT_EQ(link.table->size(), 0u);
    EXPECT_EQ(link.table->streaming_count(), 0u);
  }
}

TEST(StreamingReply, FramesNotForAStreamAreDecodedWholeAndStillReachTheConsumer) {
  struct Row {
    const char* name;
    std::string type;
    bool allowed;
    std::optional<IqError::Kind> error;
  };
  const Row rows[] = {
      {"error reply", "error", true, IqError::Kind::ServerError},
      {"streaming not allowed", "result", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link;
    Pending p;
    start(link, p);
    const Node answer = reply(p.id, row.type, {user("1@s.whatsapp.net", "0")});
    auto decoded = decode_plain_frame(frame_of(answer, false), *link.table, row.allowed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(zadazi::binary::fmt_compact(decoded->node), zadazi::binary::fmt_compact(answer));
    EXPECT_EQ(link.table->streaming_count(), 1u);  // the peek left the entry in place
    EXPECT_TRUE(deliver_iq_reply(*link.table, std::make_shared<const Node>(decoded->node)));
    link.rt.run_until_idle();
    ASSERT_TRUE(p.out);
    if (row.error) {
      ASSERT_FALSE(p.out->has_value());
      EXPECT_EQ(p.out->error().kind(), *row.error);
      ASSERT_NE(p.out->error().server_error(), nullptr);
      EXPECT_EQ(p.out->error().server_error()->code, 429);
    } else {
      ASSERT_TRUE(p.out->has_value());
      EXPECT_EQ(**p.out, *zadazi::iq::usync_parse_list(answer));
    }
    EXPECT_EQ(link.table->streaming_count(), 0u);
  }
}

TEST(StreamingReply, UnreadableBodyIsAParseErrorAndLeavesNoEntry) {
  Link link;
  Pending p;
  start(link, p);
  const Node answer = reply(p.id, "result", {user("1@s.whatsapp.net", "70000")});
  EXPECT_FALSE(decode_plain_frame(frame_of(answer, false), *link.table, true));
  link.rt.run_until_idle();
  ASSERT_TRUE(p.out && !p.out->has_value());
  EXPECT_EQ(p.out->error().kind(), IqError::Kind::ParseError);
  EXPECT_EQ(p.out->error().source().message(), "'id' value 70000 exceeds u16");
  EXPECT_EQ(link.table->size(), 0u);
  EXPECT_EQ(link.table->streaming_count(), 0u);
}

TEST(StreamingReply, OtherWaitersAndBrokenFramesAreLeftAlone) {
  WaiterTable table;
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  ASSERT_NE(table.insert_if_absent("n1", NodeWaiter{std::move(tx)}), 0u);
  ASSERT_NE(table.insert_if_absent("s1", StreamingWaiter{[](StreamingInput) { FAIL() << "not for this waiter"; }}), 0u);
  const Node answer = reply("n1", "result", {user("1@s.whatsapp.net", "0")});
  auto decoded = decode_plain_frame(frame_of(answer, false), table, true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(zadazi::binary::fmt_compact(decoded->node), zadazi::binary::fmt_compact(answer));
  EXPECT_TRUE(table.contains("n1"));
  // Empty, truncated and bad-zlib payloads are dropped without touching the table.
  for (auto bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x00, 0xF8, 0x05},
                     std::vector<std::uint8_t>{0x02, 0x01, 0x02}}) {
    EXPECT_FALSE(decode_plain_frame(zadazi::base::Bytes::from_vector(std::move(bytes)), table, true));
  }
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace orvalis::client
