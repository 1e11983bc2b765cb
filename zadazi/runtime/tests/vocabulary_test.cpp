#include <gtest/gtest.h>
#include <zadazi/runtime/error.h>
#include <zadazi/runtime/session_phase_error.h>
#include <zadazi/runtime/usync_protocol.h>

#include <string_view>

namespace zadazi::runtime {
namespace {

TEST(SessionPhaseErrorTest, TextsFollowDiscriminantOrder) {
  constexpr std::string_view kTexts[] = {
      "session is shut down",
      "session is paused",
      "session already has a driver",
      "connection attempt already in progress",
      "transport is already established",
      "cancelled reader requires connection cleanup",
      "connection cleanup is already in progress",
      "completion belongs to a retired operation",
      "transition is invalid in the current phase",
      "session generation is exhausted",
      "backoff sample is outside its requested range",
  };
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    EXPECT_EQ(message(static_cast<SessionPhaseError>(i)), kTexts[i]) << "discriminant " << i;
  }
  EXPECT_EQ(static_cast<int>(SessionPhaseError::BackoffOutOfRange), 10);
}

TEST(UsyncProtocolTest, WireNamesFollowDiscriminantOrder) {
  constexpr std::string_view kNames[] = {"feature", "devices",  "contact",           "picture",
                                         "status",  "business", "disappearing_mode", "lid",
                                         "bot",     "username", "text_status"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(wire_name(static_cast<UsyncProtocol>(i)), kNames[i]) << "discriminant " << i;
  }
  EXPECT_EQ(static_cast<int>(UsyncProtocol::TextStatus), 10);
}

TEST(RuntimeErrorTest, BlockingFailureText) {
  EXPECT_EQ(message(RuntimeError::BlockingFailed),
            "blocking task failed to complete (closure panic or runtime shutdown)");
}

}  // namespace
}  // namespace zadazi::runtime
