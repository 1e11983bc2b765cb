#include "zadazi/store/status_privacy.h"

#include <gtest/gtest.h>

#include <vector>

namespace zadazi::store {
namespace {

TEST(StatusPrivacy, AStoredActionNeedsItsMode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::optional<std::int32_t> mode;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"known mode", {0x08, 0x02}, 2, "", ""},
      {"open vocabulary", {0x08, 0x07, 0x12, 0x01, 0x61}, 7, "", ""},
      {"no mode", {0x12, 0x01, 0x61}, std::nullopt, "status privacy action has no mode", "MissingMode"},
      {"empty", {}, std::nullopt, "status privacy action has no mode", "MissingMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_status_privacy(c.blob);
    if (c.mode) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.mode);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StatusPrivacyDecodeError::Kind::MissingMode);
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().debug_string(), c.debug);
    EXPECT_FALSE(read.error().source());
  }
}

TEST(StatusPrivacy, AnUndecodableBlobCarriesTheDecodeErrorAsItsMessageAndCause) {
  const std::vector<std::uint8_t> truncated{0x12, 0x05, 0x61};  // a string field cut short
  auto read = decode_status_privacy(truncated);
  ASSERT_FALSE(read);
  const auto& error = read.error();
  EXPECT_EQ(error.kind(), StatusPrivacyDecodeError::Kind::Decode);
  ASSERT_TRUE(error.source());
  EXPECT_FALSE(error.message().empty());
  EXPECT_EQ(error.message(), error.source().message());
  EXPECT_EQ(error.debug_string(), "Decode(" + error.message() + ")");
}

}  // namespace
}  // namespace zadazi::store
