// Detection of the desktop's interface family over private font folders of installed Debian fonts.
#include <gtest/gtest.h>

#include "platform/log/testing.h"
#include "tandrel/fonts/sfnt.h"
#include "tandrel/fonts/system.h"
#include "test_folders.h"

namespace tandrel::fonts::system {
namespace {

using platform::gui::font_tag;
using testing::FontFolder;
using testing::kDejaVu;
using testing::kInterVf;
using testing::kNoto;

std::vector<std::string> names(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

std::optional<SystemInterfaceFont> detect_in(const FontFolder& folder, const std::vector<std::string>& candidates) {
  std::vector<std::filesystem::path> folders{folder.path()};
  return interface::detect(folders, candidates);
}

// The file a chosen face was mapped from, found by comparing bytes with the installed files.
std::string file_of(const InterfaceFace& f, std::initializer_list<std::filesystem::path> files) {
  for (const auto& p : files) {
    auto d = platform::gui::FontData::from_file(p.string());
    if (d && d->bytes().size() == f.data.bytes().size() &&
        std::equal(d->bytes().begin(), d->bytes().end(), f.data.bytes().begin())) {
      return p.filename().string();
    }
  }
  return "?";
}

TEST(InterfaceFont, CandidateList) {
  EXPECT_EQ(interface::candidates(std::nullopt), names({"Segoe UI Variable", "Segoe UI Variable Text", "Segoe UI"}));
  EXPECT_EQ(interface::candidates("Segoe UI"),
            names({"Segoe UI Variable", "Segoe UI Variable Text", "Segoe UI", "Segoe UI"}));
  EXPECT_EQ(interface::candidates("Noto Sans")[2], "Noto Sans");
}

TEST(InterfaceFont, StaticFacesArePickedByNearestWeightHeavierOnTies) {
  const auto regular = kDejaVu / "DejaVuSans.ttf", bold = kDejaVu / "DejaVuSans-Bold.ttf",
             oblique = kDejaVu / "DejaVuSans-Oblique.ttf";
  FontFolder folder{regular, bold, oblique};
  auto font = detect_in(folder, names({"Nothing Here", "DejaVu Sans"}));
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->family, "DejaVu Sans");
  const char* expected[] = {"DejaVuSans.ttf", "DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Bold.ttf"};
  for (FontWeight w : kFontWeights) {
    EXPECT_EQ(file_of(font->faces[size_t(w)], {regular, bold, oblique}), expected[size_t(w)]) << int(w);
    EXPECT_TRUE(font->faces[size_t(w)].variations.empty());
  }
}

TEST(InterfaceFont, OneVariableFaceServesEveryWeightThroughItsAxes) {
  FontFolder folder{kInterVf / "Inter-roman.var.ttf", kDejaVu / "DejaVuSans.ttf"};
  auto font = detect_in(folder, names({"Inter", "DejaVu Sans"}));
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->family, "Inter");
  for (FontWeight w : kFontWeights) {
    const auto& face = font->faces[size_t(w)];
    EXPECT_EQ(face.data.bytes().data(), font->faces[0].data.bytes().data()) << "one mapping for every weight";
    float wght = -1, opsz = -1;
    for (auto [tag, value] : face.variations) {
      if (tag == font_tag("wght")) wght = value;
      if (tag == font_tag("opsz")) opsz = value;
    }
    EXPECT_EQ(wght, target_weight(w));
    auto axes = sfnt::Face::open(face.data.bytes(), 0)->axes();
    bool has_opsz = std::ranges::any_of(axes, [](const auto& a) { return a.tag == sfnt::tag("opsz"); });
    EXPECT_EQ(opsz, has_opsz ? 14.0f : -1.0f);
  }
}

TEST(InterfaceFont, FamilyNamesMatchWithoutAsciiCaseOnly) {
  FontFolder folder{kDejaVu / "DejaVuSans.ttf"};
  EXPECT_TRUE(detect_in(folder, names({"dejavu SANS"})).has_value());
  EXPECT_FALSE(detect_in(folder, names({"DejaVu Sans "})).has_value());
  EXPECT_FALSE(detect_in(folder, names({"DejaVu"})).has_value());
}

TEST(InterfaceFont, TheBestRankWinsEvenWhenItsRegularFaceIsUnusable) {
  // Noto Sans Thai has no Latin letters: as the best-ranked family it is taken and then found unusable,
  // and the worse-ranked DejaVu Sans is not tried.
  FontFolder folder{kNoto / "NotoSansThai-Regular.ttf", kDejaVu / "DejaVuSans.ttf"};
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Info);
  EXPECT_FALSE(detect_in(folder, names({"Noto Sans Thai", "DejaVu Sans"})).has_value());
  auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_fonts::system::interface");
  EXPECT_EQ(records[0].message, "no system interface font found; Inter stays");

  auto font = detect_in(folder, names({"DejaVu Sans", "Noto Sans Thai"}));
  ASSERT_TRUE(font.has_value());
  records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("interface font: DejaVu Sans (")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" ms)")) << records[0].message;
}

TEST(InterfaceFont, TheSameFileUnderTwoPathsStaysTwiceAndTheFirstPathWins) {
  FontFolder folder{};
  folder.add(kDejaVu / "DejaVuSans.ttf", "b");
  // "a" is a link to the folder of the real file: the walk follows it.
  std::filesystem::create_directory_symlink(kDejaVu, folder.path() / "a");
  auto font = detect_in(folder, names({"DejaVu Sans"}));
  ASSERT_TRUE(font.has_value());
  auto direct = platform::gui::FontData::from_file((kDejaVu / "DejaVuSans.ttf").string());
  EXPECT_EQ(font->faces[0].data.bytes().size(), direct->bytes().size());
}

TEST(InterfaceFont, FoldersAreWalkedThreeLevelsDeep) {
  FontFolder shallow{};
  shallow.add(kDejaVu / "DejaVuSans.ttf", "one/two/three");
  EXPECT_TRUE(detect_in(shallow, names({"DejaVu Sans"})).has_value());
  FontFolder deep{};
  deep.add(kDejaVu / "DejaVuSans.ttf", "one/two/three/four");
  EXPECT_FALSE(detect_in(deep, names({"DejaVu Sans"})).has_value());
}

TEST(InterfaceFont, FontFileExtensions) {
  struct Case {
    const char* name;
    bool font;
  };
  const Case cases[] = {{"a.ttf", true},      {"a.OTF", true}, {"a.TtC", true},    {"b.otc", true},  {".ttf", false},
                        {"a.ttf.bak", false}, {"ttf", false},  {"a.woff2", false}, {"a.ttfx", false}};
  for (const auto& c : cases) EXPECT_EQ(is_font_file(c.name), c.font) << c.name;
}

TEST(InterfaceFont, FolderListKeepsOrderAndDropsRepeats) {
  std::vector<std::filesystem::path> system{"/usr/share/fonts", "/usr/local/share/fonts/", "/usr/share/fonts"};
  auto got = font_folders_from(system, std::filesystem::path("/usr/share/./fonts"));
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{"/usr/share/fonts", "/usr/local/share/fonts"}));
  got = font_folders_from(system, std::filesystem::path("/home/u/.local/share/fonts"));
  EXPECT_EQ(got.back(), "/home/u/.local/share/fonts");
  EXPECT_FALSE(font_folders().empty());
}

TEST(InterfaceFont, TheDataFoldersFontsAreSearchedToo) {
  ::setenv("XDG_DATA_DIRS", "/app/share:/usr/share", 1);
  ::setenv("XDG_DATA_HOME", "/home/ana/data", 1);
  const auto got = font_folders();
  auto index = [&](const std::filesystem::path& p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
  EXPECT_LT(index("/app/share/fonts"), std::ssize(got));
  EXPECT_LT(index("/usr/share/fonts"), std::ssize(got));
  EXPECT_LT(index("/home/ana/data/fonts"), std::ssize(got));  // fontconfig may name it itself, ahead
  EXPECT_EQ(std::count(got.begin(), got.end(), "/usr/share/fonts"), 1);
  ::unsetenv("XDG_DATA_DIRS");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tandrel::fonts::system
