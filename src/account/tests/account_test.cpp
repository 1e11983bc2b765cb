#include "velmora/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tandrel/file/writer.h"

namespace velmora::account {
namespace {
namespace fs = std::filesystem;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-account-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folders_ = {root_ / "config", root_ / "state", root_ / "cache", root_ / "run"};
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  paths::DataFolders folders_;
};

TEST_F(AccountTest, TheFirstAccountTakesOverTheApplicationWidePreferences) {
  settings::Settings app;
  app.send_typing = false;
  app.last_chat = "123@s.whatsapp.net";
  auto a = Account::open(folders_, "1", app);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_FALSE(a->settings.send_typing);
  EXPECT_EQ(a->open_chat, "123@s.whatsapp.net");
  const fs::path file = folders_.state / "accounts/1/settings.json";
  EXPECT_EQ(settings::AccountSettings::read(file), a->settings);
  struct stat st {};
  ASSERT_EQ(::stat((folders_.state / "accounts/1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(folders_.cache / "accounts/1"));

  // A later account starts from the defaults and writes nothing yet.
  auto b = Account::open(folders_, "2", app);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->settings.send_typing);
  EXPECT_FALSE(fs::exists(folders_.state / "accounts/2/settings.json"));
  EXPECT_FALSE(Account::open(folders_, "02", app).has_value());
}

TEST_F(AccountTest, TheWallpaperFallsBackToTheAccountsOwnPicture) {
  fs::create_directories(folders_.state / "accounts/3");
  std::ofstream(folders_.state / "accounts/3/settings.json")
      << R"({"wallpaper_image":"/gone.png","list_filter":"unread","call_filter":"missed"})";
  std::ofstream(folders_.state / "accounts/3/wallpaper.webp") << "x";
  std::ofstream(folders_.state / "accounts/3/wallpaper.gif") << "x";
  auto a = Account::open(folders_, "3", {});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->settings.wallpaper_image, folders_.state / "accounts/3/wallpaper.webp");
  EXPECT_EQ(a->chat_filter, settings::ChatFilter::Kind::Unread);
  EXPECT_TRUE(a->missed_calls_only);
}

TEST_F(AccountTest, DisplayNamesAndSaving) {
  auto a = Account::make("4", paths::account_dir(folders_, "4").value(), {});
  EXPECT_EQ(account_display_name(a), "Account 4");
  a.own_phone_address = "491512345678@s.whatsapp.net";
  EXPECT_EQ(account_display_name(a), "+491512345678");
  a.own_push_name = "  ";
  EXPECT_EQ(account_display_name(a), "+491512345678");
  a.own_push_name = " Ann ";
  EXPECT_EQ(account_display_name(a), "Ann");
  auto label = Account::make("5", paths::account_dir(folders_, "5").value(), {});
  label.settings.list_filter = "label:7";
  EXPECT_EQ(Account::make("5", label.folders, label.settings).chat_filter, settings::ChatFilter::Kind::All);

  auto writer = tandrel::file::Writer::start();
  a.settings.send_typing = false;
  a.settings_changed = true;
  save_account_settings(a, writer);
  EXPECT_FALSE(a.settings_changed);
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  EXPECT_FALSE(settings::AccountSettings::read(a.folders.state / "settings.json").send_typing);
}

}  // namespace
}  // namespace velmora::account
