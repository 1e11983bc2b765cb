#include "velmora/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "log_capture.h"

namespace velmora::settings {
namespace {
namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "settings.json";
    testing::LogCapture::get().take();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string file() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<fs::path> listing() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_, path_;
};

TEST_F(SettingsFileTest, NoFileGivesTheDefaultsAndTheFirstSaveWritesEveryKeySorted) {
  auto loaded = load(path_);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(fs::exists(path_));
  const std::string text = Settings{}.write_json().value();
  auto value = json::parse_strict(text).value();
  ASSERT_EQ(value.size(), 48u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(value["version"], 1);
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_NE(text.find("\n  \"app_lock_after\": \"fifteen_minutes\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"recent_emoji\": [],"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(SettingsFileTest, ValuesAndMigrationsFollowTheFile) {
  struct Case {
    std::string_view json;
    std::function<bool(const Settings&)> holds;
  };
  const Case cases[] = {
      {R"({"theme": "system", "messages_theme": true})", [](auto& s) { return s.theme == Appearance::Messages; }},
      {R"({"theme": "dark", "messages_theme": true})", [](auto& s) { return s.theme == Appearance::Dark; }},
      {R"({"wallpaper_color": "beige", "dark_wallpaper_color": "black"})",
       [](auto& s) {
         return s.wallpaper_color == ChatTheme{0} && s.dark_wallpaper_color == ChatTheme{0} && s.version == 1;
       }},
      {R"({"version": 1, "wallpaper_color": "beige", "dark_wallpaper_color": "black"})",
       [](auto& s) { return s.wallpaper_color == ChatTheme{1} && s.dark_wallpaper_color == ChatTheme{29}; }},
      {R"({"pause_media_while_recording": false})", [](auto& s) { return !s.pause_other_media; }},
      {R"({"pause_other_media": false, "pause_media_while_playing": true})",
       [](auto& s) { return s.pause_other_media; }},
      {R"({"pause_other_media": false})", [](auto& s) { return !s.pause_other_media; }},
      {R"({"auto_download_images": false})", [](auto& s) { return !s.auto_download; }},
      {R"({"window_x": null, "zoom": 2})", [](auto& s) { return !s.window_x && s.zoom == 2.0f; }},
      {R"({"unknown": {"deep": [1, 2]}, "giphy_key": "k"})", [](auto& s) { return s.giphy_key == "k"; }},
      {R"({"reaction_emoji": [["👍", 3]]})",
       [](auto& s) {
         return s.reaction_emoji == std::vector<std::pair<std::string, std::uint32_t>>{{"👍", 3}};
       }},
      {R"({"message_sound": "chime", "mention_sound": {"custom": "/a.ogg"}})",
       [](auto& s) {
         return s.message_sound.kind == NotificationSound::Kind::Receive &&
                s.mention_sound == NotificationSound{NotificationSound::Kind::Custom, "/a.ogg"};
       }},
      {R"({"custom_theme_cache": 5, "giphy_key": "still read"})",
       [](auto& s) { return !s.custom_theme_cache && s.giphy_key == "still read"; }},
      {R"([1, "light"])", [](auto& s) { return s.theme == Appearance::Light && s.zoom == 1.0f; }},
      {R"({"zoom": 1.1})", [](auto& s) { return s.zoom == 1.1f; }},
  };
  for (const auto& c : cases) {
    put(c.json);
    auto loaded = load(path_);
    EXPECT_FALSE(loaded.notice) << c.json;
    EXPECT_TRUE(c.holds(loaded.settings)) << c.json;
  }
}

TEST_F(SettingsFileTest, WritingThenReadingGivesTheSameRecord) {
  Settings s;
  s.theme = Appearance::Messages;
  s.interface_language = Language::ZhHans;
  s.custom_theme = "user:Mine";
  s.custom_theme_cache = CustomTheme{"Mine.json", {}};
  s.custom_theme_cache->palette.dark = true;
  s.zoom = 1.1f;
  s.wallpaper_image = "/home/u/w.png";
  s.recent_emoji = {"😀", "\"quoted\"\n"};
  s.reaction_emoji = {{"❤", 7}};
  s.message_sound = {NotificationSound::Kind::Custom, "/s.ogg"};
  s.app_lock_hash = "pbkdf2-sha256$600000$00$11";
  s.app_lock_after = AppLockDelay::OneHour;
  s.window_width = 800.5f;
  s.window_maximized = true;
  const std::string text = s.write_json().value();
  EXPECT_NE(text.find("\"zoom\": 1.100000023841858"), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"system\""), std::string::npos);
  EXPECT_NE(text.find("\"messages_theme\": true"), std::string::npos);
  auto back = read_settings(text).value();
  migrate(back);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.write_json().value(), text);
}

TEST_F(SettingsFileTest, TextsThatCannotBeStoredFailTheSave) {
  Settings s;
  s.download_folder = fs::path("/tmp/\xff");
  EXPECT_EQ(s.write_json().error(), json::WriteErrc::PathNotUtf8);
  EXPECT_EQ(std::string(json::message(json::WriteErrc::PathNotUtf8)), "path contains invalid UTF-8 characters");
  s.download_folder.reset();
  s.last_chat = "\xc3";
  EXPECT_EQ(s.write_json().error(), json::WriteErrc::TextNotUtf8);
  EXPECT_FALSE(save_now(s, path_));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideWithItsLocks) {
  struct Case {
    std::string_view json;
    bool locks_uncertain;
  };
  const Case cases[] = {
      {"", false},
      {R"("just a string")", false},
      {R"({"zoom": 1} trailing)", false},
      {R"({"proxy": null, "app_lock_hash": "H", "app_lock_after": "one_hour", "chat_lock_code_hash": "C"})", false},
      {R"({"zoom": null, "app_lock_hash": "H", "app_lock_after": "one_hour", "chat_lock_code_hash": "C"})", false},
      {R"({"auto_download": false, "auto_download_images": true, "app_lock_hash": "H", "app_lock_after": "one_hour",
           "chat_lock_code_hash": "C"})",
       false},
      {R"({"app_lock_hash": "H", "app_lock_hash": "H", "app_lock_after": "one_hour", "chat_lock_code_hash": "C"})",
       false},
      {R"({"app_lock_hash": "H", "app_lock_after": "one_hour", "chat_lock_code_hash": "C", "theme": )", true},
      {R"({"app_lock_hash": 5, "theme": "dark"})", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(c.json);
    auto loaded = load(path_);
    ASSERT_TRUE(loaded.notice) << c.json;
    EXPECT_EQ(loaded.notice->locks_uncertain, c.locks_uncertain) << c.json;
    ASSERT_TRUE(loaded.notice->kept_as) << c.json;
    EXPECT_TRUE(loaded.may_replace_file);
    // The damaged text is kept byte for byte and the settings file itself is gone until the next save.
    std::ifstream kept(*loaded.notice->kept_as, std::ios::binary);
    std::stringstream s;
    s << kept.rdbuf();
    EXPECT_EQ(s.str(), c.json);
    EXPECT_FALSE(fs::exists(path_)) << c.json;
    EXPECT_NE(loaded.notice->text.find(loaded.notice->kept_as->string()), std::string::npos);
    if (c.json.find("\"H\"") != std::string_view::npos && !c.locks_uncertain) {
      EXPECT_EQ(loaded.settings.app_lock_hash, "H") << c.json;
      EXPECT_EQ(loaded.settings.app_lock_after, AppLockDelay::OneHour) << c.json;
      EXPECT_EQ(loaded.settings.chat_lock_code_hash, "C") << c.json;
    }
    const auto lines = testing::LogCapture::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "velmora::settings: settings file is unreadable, using defaults"),
              lines.end())
        << c.json;
  }
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNeitherReplacedNorMoved) {
  if (::geteuid() == 0) {
    // Root reads any file; a folder in place of the file fails the read all the same.
    fs::create_directories(path_);
  } else {
    put("{}");
    ::chmod(path_.c_str(), 0);
  }
  auto loaded = load(path_);
  ASSERT_TRUE(loaded.notice);
  EXPECT_FALSE(loaded.may_replace_file);
  EXPECT_TRUE(loaded.notice->locks_uncertain);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(SettingsFileTest, ALegacyChatLockCodeIsHashedAndTheFileRewrittenAtOnce) {
  put(R"({"chat_lock_code": "  1234  ", "chat_lock_code_hash": "old"})");
  auto loaded = load(path_);
  EXPECT_FALSE(loaded.notice);
  ASSERT_TRUE(loaded.settings.chat_lock_code_hash);
  EXPECT_EQ(loaded.settings.chat_lock_code_hash->size(), 97u);
  EXPECT_FALSE(loaded.settings.chat_lock_code);
  EXPECT_TRUE(verify_chat_lock_code(loaded.settings, "1234"));
  const std::string text = file();
  EXPECT_EQ(text.find("\"chat_lock_code\""), std::string::npos);
  EXPECT_NE(text.find(*loaded.settings.chat_lock_code_hash), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  put(R"({"chat_lock_code": "   "})");
  EXPECT_FALSE(load(path_).settings.chat_lock_code_hash);
}

}  // namespace
}  // namespace velmora::settings
