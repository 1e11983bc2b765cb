// Unpadding and decoding of decrypted plaintexts: the padding rule's edges, the device-sent wrapper and the
// distribution-only test.
#include "orvalis/receive/plaintext.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalis::receive {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(UnpadPlaintext, PaddingRule) {
  struct Case {
    const char* name;
    Bytes input;
    EncType type;
    std::optional<std::size_t> kept;  // none: fails with `error`
    const char* error;
  } cases[] = {
      {"three of three", {9, 9, 3, 3, 3}, EncType::Msg, 2, ""},
      {"all padding", {2, 2}, EncType::PkMsg, 0, ""},
      {"empty", {}, EncType::Msg, std::nullopt, "plaintext is empty, cannot unpad"},
      {"zero length", {1, 0}, EncType::PkMsg, std::nullopt, "invalid padding length: 0"},
      {"longer than the text", {1, 9}, EncType::Msg, std::nullopt, "invalid padding length: 9"},
      {"bytes disagree", {1, 2, 3, 3}, EncType::SkMsg, std::nullopt, "invalid padding bytes"},
      {"msmsg is kept as it is", {1, 0}, EncType::MsMsg, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = unpad_plaintext(c.input, c.type);
    if (c.kept) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->size(), *c.kept);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

Bytes encode(const message_schema::Message& m) {
  auto v = m.encode_to_vec();
  return Bytes(v.begin(), v.end());
}

TEST(DecodePlaintext, TextDistributionAndWrapper) {
  message_schema::Message text;
  text.text = "hello";
  auto decoded = decode_plaintext(encode(text));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->message.text, "hello");
  EXPECT_FALSE(decoded->distribution);
  EXPECT_FALSE(decoded->distribution_only);

  message_schema::Message skdm;
  skdm.field2.emplace().field1 = "1203@g.us";
  skdm.field2->field2 = std::string("\x33\x0a\x01", 3);
  auto only = decode_plaintext(encode(skdm));
  ASSERT_TRUE(only.has_value());
  ASSERT_TRUE(only->distribution);
  EXPECT_EQ(only->distribution->size(), 3u);
  EXPECT_EQ(only->distribution_group, "1203@g.us");
  EXPECT_TRUE(only->distribution_only);

  skdm.text = "and content";
  auto both = decode_plaintext(encode(skdm));
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->distribution);
  EXPECT_FALSE(both->distribution_only);

  message_schema::Message wrapped;
  wrapped.field31.emplace().message.emplace().text = "from my phone";
  auto inner = decode_plaintext(encode(wrapped));
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(inner->device_sent);
  EXPECT_EQ(inner->message.text, "from my phone");
}

TEST(DecodePlaintext, GarbageIsAnError) {
  auto out = decode_plaintext(Bytes{0x0a, 0x7f, 0x01});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("Failed to decode decrypted plaintext: ")) << out.error();
}

}  // namespace
}  // namespace orvalis::receive
