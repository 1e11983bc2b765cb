#include "tandrel/theme/presets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/log/testing.h"
#include "tandrel/theme/palette.h"
#include "theme_folder.h"

namespace tandrel::theme {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::TempFolder;
using testing::write;

const std::string kAllNames =
    "Catppuccin Latte.json\nCatppuccin.json\nNord.json\nRistretto.json\nRose Pine Dawn.json\nRose Pine "
    "Moon.json\nRose Pine.json\nTokyo Night.json\n";

TEST(ShippedPalettes, EightFilesOfTheTableThatAllParse) {
  ASSERT_EQ(shipped_palettes().size(), 8u);
  std::string names;
  for (const ShippedPalette& p : shipped_palettes()) {
    names += std::string(p.name) + "\n";
    auto palette = parse_palette_file(p.text);
    ASSERT_TRUE(palette.has_value()) << p.name << ": " << palette.error();
    EXPECT_EQ(p.text.size(), palette->dark ? 413u : 414u) << p.name;
    EXPECT_TRUE(p.text.ends_with("}\n")) << p.name;
    EXPECT_TRUE(is_shipped_palette(p.name));
    EXPECT_EQ(palette->chat, palette->window) << p.name;  // derived
  }
  EXPECT_EQ(names, kAllNames);
  const Palette nord = parse_palette_file(shipped_palettes()[2].text).value();
  EXPECT_EQ(nord.window, Color32::from_rgb(0x2e, 0x34, 0x40));
  EXPECT_EQ(nord.warning, Color32::from_rgb(0xeb, 0xcb, 0x8b));
  EXPECT_EQ(legacy_readme().size(), 513u);
}

TEST(InstallPresets, OncePerNameAndNeverOverAFile) {
  TempFolder dir;
  const fs::path themes = dir / "themes";
  // A user's own Nord.json before the first load stays as it is, and is still recorded.
  write(themes / "Nord.json", R"({"base":"light"})");
  auto first = install_presets(themes);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 8u);
  EXPECT_EQ(read(themes / kManifestName), kAllNames);
  EXPECT_EQ(read(themes / "Nord.json"), R"({"base":"light"})");
  EXPECT_EQ(read(themes / "Tokyo Night.json"), shipped_palettes()[7].text);

  // A second load writes nothing (the manifest would be a new file: replacement makes a new one).
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((themes / kManifestName).c_str(), &before), 0);
  ASSERT_TRUE(install_presets(themes).has_value());
  ASSERT_EQ(::stat((themes / kManifestName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Deleted files do not come back while the manifest records them.
  fs::remove(themes / "Nord.json");
  fs::remove(themes / "Ristretto.json");
  ASSERT_TRUE(install_presets(themes).has_value());
  EXPECT_FALSE(fs::exists(themes / "Nord.json"));
  EXPECT_FALSE(fs::exists(themes / "Ristretto.json"));
  // Without the manifest the missing ones are written again, and the others left alone.
  write(themes / "Catppuccin.json", "edited");
  fs::remove(themes / kManifestName);
  ASSERT_TRUE(install_presets(themes).has_value());
  EXPECT_EQ(read(themes / "Nord.json"), shipped_palettes()[2].text);
  EXPECT_EQ(read(themes / "Catppuccin.json"), "edited");
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(themes)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(InstallPresets, TheManifestIsReadAsASetAndADamagedOneIsSetAside) {
  TempFolder dir;
  const fs::path themes = dir / "themes";
  write(themes / kManifestName, "Nord.json\r\nNord.json\r\nCatppuccin.json\n");
  auto got = install_presets(themes);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(fs::exists(themes / "Nord.json"));  // recorded, so not written
  EXPECT_TRUE(fs::exists(themes / "Tokyo Night.json"));
  EXPECT_EQ(read(themes / kManifestName), kAllNames);

  platform::log::testing::CapturingLogger sink;
  const platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);
  TempFolder other;
  const std::string damaged = "Nord.json\n\xff\xfe\0garbage";
  write(other.path() / kManifestName, damaged);
  ASSERT_TRUE(install_presets(other.path()).has_value());
  EXPECT_EQ(read(other.path() / kDamagedManifestName), damaged);  // kept, not overwritten silently
  EXPECT_EQ(read(other.path() / kManifestName), kAllNames);
  auto logged = sink.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Warn);
  EXPECT_NE(logged[0].message.find("is damaged"), std::string::npos) << logged[0].message;
}

TEST(InstallPresets, AnUntouchedLegacyExamplesFolderGoes) {
  auto fill = [](const fs::path& examples) {
    for (const ShippedPalette& p : shipped_palettes()) write(examples / p.name, std::string(p.text));
    write(examples / "README.txt", std::string(legacy_readme()));
  };
  struct Row {
    const char* what;
    void (*change)(const fs::path& examples);
    bool removed;
  };
  const Row rows[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"empty", [](const fs::path& e) { fs::remove_all(e), fs::create_directories(e); }, true},
      {"one file edited", [](const fs::path& e) { write(e / "Nord.json", "{}"); }, false},
      {"an extra file", [](const fs::path& e) { write(e / "Mine.json", "{}"); }, false},
      {"a sub-folder", [](const fs::path& e) { fs::create_directories(e / "more"); }, false},
  };
  for (const Row& row : rows) {
    TempFolder dir;
    const fs::path examples = dir / "examples";
    fill(examples);
    row.change(examples);
    ASSERT_TRUE(install_presets(dir.path()).has_value()) << row.what;
    EXPECT_EQ(!fs::exists(examples), row.removed) << row.what;
    if (!row.removed) {
      EXPECT_TRUE(fs::exists(examples / "README.txt")) << row.what;
    }
  }
}

TEST(InstallPresets, AFolderThatCannotBeMadeIsTheError) {
  TempFolder dir;
  write(dir / "file", "x");
  EXPECT_FALSE(install_presets(dir / "file" / "themes").has_value());
}

TEST(PaletteNames, FileNamesAndDisplayNames) {
  struct Row {
    std::string_view name;
    bool palette;
    std::string display;
  };
  const Row rows[] = {
      {"x.json", true, "x"},
      {".json", true, ".json"},
      {"sorvane.json", true, "Sorvane"},
      {"Sorvane.json", true, "Sorvane"},
      {"My Theme.JSON", false, "My Theme"},
      {"x.JSON", false, "x"},
      {"x.txt", false, "x.txt"},
      {"../x.json", false, "../x"},
      {"a\\b.json", false, "a\\b"},
      {"a/b.json", false, "a/b"},
      {"..", false, ".."},
      {"", false, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_palette_file_name(row.name), row.palette) << row.name;
    EXPECT_EQ(palette_display_name(row.name), row.display) << row.name;
  }
  EXPECT_FALSE(is_shipped_palette("nord.json"));
  EXPECT_FALSE(is_shipped_palette("Nord.json "));
}

}  // namespace
}  // namespace tandrel::theme
