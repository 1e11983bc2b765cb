#include "tandrel/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "platform/log/testing.h"
#include "velmora_test/dbus/bus.h"

namespace tandrel::tray {
namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using velmora_test::dbus::Bus;
using velmora_test::dbus::wait_until;

constexpr std::string_view kShow = "show";
constexpr std::string_view kLock = "lock";
constexpr std::string_view kQuit = "quit";

std::vector<std::uint8_t> red(std::uint32_t size) {
  std::vector<std::uint8_t> out(std::size_t{size} * size * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = 200;
    out[i + 3] = i == 0 ? 0 : 255;  // the first pixel transparent
  }
  return out;
}
std::vector<std::uint8_t> wrong_size(std::uint32_t) { return std::vector<std::uint8_t>(10); }

TrayConfig velmora_menu(IconRenderer render = red) {
  return TrayConfig{"Velmora",
                    {Item{"Show or hide Velmora", kShow, true, true}, Item{"Lock Velmora", kLock, false, true},
                     Separator{}, Item{"Quit", kQuit, true, true}},
                    "velmora",
                    {render, nullptr, 0}};
}

// A stand-in for the panel's StatusNotifierWatcher: it takes registrations and remembers them.
struct Watcher {
  explicit Watcher(const Bus& bus) {
    auto p = velmora_test::servers::ChildProcess::start(
        {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3", "-m", "dbusmock",
         "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
        (bus.dir() / "watcher.log").string());
    if (!p) return;
    process.emplace(std::move(*p));
    ready = wait_until([&] { return bus.has_owner("org.kde.StatusNotifierWatcher"); }) &&
            bus.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock.AddMethod",
                     {"", "RegisterStatusNotifierItem", "s", "", ""})
                .ok();
  }
  std::optional<velmora_test::servers::ChildProcess> process;
  bool ready = false;
};

struct TrayFixture : ::testing::Test {
  Bus bus;
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
  velmora_test::dbus::CommandResult item(const Tray& tray, const std::string& method,
                                         const std::vector<std::string>& args = {}) const {
    return bus.call(tray.service_name(), "/StatusNotifierItem", method, args);
  }
  velmora_test::dbus::CommandResult menu(const Tray& tray, const std::string& method,
                                         const std::vector<std::string>& args = {}) const {
    return bus.call(tray.service_name(), "/MenuBar", method, args);
  }
  std::string layout(const Tray& tray) const {
    return menu(tray, "com.canonical.dbusmenu.GetLayout", {"0", "int32 -1", "@as []"}).output;
  }
};

TEST_F(TrayFixture, RegistersAndReportsClicksAndChoices) {
  ASSERT_TRUE(bus.ready());
  Watcher watcher(bus);
  ASSERT_TRUE(watcher.ready);
  std::atomic<int> wakes{0};
  auto tray = Tray::start(velmora_menu(), [&] { ++wakes; });
  ASSERT_TRUE(tray.has_value());
  const std::string calls =
      bus.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock.GetCalls").output;
  EXPECT_NE(calls.find("'RegisterStatusNotifierItem', [<'" + tray->service_name() + "'>]"), std::string::npos) << calls;

  // A left click on the icon is Activate.
  ASSERT_TRUE(item(*tray, "org.kde.StatusNotifierItem.Activate", {"0", "0"}).ok());
  EXPECT_EQ(tray->poll_events(), std::vector<TrayEvent>{Clicked{}});
  EXPECT_TRUE(tray->poll_events().empty());
  EXPECT_EQ(wakes.load(), 1);

  // The hidden entry is not in the menu; shown, it takes its configured place.
  std::string l = layout(*tray);
  EXPECT_NE(l.find("'Show or hide Velmora'"), std::string::npos) << l;
  EXPECT_EQ(l.find("'Lock Velmora'"), std::string::npos) << l;
  tray->send(SetEntryText{"lock", "Lock it"});
  tray->send(SetEntryEnabled{"nothing", false});
  tray->send(SetEntryVisible{"lock", true});
  ASSERT_TRUE(wait_until([&] { return layout(*tray).find("'Lock it'") != std::string::npos; }));
  l = layout(*tray);
  EXPECT_LT(l.find("'Show or hide Velmora'"), l.find("'Lock it'"));
  EXPECT_LT(l.find("'Lock it'"), l.find("'separator'"));
  EXPECT_LT(l.find("'separator'"), l.find("'Quit'"));

  // Choosing Quit hands back the configured id itself.
  ASSERT_TRUE(menu(*tray, "com.canonical.dbusmenu.Event", {"4", "clicked", "<0>", "0"}).ok());
  ASSERT_TRUE(menu(*tray, "com.canonical.dbusmenu.Event", {"4", "hovered", "<0>", "0"}).ok());
  ASSERT_TRUE(menu(*tray, "com.canonical.dbusmenu.Event", {"99", "clicked", "<0>", "0"}).ok());
  const auto events = tray->poll_events();
  ASSERT_EQ(events, std::vector<TrayEvent>{Menu{kQuit}});
  EXPECT_EQ(std::get<Menu>(events[0]).id.data(), kQuit.data());

  // The tooltip and a white icon.
  tray->send(SetTooltip{"3 unread"});
  ASSERT_TRUE(wait_until([&] {
    return item(*tray, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "ToolTip"})
               .output.find("'3 unread'") != std::string::npos;
  }));
  tray->send(SetIcon{{red, nullptr, 1}});
  ASSERT_TRUE(wait_until([&] {
    const auto pixmap =
        item(*tray, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "IconPixmap"}).output;
    // ARGB: the transparent first pixel keeps alpha 0, the next is opaque white.
    return pixmap.find("[byte 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff") != std::string::npos;
  }));

  // Dropping the handle takes the item off the bus.
  const std::string service = tray->service_name();
  tray.reset();
  EXPECT_TRUE(wait_until([&] { return !bus.has_owner(service); }));
}

TEST_F(TrayFixture, NoTrayWithoutAWatcherOrWithABadIcon) {
  ASSERT_TRUE(bus.ready());
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Info);
  EXPECT_FALSE(Tray::start(velmora_menu(), nullptr).has_value());
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_tray");
  EXPECT_TRUE(records[0].message.starts_with("no system tray available: no StatusNotifierWatcher: "))
      << records[0].message;
  Watcher watcher(bus);
  ASSERT_TRUE(watcher.ready);
  EXPECT_FALSE(Tray::start(velmora_menu(wrong_size), nullptr).has_value());
  records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "no system tray available: the icon is 10 bytes, not a 32x32 RGBA image");
}

TEST(TrayIconTest, Tints) {
  const auto white = icon_bytes({red, nullptr, 1}, 2);
  EXPECT_EQ(white,
            (std::vector<std::uint8_t>{255, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
  const auto black = icon_bytes({red, nullptr, 7}, 1);
  EXPECT_EQ(black, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Colour never asks the silhouette.
  EXPECT_EQ(icon_bytes({red, wrong_size, 0}, 1), red(1));
  EXPECT_EQ(icon_bytes({red, wrong_size, 1}, 1).size(), 10u);
}

}  // namespace
}  // namespace tandrel::tray
