// Reading the "w:sync:app:state" reply and writing its request.
#include "orvalis/appstate/sync_reply.h"

#include <gtest/gtest.h>

#include "message_schema/app_state_patch.schema.h"

namespace orvalis::appstate {
namespace {

using zadazi::appstate::WAPatchName;
using zadazi::binary::Node;
using RefusalKind = client::PatchSyncError::Kind;

Node node(std::string_view tag, std::vector<std::pair<std::string, std::string>> attrs = {},
          Node::Content content = {}) {
  Node n(tag);
  for (const auto& [k, v] : attrs) n.attrs.insert_str(k, v);
  n.content = std::move(content);
  return n;
}

Node collection(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children = {}) {
  return node("collection", std::move(attrs), std::move(children));
}

Node reply(std::vector<Node> collections) {
  return node("iq", {{"type", "result"}}, std::vector<Node>{node("sync", {}, std::move(collections))});
}

struct RefusalRow {
  std::string code;
  std::string has_more;
  std::optional<client::PatchSyncError> want;
};

TEST(SyncReply, RefusalsByCode) {
  const RefusalRow rows[] = {
      {"409", "true", client::PatchSyncError{RefusalKind::Conflict, true, 0, {}}},
      {"409", "false", client::PatchSyncError{RefusalKind::Conflict, false, 0, {}}},
      {"404", "false", client::PatchSyncError{RefusalKind::Fatal, false, 404, "t"}},
      {"+404", "false", client::PatchSyncError{RefusalKind::Fatal, false, 404, "t"}},
      {"400", "false", client::PatchSyncError{RefusalKind::Fatal, false, 400, "t"}},
      {"70000", "false", client::PatchSyncError{RefusalKind::Retry, false, 0, "t"}},
      {"4x4", "false", client::PatchSyncError{RefusalKind::Retry, false, 0, "t"}},
      {"-404", "false", client::PatchSyncError{RefusalKind::Retry, false, 0, "t"}},
      {"500", "false", client::PatchSyncError{RefusalKind::Retry, false, 500, "t"}},
  };
  for (const auto& row : rows) {
    auto c = collection({{"name", "regular"}, {"type", "error"}, {"has_more_patches", row.has_more}},
                        {node("error", {{"code", row.code}, {"text", "t"}})});
    auto parsed = parse_collection_node(c);
    ASSERT_TRUE(parsed) << row.code;
    EXPECT_EQ(parsed->outcome, row.want) << row.code;
    EXPECT_EQ(parsed->name, WAPatchName::Regular);
  }
  auto no_child = parse_collection_node(collection({{"name", "regular"}, {"type", "error"}}));
  ASSERT_TRUE(no_child);
  EXPECT_EQ(no_child->outcome, (client::PatchSyncError{RefusalKind::Retry, false, 0, "missing <error> child"}));
  auto upper = parse_collection_node(collection({{"name", "regular"}, {"type", "ERROR"}}));
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->outcome);
}

TEST(SyncReply, PatchesSnapshotsAndMalformedParts) {
  message_schema::SyncdPatch patch;
  patch.version.emplace().version = 3;
  const auto bytes = patch.encode_to_vec();
  auto c =
      collection({{"name", "regular_low"}, {"has_more_patches", "1"}},
                 {node("patches", {},
                       std::vector<Node>{node("patch", {}, bytes), node("patch", {}, zadazi::base::SmallString("text")),
                                         node("other", {}, bytes)})});
  auto parsed = parse_collection_node(c);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->has_more_patches);
  ASSERT_EQ(parsed->patches.size(), 1u);
  EXPECT_EQ(parsed->patches[0].version->version, 3u);

  auto bad_patch = parse_collection_node(
      collection({{"name", "regular"}},
                 {node("patches", {}, std::vector<Node>{node("patch", {}, std::vector<std::uint8_t>{0xff, 0xff})})}));
  ASSERT_FALSE(bad_patch);
  EXPECT_EQ(bad_patch.error().message().rfind("failed to unmarshal patch: ", 0), 0u);

  auto text_snapshot =
      parse_collection_node(collection({{"name", "regular"}}, {node("snapshot", {}, zadazi::base::SmallString("x"))}));
  ASSERT_TRUE(text_snapshot);
  EXPECT_EQ(text_snapshot->outcome,
            (client::PatchSyncError{RefusalKind::Retry, false, 0, "unreadable snapshot reference"}));

  auto bad_bool = parse_collection_node(collection({{"name", "regular"}, {"has_more_patches", "maybe"}}));
  EXPECT_FALSE(bad_bool);
  auto no_name = parse_collection_node(collection({}));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "collection missing 'name' attribute");
  auto unknown = parse_collection_node(collection({{"name", "Regular"}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->name, WAPatchName::Unknown);
}

TEST(SyncReply, WholeReplies) {
  auto two = reply({collection({{"name", "regular"}}), collection({{"name", "regular_high"}})});
  auto all = parse_sync_response(two);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].name, WAPatchName::RegularHigh);
  auto first = parse_collection_response(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, WAPatchName::Regular);

  const Node bare_sync = node("sync", {}, std::vector<Node>{collection({{"name", "regular"}})});
  EXPECT_TRUE(parse_sync_response(bare_sync));
  EXPECT_EQ(parse_collection_response(bare_sync).error().message(), "missing sync/collection");
  EXPECT_EQ(parse_sync_response(node("iq")).error().message(), "missing sync node in response");
  auto empty = parse_sync_response(node("iq", {}, std::vector<Node>{node("sync")}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SyncRequest, OneCollectionElementPerAsk) {
  const auto sync = build_sync_request({{WAPatchName::RegularHigh, true, 0}, {WAPatchName::Regular, false, 7}});
  ASSERT_NE(sync.children(), nullptr);
  ASSERT_EQ(sync.children()->size(), 2u);
  const auto& second = (*sync.children())[1];
  EXPECT_EQ(second.attr_string_owned("name")->view(), "regular");
  EXPECT_EQ(second.attr_string_owned("return_snapshot")->view(), "false");
  EXPECT_EQ(second.attr_string_owned("version")->view(), "7");
  EXPECT_EQ((*sync.children())[0].attr_string_owned("return_snapshot")->view(), "true");
}

}  // namespace
}  // namespace orvalis::appstate
