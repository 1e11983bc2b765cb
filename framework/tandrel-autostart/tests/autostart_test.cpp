#include "tandrel/autostart/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tandrel/autostart/app_id.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::autostart {
namespace {

const AutostartConfig kConfig{"velmora", "Velmora", "--start-hidden"};

struct AutostartFixture : ::testing::Test {
  velmora_test::TempDir dir;
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
  std::filesystem::path entry() const { return dir.path() / "autostart" / "velmora.desktop"; }
  void write_entry(const std::string& body) const {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Velmora\n" << body;
  }
};

TEST_F(AutostartFixture, EnableHiddenThenPlainThenDisable) {
  const auto hidden = set(kConfig, AutostartMode::EnabledHidden);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message();
  EXPECT_EQ(*hidden, (AutostartStatus{true, true}));
  const std::string text = velmora_test::read_file(entry());
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=\"" + program + "\" \"--start-hidden\"\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".partial"));
  EXPECT_EQ(set(kConfig, AutostartMode::Enabled), (AutostartStatus{true, false}));
  EXPECT_EQ(set(kConfig, AutostartMode::Disabled), (AutostartStatus{false, false}));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // Nothing registered: disabling still succeeds.
  EXPECT_EQ(set(kConfig, AutostartMode::Disabled), (AutostartStatus{false, false}));
}

TEST_F(AutostartFixture, StatusOfEntriesWrittenElsewhere) {
  struct Case {
    const char* what;
    std::string body;
    AutostartStatus want;
  };
  const Case cases[] = {
      {"switched off", "Exec=/usr/bin/velmora --start-hidden\nHidden=true\n", {false, false}},
      {"switched off in GNOME", "Exec=/usr/bin/velmora\nX-GNOME-Autostart-enabled=false\n", {false, false}},
      {"only blanks", "Exec=   \n", {false, false}},
      {"no Exec", "Terminal=false\n", {false, false}},
      {"quoted path with a space and a quoted argument",
       "Exec=\"/opt/my apps/velmora\" \"--start-hidden\"\n",
       {true, true}},
      {"without the argument", "Exec=/usr/bin/velmora\n", {true, false}},
      {"another letter case", "Exec=/usr/bin/velmora --Start-Hidden\n", {true, false}},
      {"argument beside others", "Exec=/usr/bin/velmora   --x  --start-hidden\n", {true, true}},
      {"the program alone is the argument", "Exec=--start-hidden\n", {true, false}},
      {"GNOME enabled", "Exec=velmora --start-hidden\nX-GNOME-Autostart-enabled=true\n", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_entry(c.body);
    EXPECT_EQ(status(kConfig), c.want);
  }
  // Enabling after a switch-off writes a fresh entry: on again.
  write_entry("Exec=/usr/bin/velmora\nHidden=true\n");
  EXPECT_EQ(set(kConfig, AutostartMode::EnabledHidden), (AutostartStatus{true, true}));
}

TEST_F(AutostartFixture, AnIdThatWouldLeaveTheFolderIsRefused) {
  for (const std::string id : {"..", ".", ".hidden", "a/b", ""}) {
    SCOPED_TRACE(id);
    const AutostartConfig config{id, "Velmora", "--start-hidden"};
    const auto r = set(config, AutostartMode::Enabled);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(status(config), (AutostartStatus{false, false}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "autostart"));
}

TEST(AutostartProbeTest, GnomeAndApplicationId) {
  struct Case {
    const char* value;
    bool gnome;
  };
  const Case cases[] = {
      {"ubuntu:GNOME", true}, {"KDE", false}, {" gnome ", true}, {"GNOME-Flashback", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("XDG_CURRENT_DESKTOP", c.value, 1);
    EXPECT_EQ(is_gnome(), c.gnome);
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(is_gnome());
  ::setenv("FLATPAK_ID", "", 1);
  EXPECT_EQ(app_id("velmora").id, "velmora");
  EXPECT_TRUE(app_id("velmora").is_default);
  ::setenv("FLATPAK_ID", "io.example.Velmora", 1);
  EXPECT_EQ(app_id("velmora").id, "io.example.Velmora");
  EXPECT_FALSE(app_id("velmora").is_default);
  ::unsetenv("FLATPAK_ID");
}

}  // namespace
}  // namespace tandrel::autostart
