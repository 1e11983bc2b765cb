// The notification service against real servers on a private session bus: python3-dbusmock's notification
// daemon (whose calls the test reads back and whose signals it emits), and dunst on a private X display.
#include "tandrel/notifications/notifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/gui/testing/xvfb.h"
#include "platform/log/testing.h"
#include "velmora_test/dbus/bus.h"

namespace tandrel::notifications {
namespace {

using velmora_test::dbus::Bus;
using velmora_test::dbus::Mock;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Collects a notification's events, from the notification thread.
class Recorder {
 public:
  EventCallback callback() {
    return [this](const NotificationEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `n` events came; gives them.
  std::vector<NotificationEvent> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<NotificationEvent> now() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotificationEvent> events_;
};

NotifierConfig config() { return NotifierConfig{"velmora", "Velmora", std::nullopt, nullptr, {}, {}}; }

Notification message(std::string body = "hello") {
  Notification n;
  n.title = "Ada";
  n.body = std::move(body);
  return n;
}

struct MockServer {
  explicit MockServer(const std::string& caps = "body body-markup actions")
      : mock(bus, "notification_daemon", kName, false, "{\"capabilities\": \"" + caps + "\"}") {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  [[nodiscard]] bool ready() const { return bus.ready() && mock.ready(); }
  bool emit_action(std::uint32_t id, const std::string& key) const {
    return mock.emit(kPath, kName, "ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'" + key + "'>]");
  }
  bool emit_closed(std::uint32_t id, std::uint32_t reason) const {
    return mock.emit(kPath, kName, "NotificationClosed", "uu",
                     "[<uint32 " + std::to_string(id) + ">, <uint32 " + std::to_string(reason) + ">]");
  }
  [[nodiscard]] std::string calls() const { return mock.calls(kPath); }
  Bus bus;
  Mock mock;
};

const NotificationEvent kShown = Shown{};

TEST(NotifierTest, ShowsEscapedBodyAndReportsAnAction) {
  MockServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  EXPECT_EQ(notifier->permission().get(), NotificationPermission::Granted);
  Recorder rec;
  Notification n = message("<b>Bob</b> & co");
  n.actions = {{"reply", "Reply"}};
  n.image = "/tmp/a b.png";
  n.audio = AudioSilent{};
  auto handle = notifier->show(n, rec.callback());
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ(rec.wait_for(1), std::vector<NotificationEvent>{kShown});
  const std::string calls = server.calls();
  EXPECT_NE(calls.find("'&lt;b&gt;Bob&lt;/b&gt; &amp; co'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("['reply', 'Reply', 'default', '']"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'desktop-entry': <'velmora'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'image-path': <'file:///tmp/a%20b.png'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'suppress-sound': <true>"), std::string::npos) << calls;
  ASSERT_TRUE(server.emit_action(1, "reply"));
  EXPECT_EQ(rec.wait_for(2), (std::vector<NotificationEvent>{kShown, ActionInvoked{"reply"}}));
}

TEST(NotifierTest, PlainBodyForAServerWithoutMarkupAndNoButtonsWithoutActions) {
  MockServer server("body");
  ASSERT_TRUE(server.ready());
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  Recorder rec;
  Notification n = message("a < b & c");
  n.actions = {{"reply", "Reply"}};
  auto handle = notifier->show(n, rec.callback());
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ(rec.wait_for(1), std::vector<NotificationEvent>{kShown});
  const std::string calls = server.calls();
  EXPECT_NE(calls.find("<'a < b & c'>, <@as []>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'sound-name': <'message-new-instant'>"), std::string::npos) << calls;
}

TEST(NotifierTest, TheSameIdReplacesTheEarlierNotification) {
  MockServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  Recorder first, second;
  Notification n = message("one");
  n.id = "chat-1";
  auto h1 = notifier->show(n, first.callback());
  ASSERT_EQ(first.wait_for(1), std::vector<NotificationEvent>{kShown});
  n.body = "two";
  auto h2 = notifier->show(n, second.callback());
  ASSERT_EQ(second.wait_for(1), std::vector<NotificationEvent>{kShown});
  // The second went to the server in place of the first (replaces id 1, so the server kept id 1).
  const std::string calls = server.calls();
  EXPECT_NE(calls.find("<'Velmora'>, <uint32 1>, <''>, <'Ada'>, <'two'>"), std::string::npos) << calls;
  ASSERT_TRUE(server.emit_action(1, "default"));
  EXPECT_EQ(second.wait_for(2), (std::vector<NotificationEvent>{kShown, Activated{}}));
  EXPECT_EQ(first.now(), std::vector<NotificationEvent>{kShown});
}

TEST(NotifierTest, WithdrawDismissAndRelease) {
  MockServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  Recorder a, b, c;
  auto ha = notifier->show(message("a"), a.callback());
  ASSERT_EQ(a.wait_for(1), std::vector<NotificationEvent>{kShown});
  ha->withdraw();
  EXPECT_EQ(a.wait_for(2), (std::vector<NotificationEvent>{kShown, Withdrawn{}}));
  EXPECT_NE(server.calls().find("'CloseNotification', [<1>]"), std::string::npos) << server.calls();

  auto hb = notifier->show(message("b"), b.callback());
  ASSERT_EQ(b.wait_for(1), std::vector<NotificationEvent>{kShown});
  ASSERT_TRUE(server.emit_closed(2, 1));  // the popup timed out: nothing
  ASSERT_TRUE(server.emit_closed(2, 2));  // the user closed it
  EXPECT_EQ(b.wait_for(2), (std::vector<NotificationEvent>{kShown, Dismissed{}}));

  {
    auto hc = notifier->show(message("c"), c.callback());
    ASSERT_TRUE(hc.has_value());
  }  // let go at once: still shown, then silent
  ASSERT_EQ(c.wait_for(1), std::vector<NotificationEvent>{kShown});
  ASSERT_TRUE(server.emit_action(3, "default"));
  // A later notification's events arrive after anything c could still have had.
  Recorder d;
  auto hd = notifier->show(message("d"), d.callback());
  ASSERT_EQ(d.wait_for(1), std::vector<NotificationEvent>{kShown});
  ASSERT_TRUE(server.emit_action(4, "default"));
  ASSERT_EQ(d.wait_for(2).size(), 2u);
  EXPECT_EQ(c.now(), std::vector<NotificationEvent>{kShown});
}

TEST(NotifierTest, SixtyFourInFlightAndTheLimitFreesWhenOneEnds) {
  MockServer server;
  ASSERT_TRUE(server.ready());
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<NotificationHandle> handles;
  for (int i = 0; i < 64; ++i) {
    recorders.push_back(std::make_unique<Recorder>());
    auto h = notifier->show(message(std::to_string(i)), recorders.back()->callback());
    ASSERT_TRUE(h.has_value()) << i;
    handles.push_back(std::move(*h));
  }
  Recorder extra;
  auto full = notifier->show(message("65"), extra.callback());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), NotificationError::WorkerFull);
  EXPECT_EQ(notifier->permission().get(), std::unexpected(NotificationError::WorkerFull));
  for (auto& r : recorders) ASSERT_EQ(r->wait_for(1).size(), 1u);
  ASSERT_TRUE(server.emit_action(7, "default"));
  ASSERT_EQ(recorders[6]->wait_for(2).size(), 2u);
  // The permit comes back once the task has ended, right after its callback.
  std::optional<NotificationHandle> again;
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] {
    auto h = notifier->show(message("again"), extra.callback());
    if (h) again.emplace(std::move(*h));
    return again.has_value();
  }));
  EXPECT_EQ(extra.wait_for(1), std::vector<NotificationEvent>{kShown});
}

TEST(NotifierTest, BadInputAndAMissingServer) {
  auto cfg = config();
  cfg.app_id = "..";
  EXPECT_EQ(start(cfg).error(), NotificationError::InvalidConfiguration);
  cfg.app_id = std::string(129, 'a');
  EXPECT_EQ(start(cfg).error(), NotificationError::InvalidConfiguration);
  cfg.app_id = std::string(128, 'a');
  cfg.logo_png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(start(cfg).error(), NotificationError::InvalidConfiguration);

  Bus bus;  // a bus with no notification server on it
  ASSERT_TRUE(bus.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  Recorder rec;
  EXPECT_EQ(notifier->show(message(""), rec.callback()).has_value(), true);
  Notification bad = message();
  bad.title.clear();
  EXPECT_EQ(notifier->show(bad, rec.callback()).error(), NotificationError::InvalidConfiguration);
  EXPECT_EQ(notifier->permission().get(), std::unexpected(NotificationError::Unavailable));
  EXPECT_EQ(rec.wait_for(1), std::vector<NotificationEvent>{Failed{NotificationError::Unavailable}});

  // No session bus at all: the service says so once and keeps answering.
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto lonely = start(config());
  ASSERT_TRUE(lonely.has_value());
  EXPECT_EQ(lonely->permission().get(), std::unexpected(NotificationError::Unavailable));
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_notifications::worker");
  EXPECT_TRUE(records[0].message.starts_with("no session bus for notifications: ")) << records[0].message;
}

TEST(NotifierTest, ALiveNotificationOutlivesTheNotifier) {
  MockServer server;
  ASSERT_TRUE(server.ready());
  Recorder rec;
  std::optional<NotificationHandle> handle;
  {
    auto notifier = start(config());
    ASSERT_TRUE(notifier.has_value());
    auto h = notifier->show(message(), rec.callback());
    ASSERT_TRUE(h.has_value());
    handle.emplace(std::move(*h));
    ASSERT_EQ(rec.wait_for(1), std::vector<NotificationEvent>{kShown});
  }
  ASSERT_TRUE(server.emit_action(1, "default"));
  EXPECT_EQ(rec.wait_for(2), (std::vector<NotificationEvent>{kShown, Activated{}}));
}

// dunst, a real server, on a private display: it shows the notification, and closing it there is a dismissal.
TEST(NotifierTest, DunstShowsAndDismisses) {
  auto xvfb = platform::gui::testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  Bus bus;
  ASSERT_TRUE(bus.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string env_bus = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  const std::string env_display = "DISPLAY=" + (*xvfb)->display();
  auto dunst =
      velmora_test::servers::ChildProcess::start({"/usr/bin/env", env_bus, env_display, "HOME=" + bus.dir().string(),
                                                  "XDG_CONFIG_HOME=" + bus.dir().string(), "/usr/bin/dunst"},
                                                 (bus.dir() / "dunst.log").string());
  ASSERT_TRUE(dunst.has_value());
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return bus.has_owner(kName); }));
  auto notifier = start(config());
  ASSERT_TRUE(notifier.has_value());
  Recorder rec;
  auto h = notifier->show(message("<i>Bob</i> & co"), rec.callback());
  ASSERT_EQ(rec.wait_for(1), std::vector<NotificationEvent>{kShown});
  const auto dunstctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/dunstctl");
    return velmora_test::dbus::run(args, {env_bus, env_display});
  };
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return dunstctl({"count", "displayed"}).output == "1\n"; }));
  ASSERT_TRUE(dunstctl({"close"}).ok());
  EXPECT_EQ(rec.wait_for(2), (std::vector<NotificationEvent>{kShown, Dismissed{}}));
}

}  // namespace
}  // namespace tandrel::notifications
