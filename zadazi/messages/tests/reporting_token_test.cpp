#include "zadazi/messages/reporting_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "test_bytes.h"

namespace zadazi::messages {
namespace {

using message_schema::Message;
using test_bytes::Bytes;
using test_bytes::counting;
using test_bytes::hex;

constexpr std::string_view kId = "3EB0ABCDEF";
constexpr std::string_view kFirst = "111@s.whatsapp.net";
constexpr std::string_view kSecond = "222@s.whatsapp.net";

std::optional<ReportingToken> token_of(const Bytes& encoded, std::optional<Bytes> secret = counting(32)) {
  const Message unused;
  auto r = compute_reporting_token(unused, encoded, kId, kFirst, kSecond,
                                   secret ? std::optional<crypto::ByteView>(*secret) : std::nullopt);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : std::nullopt;
}

std::string hex_of(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Field 1 "hi" after an image (3) whose fields come in descending order: context (17) with 21 and an
// unlisted 2, an unlisted 4, then the caption (3).
const Bytes kDescending =
    hex("1a11"
        "8a0106a801051201"
        "78"
        "220100"
        "1a03636170"
        "0a026869");
const Bytes kAscending =
    hex("0a026869"
        "1a0b1a036361708a0103a80105");

TEST(ReportingToken, KnownAnswers) {
  const auto text = token_of(hex("0a026869"));
  ASSERT_TRUE(text);
  EXPECT_EQ(hex_of(text->token), "bea7edec2ccaeea5800ffd8c7f7a386b");
  EXPECT_EQ(text->version, 2u);
  EXPECT_EQ(Bytes(text->secret.view().begin(), text->secret.view().end()), counting(32));

  const auto image = token_of(kDescending);
  ASSERT_TRUE(image);
  EXPECT_EQ(hex_of(image->token), "d91e7b62e2e939cc2c5d920fc4221726");
  const auto same = token_of(kAscending);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->token, image->token);

  // Through the schema's encoder.
  Message m;
  m.text = "hi";
  const Bytes secret = counting(32);
  const auto encoded = reporting_token_for_message(m, kId, kFirst, kSecond, crypto::ByteView(secret));
  ASSERT_TRUE(encoded && *encoded);
  EXPECT_EQ((*encoded)->token, text->token);
}

TEST(ReportingToken, FieldSelection) {
  struct Case {
    const char* name;
    Bytes encoded;
    std::optional<Bytes> filtered;  // none: no field kept or a failure
  };
  const std::vector<Case> cases = {
      {"image with only unlisted fields is dropped", hex("1a03220100"), std::nullopt},
      {"context without 21 or 22 is dropped from the image", hex("1a081a01638a01021201"), hex("1a031a0163")},
      {"unlisted top-level field", hex("1002"), std::nullopt},
      {"group at the top level", hex("0a01611b"), std::nullopt},
      {"group inside a nested field drops that field", hex("0a01611a021b00"), hex("0a0161")},
      {"unreadable key", hex("0a0161ff"), std::nullopt},
      {"truncated length-delimited keeps what came before", hex("0a01610a05"), hex("0a0161")},
      {"truncated fixed64 keeps what came before", hex("0a016109ffff"), hex("0a0161")},
      {"varint field kept raw", hex("0a0161"), hex("0a0161")},
      {"a whole Message in 12 -> 14 is filtered with the top level", hex("620772050a01611002"), hex("620572030a0161")},
      {"view-once wrapper 37 holds a whole Message",
       hex("aa0207"
           "0a050a01611002"),
       hex("aa0205"
           "0a030a0161")},
      {"equal numbers keep their order", hex("0a01620a0161"), hex("0a01620a0161")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_reportable_message(c.encoded, top_level_reporting_rules()), c.filtered);
  }
}

TEST(ReportingToken, ExcludedKindsAndSecrets) {
  Message reaction;
  reaction.text = "hi";
  reaction.reaction_message.emplace();
  const auto none = reporting_token_for_message(reaction, kId, kFirst, kSecond, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const auto fresh = token_of(hex("0a026869"), std::nullopt);
  const auto other = token_of(hex("0a026869"), std::nullopt);
  ASSERT_TRUE(fresh && other);
  EXPECT_FALSE(fresh->secret == other->secret);

  const auto replaced = token_of(hex("0a026869"), Bytes(31, 7));
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->secret == crypto::Secret32(crypto::ByteView(Bytes(31, 7))));
  EXPECT_NE(hex_of(replaced->token), "bea7edec2ccaeea5800ffd8c7f7a386b");
}

TEST(ReportingToken, Node) {
  ReportingToken t;
  for (std::size_t i = 0; i < 16; ++i) t.token[i] = static_cast<std::uint8_t>(i);
  const auto node = build_reporting_node(t);
  EXPECT_EQ(node.tag.view(), "reporting");
  ASSERT_TRUE(node.children() && node.children()->size() == 1);
  const auto& child = node.children()->front();
  EXPECT_EQ(child.tag.view(), "reporting_token");
  ASSERT_NE(child.attr("v"), nullptr);
  EXPECT_EQ(child.attr("v")->as_str().view(), "2");
  ASSERT_NE(child.bytes(), nullptr);
  EXPECT_EQ(*child.bytes(), Bytes(t.token.begin(), t.token.end()));
}

TEST(ReportingToken, Varints) {
  EXPECT_EQ(read_varint(hex("00")), (std::pair<std::uint64_t, std::size_t>{0, 1}));
  EXPECT_EQ(read_varint(hex("ac02")), (std::pair<std::uint64_t, std::size_t>{300, 2}));
  EXPECT_EQ(read_varint(hex("ffffffffffffffffff01")),
            (std::pair<std::uint64_t, std::size_t>{0xFFFFFFFFFFFFFFFFull, 10}));
  EXPECT_EQ(read_varint(hex("ffffffffffffffffff02")), std::nullopt);
  EXPECT_EQ(read_varint(hex("80")), std::nullopt);
  EXPECT_EQ(read_varint({}), std::nullopt);
}

}  // namespace
}  // namespace zadazi::messages
