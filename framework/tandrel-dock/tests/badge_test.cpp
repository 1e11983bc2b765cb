#include "tandrel/dock/badge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/log/testing.h"
#include "velmora_test/dbus/bus.h"

namespace tandrel::dock {
namespace {

using namespace std::chrono_literals;
using velmora_test::dbus::Bus;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TaskbarBadgeTest, SendsTheCountOnceAndAgainWhenTheListenerAppears) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const auto log = bus.dir() / "monitor.log";
  auto monitor = velmora_test::servers::ChildProcess::start(
      {"/usr/bin/dbus-monitor", "--address", bus.address(), "interface='com.canonical.Unity.LauncherEntry'"},
      log.string());
  ASSERT_TRUE(monitor.has_value());
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return read(log).find("NameAcquired") != std::string::npos; }));
  TaskbarBadge badge("velmora");
  EXPECT_FALSE(badge.update(5, false).has_value());
  EXPECT_FALSE(badge.update(5, false).has_value());
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return count_of(read(log), "member=Update") == 1; }));
  EXPECT_NE(read(log).find("string \"application://velmora.desktop\""), std::string::npos) << read(log);
  EXPECT_NE(read(log).find("int64 5"), std::string::npos) << read(log);
  // The desktop's listener comes up: the unchanged badge is sent again on a later frame.
  auto dock = velmora_test::servers::ChildProcess::start({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                          "/usr/bin/python3", "-m", "dbusmock", "com.canonical.Unity",
                                                          "/com/canonical/Unity", "com.canonical.Unity"});
  ASSERT_TRUE(dock.has_value());
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] {
    (void)badge.update(5, false);
    return count_of(read(log), "member=Update") == 2;
  }));
  // Zero hides the count; urgency goes along.
  (void)badge.update(0, true);
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return count_of(read(log), "member=Update") == 3; }));
  const std::string text = read(log);
  EXPECT_NE(text.find("int64 0"), std::string::npos);
  EXPECT_NE(text.rfind("boolean true"), std::string::npos);
}

TEST(TaskbarBadgeTest, RetriesWithGrowingPausesThenGivesUpOnce) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  TaskbarBadge badge("velmora");
  const auto t0 = TaskbarBadge::Clock::now();
  EXPECT_EQ(badge.set(3, false, t0), t0 + 500ms);
  EXPECT_EQ(badge.set(3, false, t0 + 499ms), std::nullopt);  // inside the pause: nothing tried
  EXPECT_EQ(badge.set(3, false, t0 + 500ms), t0 + 1500ms);
  EXPECT_EQ(badge.set(3, false, t0 + 1500ms), t0 + 3500ms);
  EXPECT_EQ(badge.set(3, false, t0 + 3500ms), t0 + 7500ms);
  EXPECT_TRUE(logger.take().empty());
  EXPECT_EQ(badge.set(3, false, t0 + 7500ms), std::nullopt);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_dock::unity");
  EXPECT_TRUE(records[0].message.starts_with("could not update the launcher badge: ")) << records[0].message;
  EXPECT_EQ(badge.set(3, false, t0 + 60s), std::nullopt);
  EXPECT_TRUE(logger.take().empty());
  // Another count tries at once.
  EXPECT_EQ(badge.set(4, false, t0 + 60s), t0 + 60s + 500ms);
}

}  // namespace
}  // namespace tandrel::dock
