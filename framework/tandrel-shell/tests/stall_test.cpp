#include "tandrel/shell/stall.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace tandrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;

TEST(StallWatch, WarnsAtMostEveryTenSecondsAndCountsTheRest) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  StallWatch watch;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Step {
    std::chrono::milliseconds elapsed;
    std::chrono::seconds at;
    const char* logged;  // null: nothing
  };
  const Step steps[] = {
      {300ms, 0s, nullptr},  // arms the watch
      {300ms, 1s, "the window stalled for 300 ms in one update"},
      {400ms, 2s, nullptr},
      {500ms, 3s, nullptr},
      {249ms, 20s, nullptr},  // never reported
      {1234ms, 21s, "the window stalled for 1234 ms in one update (and 2 more times since the last warning)"},
      {260ms, 22s, nullptr},
      {250ms, 40s, "the window stalled for 250 ms in one update (and once more since the last warning)"},
      {800ms, 51s, "the window stalled for 800 ms in one update"},
  };
  for (const auto& s : steps) {
    watch.record(s.elapsed, t0 + s.at);
    const auto records = sink.take();
    if (s.logged == nullptr) {
      EXPECT_TRUE(records.empty()) << s.at.count();
    } else {
      ASSERT_EQ(records.size(), 1u) << s.at.count();
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_EQ(records[0].target, "tandrel_shell::stall");
      EXPECT_EQ(records[0].message, s.logged);
    }
  }
}

}  // namespace
}  // namespace tandrel::shell
