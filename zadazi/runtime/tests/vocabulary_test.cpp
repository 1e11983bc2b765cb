#include <gtest/gtest.h>
#include <zadazi/runtime/error.h>

#include <string_view>

namespace zadazi::runtime {
namespace {

TEST(RuntimeErrorTest, BlockingFailureText) {
  EXPECT_EQ(message(RuntimeError::BlockingFailed),
            "blocking task failed to complete (closure panic or runtime shutdown)");
}

}  // namespace
}  // namespace zadazi::runtime
