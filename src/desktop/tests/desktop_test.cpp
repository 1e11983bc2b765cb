#include "velmora/desktop/desktop.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(Desktop, NotificationAndBadgeTexts) {
  EXPECT_EQ(hidden_notification_text(), (NotificationText{"Velmora", "New message"}));
  EXPECT_EQ(message_notification_text("Team", "Ann", true, "hi", "Work"),
            (NotificationText{"Team \u00b7 Work", "Ann: hi"}));
  EXPECT_EQ(message_notification_text("Ann", "Ann", false, "hi", std::nullopt), (NotificationText{"Ann", "hi"}));
  EXPECT_EQ(unread_badge_text(1), "1 unread message");
  EXPECT_EQ(unread_badge_text(0), "0 unread messages");
  EXPECT_EQ(unread_badge_text(1000), "1000 unread messages");
}

TEST(Desktop, OpeningFallsBackToTheFolder) {
  std::vector<std::filesystem::path> tried;
  auto folder_only = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    tried.push_back(p);
    if (p == "/d/f.bin") return std::unexpected("no application for this type");
    return {};
  };
  EXPECT_TRUE(open("/d/f.bin", folder_only));
  EXPECT_EQ(tried, (std::vector<std::filesystem::path>{"/d/f.bin", "/d"}));
  auto none = [](const std::filesystem::path&) -> std::expected<void, std::string> {
    return std::unexpected("no launcher");
  };
  EXPECT_EQ(open("/d/f.bin", none).error(), "Could not open /d/f.bin: no launcher. Open it from its folder instead.");
  std::vector<std::filesystem::path> single;
  auto record = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    single.push_back(p);
    return std::unexpected("x");
  };
  EXPECT_FALSE(open("f.bin", record));
  EXPECT_EQ(single.size(), 1u);
}

TEST(Desktop, TheLauncherIsAProgramNotAShell) {
  // With no xdg-open on the PATH the launcher reports it; a path full of shell syntax is never run.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto r = xdg_open_launcher()("/tmp/$(touch /tmp/velmora-opener-injected); x");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmora-opener-injected"));
}

}  // namespace
}  // namespace velmora::desktop
