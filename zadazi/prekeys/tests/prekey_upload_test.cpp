// Pre-key upload: the window plan, the clamp, the count reply and the upload stanza's shape and bytes.
#include "zadazi/prekeys/prekey_upload.h"

#include <gtest/gtest.h>

#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"

namespace zadazi::prekeys {
namespace {

using binary::Node;

TEST(PreKeyUploadPlanTest, Windows) {
  struct Case {
    const char* name;
    std::uint32_t head, end, highest, wanted;
    PreKeyUploadPlan plan;
  };
  const Case cases[] = {
      {"fresh device", 0, 0, 0, 812, {1, 0, 812, 1, 813}},
      {"upgrade: legacy counter below the stored keys", 0, 500, 700, 812, {701, 0, 812, 701, 1513}},
      {"legacy counter above the stored keys", 0, 900, 700, 10, {900, 0, 10, 900, 910}},
      {"window shorter than a batch", 100, 200, 199, 812, {100, 100, 712, 200, 912}},
      {"window longer than a batch", 100, 1000, 999, 812, {100, 812, 0, 1000, 1000}},
      {"empty window", 813, 813, 812, 812, {813, 0, 812, 813, 1625}},
      {"window running past the last id", kMaxPreKeyId - 200, kMaxPreKeyId - 100, 0, 812, {1, 0, 812, 1, 813}},
      {"no window, highest id the last one", 0, 0, kMaxPreKeyId, 812, {1, 0, 812, 1, 813}},
      {"no window, ids would run past the last one", 0, 0, kMaxPreKeyId - 10, 812, {1, 0, 812, 1, 813}},
      {"head beyond the end", 300, 200, 250, 5, {251, 0, 5, 251, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_prekey_upload(c.head, c.end, c.highest, c.wanted), c.plan);
  }
}

TEST(PreKeyUploadPlanTest, WantedIsClamped) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 5}, {1, 5}, {5, 5}, {6, 6}, {812, 812}, {65535, 65535}, {70000, 65535}, {UINT64_MAX, 65535}};
  for (auto [raw, clamped] : cases) EXPECT_EQ(clamp_wanted_pre_keys(raw), clamped) << raw;
}

TEST(PreKeyCountTest, ReplyValues) {
  struct Case {
    const char* value;  // nullptr: no attribute
    std::uint64_t count;
  };
  const Case cases[] = {{"7", 7},
                        {"+7", 7},
                        {"abc", 0},
                        {"-1", 0},
                        {nullptr, 0},
                        {"", 0},
                        {"+", 0},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 0},
                        {"12a", 0}};
  for (const auto& c : cases) {
    binary::NodeBuilder count("count");
    if (c.value) count.attr_str_core("value", c.value);
    Node reply = binary::NodeBuilder("iq").attr_str_core("type", "result").children({count.build()}).build();
    auto n = parse_prekey_count_response(reply);
    ASSERT_TRUE(n.has_value()) << (c.value ? c.value : "(none)");
    EXPECT_EQ(*n, c.count) << (c.value ? c.value : "(none)");
  }
  auto missing = parse_prekey_count_response(binary::NodeBuilder("iq").build());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Missing <count> node in response");
}

TEST(PreKeyCountTest, QueryShape) {
  const auto q = build_prekey_count_query();
  EXPECT_EQ(q.namespace_, "encrypt");
  EXPECT_EQ(q.query_type, iq::InfoQueryType::Get);
  EXPECT_EQ(q.to, iq::server_address());
  const auto* children = std::get_if<std::vector<Node>>(&q.content);
  ASSERT_NE(children, nullptr);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].tag.view(), "count");
  EXPECT_FALSE((*children)[0].has_content());
}

PreKeyUploadRequest sample_request(std::size_t keys) {
  PreKeyUploadRequest r;
  r.registration_id = 0x01020304;
  r.identity_public.fill(0x11);
  for (std::size_t i = 0; i < keys; ++i) {
    UploadKey k;
    k.id = static_cast<std::uint32_t>(0xABCD00 + i);
    k.public_key.fill(static_cast<std::uint8_t>(i));
    r.keys.push_back(k);
  }
  r.signed_pre_key_id = 1;
  r.signed_pre_key_public.fill(0x22);
  r.signed_pre_key_signature.assign(64, 0x33);
  return r;
}

TEST(PreKeyUploadStanzaTest, NodeShape) {
  const auto q = build_prekey_upload_node(sample_request(2));
  EXPECT_EQ(q.namespace_, "encrypt");
  EXPECT_EQ(q.query_type, iq::InfoQueryType::Set);
  const auto& c = std::get<std::vector<Node>>(q.content);
  ASSERT_EQ(c.size(), 5u);
  const char* tags[] = {"registration", "type", "identity", "list", "skey"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(c[i].tag.view(), tags[i]);
  EXPECT_EQ(*c[0].bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(*c[1].bytes(), (std::vector<std::uint8_t>{5}));
  EXPECT_EQ(c[2].bytes()->size(), 32u);
  const auto& keys = *c[3].children();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].tag.view(), "key");
  EXPECT_EQ(*keys[1].child_by_tag("id")->bytes(), (std::vector<std::uint8_t>{0xAB, 0xCD, 0x01}));
  EXPECT_EQ(keys[1].child_by_tag("value")->bytes()->size(), 32u);
  const auto& skey = *c[4].children();
  ASSERT_EQ(skey.size(), 3u);
  EXPECT_EQ(skey[0].tag.view(), "id");
  EXPECT_EQ(skey[1].tag.view(), "value");
  EXPECT_EQ(skey[2].tag.view(), "signature");
  EXPECT_EQ(skey[2].bytes()->size(), 64u);
}

TEST(PreKeyUploadStanzaTest, StanzaBytesAreTheNodeTreeWithItsId) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{812}}) {
    const auto request = sample_request(n);
    std::vector<std::uint8_t> bytes{0xEE};  // appended after what is there
    ASSERT_TRUE(encode_prekey_upload_stanza(request, "1.2-3", bytes).has_value());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(bytes[1], 0x00);  // not compressed
    auto decoded = binary::unmarshal_node(std::span(bytes).subspan(2));
    ASSERT_TRUE(decoded.has_value());
    const Node node = decoded->to_owned();
    EXPECT_EQ(node.attr_string_owned("id")->view(), "1.2-3");
    EXPECT_EQ(node.attr_string_owned("xmlns")->view(), "encrypt");
    EXPECT_EQ(node.attr_string_owned("type")->view(), "set");
    EXPECT_EQ(node.child_by_tag("list")->children() ? node.child_by_tag("list")->children()->size() : 0u, n);
  }
}

}  // namespace
}  // namespace zadazi::prekeys
