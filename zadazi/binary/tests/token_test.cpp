#include "zadazi/binary/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zadazi/base/service_values.h"

namespace zadazi::binary {
namespace {

TEST(Token, TableHasTheExactShapeOfTheLists) {
  TokenTableStats s = token_table_stats();
  EXPECT_EQ(s.slots, 4096u);
  EXPECT_EQ(s.used_slots, 1259u);
  EXPECT_EQ(s.long_words, 590u);
  EXPECT_EQ(s.pool_bytes, 9080u);
  EXPECT_LE(s.max_probe_distance, 5u);
}

TEST(Token, EveryWordLooksUpToItsOwnIndexAndNoWordRepeats) {
  std::set<std::string_view> seen;
  std::size_t longest = 0;
  EXPECT_TRUE(single_byte_token(0).empty());
  for (int i = 1; i < 236; ++i) {
    std::string_view w = single_byte_token(static_cast<std::uint8_t>(i));
    ASSERT_FALSE(w.empty()) << i;
    EXPECT_TRUE(seen.insert(w).second) << w;
    longest = std::max(longest, w.size());
    EXPECT_EQ(token_index_lookup(w), (Token{0, static_cast<std::uint8_t>(i)})) << w;
  }
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      std::string_view w = dictionary_token(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(i));
      ASSERT_FALSE(w.empty()) << d << "/" << i;
      EXPECT_TRUE(seen.insert(w).second) << w;
      longest = std::max(longest, w.size());
      EXPECT_EQ(token_index_lookup(w), (Token{static_cast<std::uint8_t>(d + 1), static_cast<std::uint8_t>(i)})) << w;
      for (char c : w) {
        bool ok =
            std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-' || c == '/';
        EXPECT_TRUE(ok) << w;
      }
    }
  }
  EXPECT_EQ(longest, 48u);
  EXPECT_EQ(single_byte_token(236), "");
  EXPECT_EQ(dictionary_token(4, 0), "");
}

TEST(Token, KnownAnswers) {
  struct Case {
    std::string text;
    std::optional<Token> token;
  };
  const Case cases[] = {
      {"xmlstreamstart", Token{0, 1}},
      {"t", Token{0, 26}},
      {std::string(base::service::kPnServer), Token{0, 3}},
      {std::string(base::service::kGroupServer), Token{0, 28}},
      {std::string(base::service::kMediaHost), Token{0, 139}},
      {std::string(base::service::kMediaFallbackHost), Token{0, 134}},
      {std::string(base::service::kOtpCopyLink), Token{1, 200}},
      {std::string(base::service::kOtpCodeLink), Token{2, 15}},
      {std::string(base::service::kCloudApiKey), Token{3, 62}},
      {"read-self", Token{1, 0}},
      {"1961", Token{4, 255}},
      {"screen_height", Token{0, 235}},
      {"syncd_anti_tampering_fatal_exception_enabled", Token{1, 172}},
      {"", std::nullopt},
      {std::string(49, 'a'), std::nullopt},
      {"iqx", std::nullopt},
      {"IQ", std::nullopt},
      // A 3-byte word and a 4-byte text that differs only by a trailing zero byte do not match.
      {std::string("gif\0", 4), std::nullopt},
      {std::string("gi"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_index_lookup(c.text), c.token) << c.text;
}

TEST(Token, Interning) {
  base::SmallString iq = intern_token_str("iq");
  EXPECT_TRUE(iq.is_unowned()) << "a token is a static text";
  EXPECT_EQ(iq.data(), single_byte_token(25).data());
  std::string other = "not-a-token-word";
  base::SmallString copy = intern_token_str(other);
  EXPECT_FALSE(copy.is_unowned());
  EXPECT_EQ(copy.view(), other);
  EXPECT_TRUE(intern_token_str("").empty());

  EXPECT_EQ(intern_known_string("service-unavailable"), "service-unavailable");
  EXPECT_EQ(intern_known_string("iq"), "iq");
  EXPECT_EQ(intern_known_string("auth"), "auth");
  EXPECT_EQ(intern_known_string("iqx"), std::nullopt);
  EXPECT_EQ(intern_known_string(std::string(200, 'x')), std::nullopt);
  EXPECT_EQ(intern_known_string(""), std::nullopt);
}

}  // namespace
}  // namespace zadazi::binary
