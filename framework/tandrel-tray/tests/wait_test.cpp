#include "tandrel/tray/wait.h"

#include <gtest/gtest.h>

namespace tandrel::tray {
namespace {

using namespace std::chrono_literals;

TEST(Wait, TimeOutsRoundUpToWholeMillisecondsAtMicrosecondPrecision) {
  struct Case {
    std::chrono::nanoseconds remaining;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {0ns, 0},
      {999ns, 0},
      {1000ns, 1},
      {1us + 999ns, 1},
      {999us, 1},
      {1000us, 1},
      {1001us, 2},
      {150ms, 150},
      {150ms + 1ns, 150},
      {-5ms, 0},
      {std::chrono::hours(24 * 60), 4'294'967'294u},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_ms(c.remaining), c.ms) << c.remaining.count();
}

TEST(Wait, WaitsTheWholeDurationAndNoLonger) {
  const auto start = std::chrono::steady_clock::now();
  wait_pumping_messages(0ns);
  wait_pumping_messages(-1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  const auto before = std::chrono::steady_clock::now();
  wait_pumping_messages(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

}  // namespace
}  // namespace tandrel::tray
