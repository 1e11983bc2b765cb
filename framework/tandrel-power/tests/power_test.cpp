#include "tandrel/power/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/gui/testing/xvfb.h"
#include "platform/log/testing.h"
#include "velmora_test/dbus/bus.h"

namespace tandrel::power {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using velmora_test::dbus::Bus;
using velmora_test::dbus::Mock;
using velmora_test::dbus::wait_until;

TEST(PowerStateTest, UpdateRuleLogsAndWakesOnlyOnChange) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Info);
  std::atomic<int> wakes{0};
  PowerState state(Conditions{}, [&] { ++wakes; });
  state.update([](Conditions& c) { c.on_battery = true; });
  state.update([](Conditions& c) { c.on_battery = true; });
  EXPECT_EQ(wakes.load(), 1);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_power");
  EXPECT_EQ(records[0].message,
            "power and session: Conditions { saver: false, on_battery: true, display_off: false, locked: false, "
            "online: true, metered: false }");
  state.deliver(Resumed{});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(logger.take().at(0).message, "power and session: Resumed");
  EXPECT_EQ(state.take_events().size(), 1u);
  EXPECT_TRUE(state.take_events().empty());
}

TEST(PowerStateTest, AcksAndTheirLimit) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Info);
  PowerState state(Conditions{}, nullptr);
  Ack answered;
  answered.answer();
  answered.answer();  // twice is harmless
  state.deliver_and_wait(Suspending{answered}, answered, 1500ms);
  Ack never;
  state.deliver_and_wait(EndingSession{never}, never, 10ms);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "power and session: Suspending(Ack)");
  EXPECT_EQ(records[1].message, "power and session: EndingSession(Ack)");
  EXPECT_EQ(records[2].level, Level::Warn);
  EXPECT_EQ(records[2].message, "power and session: the app did not answer within 0.01s");
  EXPECT_EQ(debug_form(PowerEvent{Resumed{}}), "Resumed");
  const Power inert = Power::inert(Conditions{true, false, false, false, true, false});
  EXPECT_TRUE(inert.conditions().saver);
}

struct SystemServices {
  Bus bus{Bus::Kind::System};
  Mock logind{bus, "logind", "org.freedesktop.login1", true};
  Mock upower{bus, "upower", "org.freedesktop.UPower", true};
  Mock profiles{bus, "power_profiles_daemon", "net.hadess.PowerProfiles", true};
  Mock network{bus, "networkmanager", "org.freedesktop.NetworkManager", true};
  SystemServices() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("XDG_SESSION_ID", "c1", 1);
  }
  [[nodiscard]] bool ready() const {
    return bus.ready() && logind.ready() && upower.ready() && profiles.ready() && network.ready();
  }
  bool update(const std::string& name, const std::string& path, const std::string& interface,
              const std::string& props) const {
    return bus.call(name, path, "org.freedesktop.DBus.Mock.UpdateProperties", {interface, props}).ok();
  }
  bool sleep_signal(bool starting) const {
    return logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       starting ? "[<true>]" : "[<false>]");
  }
  [[nodiscard]] std::string inhibitors() const {
    return bus
        .call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors")
        .output;
  }
};

TEST(PowerMonitorTest, FollowsTheSystemServices) {
  SystemServices s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.bus
                  .call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                        {"c1", "seat0", "1000", "ada", "true"})
                  .ok());
  // The template's manager has no Metered property; NetworkManager's own has.
  ASSERT_TRUE(s.bus
                  .call("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                        "org.freedesktop.DBus.Mock.AddProperty",
                        {"org.freedesktop.NetworkManager", "Metered", "<uint32 4>"})
                  .ok());
  std::atomic<int> wakes{0};
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Warn);
  Power power = Power::start([&] { ++wakes; });
  EXPECT_EQ(power.conditions(), Conditions{});
  for (const auto& r : logger.take()) ADD_FAILURE() << r.message;
  EXPECT_NE(s.inhibitors().find("'sleep'"), std::string::npos) << s.inhibitors();

  ASSERT_TRUE(
      s.update("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower", "{'OnBattery': <true>}"));
  ASSERT_TRUE(wait_until([&] { return power.conditions().on_battery; }));
  ASSERT_TRUE(s.update("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                       "{'ActiveProfile': <'power-saver'>}"));
  ASSERT_TRUE(wait_until([&] { return power.conditions().saver; }));
  ASSERT_TRUE(s.update("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                       "org.freedesktop.NetworkManager", "{'Connectivity': <uint32 3>, 'Metered': <uint32 3>}"));
  ASSERT_TRUE(wait_until([&] { return !power.conditions().online && power.conditions().metered; }));
  ASSERT_TRUE(s.update("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                       "org.freedesktop.NetworkManager", "{'Connectivity': <uint32 2>, 'Metered': <uint32 2>}"));
  ASSERT_TRUE(wait_until([&] { return power.conditions().online && !power.conditions().metered; }));

  // Locked, then switched away from (inactive), then unlocked: still locked until it is active again.
  const std::string session = "/org/freedesktop/login1/session/c1";
  ASSERT_TRUE(s.bus.call("org.freedesktop.login1", session, "org.freedesktop.login1.Session.Lock").ok());
  ASSERT_TRUE(wait_until([&] { return power.conditions().locked; }));
  ASSERT_TRUE(s.update("org.freedesktop.login1", session, "org.freedesktop.login1.Session", "{'Active': <false>}"));
  ASSERT_TRUE(s.bus.call("org.freedesktop.login1", session, "org.freedesktop.login1.Session.Unlock").ok());
  ASSERT_TRUE(s.update("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                       "{'ActiveProfile': <'balanced'>}"));
  ASSERT_TRUE(wait_until([&] { return !power.conditions().saver; }));  // everything before it was seen
  EXPECT_TRUE(power.conditions().locked);
  ASSERT_TRUE(s.update("org.freedesktop.login1", session, "org.freedesktop.login1.Session", "{'Active': <true>}"));
  ASSERT_TRUE(wait_until([&] { return !power.conditions().locked; }));
  EXPECT_GE(wakes.load(), 8);

  // Sleep: the event comes, the delay holds until the answer, then the inhibitor is let go.
  ASSERT_TRUE(s.sleep_signal(true));
  std::vector<PowerEvent> events;
  ASSERT_TRUE(wait_until([&] {
    auto more = power.take_events();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  }));
  ASSERT_TRUE(std::holds_alternative<Suspending>(events[0]));
  std::get<Suspending>(events[0]).ack.answer();
  ASSERT_TRUE(wait_until([&] { return s.inhibitors().find("'sleep'") == std::string::npos; })) << s.inhibitors();
  ASSERT_TRUE(s.sleep_signal(false));
  events.clear();
  ASSERT_TRUE(wait_until([&] {
    auto more = power.take_events();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  }));
  EXPECT_TRUE(std::holds_alternative<Resumed>(events[0]));
  ASSERT_TRUE(wait_until([&] { return s.inhibitors().find("'sleep'") != std::string::npos; }));
}

TEST(PowerMonitorTest, AnUnansweredSuspendGoesOnAfterItsLimit) {
  SystemServices s;
  ASSERT_TRUE(s.ready());
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Warn);
  Power power = Power::start(nullptr);
  ASSERT_TRUE(s.sleep_signal(true));
  // The inhibitor goes once the limit has passed, although nobody answered.
  ASSERT_TRUE(wait_until([&] { return s.inhibitors().find("'sleep'") == std::string::npos; }));
  bool warned = false;
  for (const auto& r : logger.take()) {
    if (r.message == "power and session: the app did not answer within 1.5s") warned = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(power.take_events().size(), 1u);
}

TEST(PowerMonitorTest, WithoutASystemBusEachSourceSaysSoAndTheDefaultsStay) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Warn);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
  Power power = Power::start(nullptr);
  EXPECT_EQ(power.conditions(), Conditions{});
  std::vector<std::string> messages;
  for (const auto& r : logger.take()) messages.push_back(r.message);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].starts_with("sleep and wake are not followed ("));
  EXPECT_TRUE(messages[1].starts_with("the session lock is not followed: "));
  EXPECT_TRUE(messages[2].starts_with("the network is not followed ("));
}

TEST(PowerMonitorTest, TheDisplayIsFollowedOnlyWhereDpmsIs) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Debug);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
  const auto not_followed = [&logger] {
    std::vector<std::string> lines;
    for (const auto& r : logger.take()) {
      if (r.message.starts_with("the display state is not followed")) lines.push_back(r.message);
    }
    return lines;
  };
  ::unsetenv("DISPLAY");
  { Power power = Power::start(nullptr); }
  EXPECT_EQ(not_followed(), std::vector<std::string>{"the display state is not followed (no X display)"});
  // Xvfb has no DPMS extension.
  auto xvfb = platform::gui::testing::XvfbServer::start(320, 240);
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  {
    Power power = Power::start(nullptr);
    EXPECT_FALSE(power.conditions().display_off);
  }
  EXPECT_EQ(not_followed(),
            std::vector<std::string>{"the display state is not followed (no DPMS on " + (*xvfb)->display() + ")"});
}

}  // namespace
}  // namespace tandrel::power
