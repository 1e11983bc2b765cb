#include "zadazi/binary/attr_parser.h"

#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <limits>

#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"

namespace zadazi::binary {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOk;

Node one(std::string_view key, std::string_view value) { return NodeBuilder("iq").attr_str_core(key, value).build(); }

TEST(AttrParser, NumberReads) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> u64;
    std::string u64_error;
  };
  const Case cases[] = {
      {"+7", 7, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"-7", std::nullopt, "Failed to parse u64 for key t (2 bytes): invalid digit found in string"},
      {"", std::nullopt, "Failed to parse u64 for key t (0 bytes): cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt,
       "Failed to parse u64 for key t (20 bytes): number too large to fit in target type"},
      {"+", std::nullopt, "Failed to parse u64 for key t (1 bytes): invalid digit found in string"},
      {"1 ", std::nullopt, "Failed to parse u64 for key t (2 bytes): invalid digit found in string"},
  };
  for (const auto& c : cases) {
    Node n = one("t", c.value);
    AttrParser p(n);
    EXPECT_EQ(p.optional_u64("t"), c.u64) << c.value;
    if (c.u64_error.empty()) {
      EXPECT_TRUE(p.ok()) << c.value;
    } else {
      ASSERT_EQ(p.errors().size(), 1u) << c.value;
      EXPECT_EQ(p.errors()[0].message(), "Attribute parsing failed: " + c.u64_error) << c.value;
    }
  }
  struct ICase {
    std::string value;
    std::optional<std::int64_t> i64;
    std::string error;
  };
  const ICase icases[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"+12", 12, ""},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"1x", std::nullopt, "invalid digit found in string"},
      {"-+5", std::nullopt, "invalid digit found in string"},
      {"++99999999999999999999", std::nullopt, "invalid digit found in string"},
      {"--99999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : icases) {
    Node n = one("ts", c.value);
    AttrParser p(n);
    EXPECT_EQ(p.optional_i64("ts", true), c.i64) << c.value;
    if (!c.error.empty()) {
      ASSERT_EQ(p.errors().size(), 1u) << c.value;
      EXPECT_EQ(p.errors()[0].text(),
                "Failed to parse i64 for key ts (" + std::to_string(c.value.size()) + " bytes): " + c.error)
          << c.value;
    }
  }
}

TEST(AttrParser, DecimalsOnTheirOwn) {
  using K = IntErrorKind;
  EXPECT_EQ(parse_decimal_u64("+18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_decimal_u64("18446744073709551616"), std::unexpected(K::PosOverflow));
  EXPECT_EQ(parse_decimal_u64("-1"), std::unexpected(K::InvalidDigit));
  EXPECT_EQ(parse_decimal_u64(""), std::unexpected(K::Empty));
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_decimal_i64("-9223372036854775809"), std::unexpected(K::NegOverflow));
  EXPECT_EQ(parse_decimal_i64("+"), std::unexpected(K::InvalidDigit));
}

TEST(AttrParser, BooleansAddressesAndTexts) {
  for (std::string_view t : {"true", "True", "TRUE", "1", "t", "T"}) EXPECT_EQ(parse_bool_literal(t), true) << t;
  for (std::string_view f : {"false", "False", "FALSE", "0", "f", "F"}) EXPECT_EQ(parse_bool_literal(f), false) << f;
  for (std::string_view x : {"yes", "tRUE", " true", ""}) EXPECT_EQ(parse_bool_literal(x), std::nullopt) << x;

  Node n = one("t", "yes");
  AttrParser p(n);
  EXPECT_EQ(p.optional_bool("t", true), std::nullopt);
  ASSERT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.errors()[0].text(), "Failed to parse bool for key t (3 bytes)");

  Node addr = NodeBuilder("iq")
                  .attr_jid_core("from", Jid("9", JidServer::Lid, 0, 1))
                  .attr_str_core("to", "5@lid")
                  .attr_str_core("bad", "nowhere")
                  .build();
  AttrParser a(addr);
  EXPECT_EQ(a.optional_jid("from", true)->device, 1) << "an address value never fails";
  EXPECT_EQ(a.optional_jid("to", true)->user.view(), "5");
  EXPECT_EQ(a.optional_text("from", true)->view(), "9:1@lid");
  EXPECT_EQ(a.attr_string("to")->view(), "5@lid");
  EXPECT_EQ(a.optional_jid("bad", true), std::nullopt);
  ASSERT_EQ(a.errors().size(), 1u);
  EXPECT_EQ(a.errors()[0].text(), "Invalid JID for key other(len=3) (7 bytes)");
  EXPECT_EQ(a.owned_jid("bad", true), std::nullopt);
  ASSERT_EQ(a.errors().size(), 2u);
  EXPECT_EQ(a.errors()[1], BinaryError::jid(JidError::invalid_format("unknown server (7 bytes)")));
}

TEST(AttrParser, RequiredKeysAndFinishing) {
  Node n = one("x", "1");
  AttrParser quiet(n);
  EXPECT_EQ(quiet.find("t", false), nullptr);
  EXPECT_EQ(quiet.optional_u64("t"), std::nullopt);
  EXPECT_THAT(quiet.finish(), IsOk());

  AttrParser p(n);
  EXPECT_EQ(p.find("t", true), nullptr);
  EXPECT_EQ(p.optional_bool("x", false), true);
  EXPECT_EQ(p.optional_i64("x", true), 1);
  ASSERT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.errors()[0], BinaryError::attr_parse("Required attribute 't' not found"));

  Node three = NodeBuilder("iq").attr_str_core("a", "x").attr_str_core("b", "y").build();
  AttrParser q(three);
  q.optional_u64("a");
  q.optional_bool("b", true);
  q.optional_text("c", true);
  auto done = attr_parser_error(q);
  ASSERT_FALSE(done.has_value());
  ASSERT_EQ(done.error().kind(), BinaryError::Kind::AttrList);
  ASSERT_EQ(done.error().errors().size(), 3u);
  EXPECT_EQ(done.error().errors()[2].text(), "Required attribute 'c' not found");
  EXPECT_EQ(done.error().message(),
            "Multiple attribute parsing errors: [AttrParse(\"Failed to parse u64 for key other(len=1) (1 bytes): "
            "invalid digit found in string\"), AttrParse(\"Failed to parse bool for key other(len=1) (1 bytes)\"), "
            "AttrParse(\"Required attribute 'c' not found\")]");
}

TEST(AttrParser, ReadsDecodedViews) {
  auto bytes = marshal_node(
      NodeBuilder("iq").attr_str_core("count", "42").attr_jid_core("to", Jid("1", JidServer::Lid, 0, 4)).build());
  auto view = unmarshal_node(std::span<const std::uint8_t>(*bytes).subspan(1));
  ASSERT_TRUE(view.has_value());
  AttrParser p(*view);
  EXPECT_EQ(p.optional_u64("count"), 42u);
  EXPECT_EQ(p.optional_jid("to", true)->device, 4);
  EXPECT_THAT(p.finish(), IsOk());
}

}  // namespace
}  // namespace zadazi::binary
