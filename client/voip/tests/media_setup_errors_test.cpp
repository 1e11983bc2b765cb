#include "orvalis/voip/media_setup_errors.h"

#include <gtest/gtest.h>

namespace orvalis::voip {
namespace {

TEST(MediaSetupErrors, CodecDecisionCodes) {
  EXPECT_TRUE(codec_decision_error(255));
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0, "media session setup failed: the call has no media plane"},
      {1, "media session setup failed: only the MLOW/Opus pair that shares one RTP timing can be swapped mid-call"},
      {2, "media session setup failed: the codec changed too many times; the decision is latched"},
  };
  for (const auto& [code, text] : cases) {
    auto e = codec_decision_error(code);
    ASSERT_FALSE(e) << int(code);
    EXPECT_EQ(e.error().kind(), VoipError::Kind::MediaSessionSetup);
    EXPECT_EQ(e.error().message(), text);
  }
}

TEST(MediaSetupErrors, GroupMediaKindsAndTheValuePassedThrough) {
  auto passed = group_media_error(std::uint8_t{42});
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 42);
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0, "group media call identity mismatch"},
      {1, "group media snapshot is invalid"},
      {2, "group media epoch must contain exactly 32 bytes"},
      {3, "group media epoch conflicts with an existing transaction"},
      {4, "the local participant is no longer connected to the group call"},
      {5, "group media pipeline could not be constructed"},
  };
  for (const auto& [kind, text] : cases) {
    auto e = group_media_error(std::unexpected(kind));
    ASSERT_FALSE(e) << int(kind);
    EXPECT_EQ(e.error().message(), "media session setup failed: " + text);
  }
}

TEST(MediaSetupErrors, GroupCallSize) {
  EXPECT_EQ(group_call_size_error(255, 2).message(), "call setup failed: group call requires 2..=31 remote users");
  EXPECT_EQ(group_call_size_error(1, 1).message(), "call setup failed: group-bound call requires 1..=31 remote users");
}

}  // namespace
}  // namespace orvalis::voip
