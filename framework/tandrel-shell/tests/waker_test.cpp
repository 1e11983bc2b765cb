#include "tandrel/shell/waker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tandrel/shell/font_settings.h"

namespace tandrel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::chrono::nanoseconds> g_slices;
WakeSignal* g_wake_after_two = nullptr;

void recording_pump(std::chrono::nanoseconds d) {
  g_slices.push_back(d);
  if (g_wake_after_two != nullptr && g_slices.size() == 2) g_wake_after_two->signal();
}

TEST(Sleep, AWakeFromAnotherThreadEndsALongWaitAtOnce) {
  Waker waker;
  const auto start = Clock::now();
  std::thread other([waker] {
    std::this_thread::sleep_for(50ms);
    waker.wake();
  });
  sleep_pumping_messages(std::nullopt, waker.signal(), 10s);
  other.join();
  EXPECT_LT(Clock::now() - start, 5s);
  // The wake was consumed: the next wait takes its full time.
  const auto again = Clock::now();
  sleep_pumping_messages(std::nullopt, waker.signal(), 60ms);
  EXPECT_GE(Clock::now() - again, 60ms);
}

TEST(Sleep, TwoWakesEndOneWait) {
  Waker waker;
  waker.wake();
  waker.wake();
  const auto start = Clock::now();
  sleep_pumping_messages(std::nullopt, waker.signal(), 10s);
  EXPECT_LT(Clock::now() - start, 5s);
  const auto again = Clock::now();
  sleep_pumping_messages(std::nullopt, waker.signal(), 40ms);
  EXPECT_GE(Clock::now() - again, 40ms);
}

TEST(Sleep, APumpIsCalledInSlicesOfAtMost150ms) {
  WakeSignal signal;
  g_slices.clear();
  g_wake_after_two = nullptr;
  // A short wait is one call, whatever the flag says, and leaves the flag alone.
  signal.signal();
  sleep_pumping_messages(&recording_pump, signal, 100ms);
  EXPECT_EQ(g_slices, (std::vector<std::chrono::nanoseconds>{100ms}));
  EXPECT_TRUE(signal.take());

  // The pump here does not sleep, so the loop only ends by the flag.
  g_slices.clear();
  g_wake_after_two = &signal;
  sleep_pumping_messages(&recording_pump, signal, 1s);
  g_wake_after_two = nullptr;
  ASSERT_EQ(g_slices.size(), 2u);
  EXPECT_EQ(g_slices[0], 150ms);
  EXPECT_LE(g_slices[1], 150ms);
}

TEST(Sleep, ARealPumpCoversTheWholeDuration) {
  WakeSignal signal;
  g_slices.clear();
  static auto sleeping_pump = +[](std::chrono::nanoseconds d) {
    g_slices.push_back(d);
    std::this_thread::sleep_for(d);
  };
  sleep_pumping_messages(sleeping_pump, signal, 400ms);
  ASSERT_GE(g_slices.size(), 3u);
  EXPECT_EQ(g_slices[0], 150ms);
  EXPECT_EQ(g_slices[1], 150ms);
  EXPECT_LT(g_slices.back(), 150ms);
}

TEST(Waker, WakesRepaintTheAttachedWindowOnly) {
  Waker waker;
  platform::gui::Context ctx;
  waker.set_context(ctx);
  waker.wake_after(2s);
  EXPECT_TRUE(ctx.has_requested_repaint());
  EXPECT_FALSE(waker.signal().take());  // a delayed repaint does not touch the flag
  waker.wake();
  EXPECT_TRUE(waker.signal().take());

  platform::gui::Context later;
  waker.clear_context();
  waker.set_context(later);
  waker.clear_context();
  waker.wake();
  EXPECT_FALSE(later.has_requested_repaint());
  EXPECT_TRUE(waker.signal().take());
}

TEST(FontSettings, DefaultsAndTheOverridesTheyFix) {
  EXPECT_EQ(current_font_settings(), FontSettings{});
  EXPECT_EQ(font_render_overrides({}), (FontRenderOverrides{std::pair{true, true}, true, true}));
  EXPECT_EQ(font_render_overrides({false, false, true, false}), (FontRenderOverrides{std::nullopt, false, false}));
  const auto watched = watch_font_settings();
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().message(), "font settings cannot be watched on this platform");
  EXPECT_EQ((FontSettingsWatchError{FontSettingsWatchError::Kind::Portal, "no bus"}).message(),
            "desktop portal unavailable: no bus");
}

}  // namespace
}  // namespace tandrel::shell
