// The fallback scan: locale to CJK variant, penalties, and whole scans over private folders and over the
// machine's own font folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/log/testing.h"
#include "tandrel/fonts/sfnt.h"
#include "tandrel/fonts/system.h"
#include "test_folders.h"

namespace tandrel::fonts::system {
namespace {

using testing::FontFolder;
using testing::kCjk;
using testing::kDejaVu;
using testing::kNoto;

const scan::ScriptProbe& row(std::string_view key) {
  for (const auto& r : scan::script_table()) {
    if (r.key == key) return r;
  }
  throw std::logic_error("no such row");
}

std::string family_of(const FallbackFace& f) { return sfnt::Face::open(f.data.bytes(), f.data.index)->name(1); }

const FallbackFace* find(const std::vector<FallbackFace>& faces, std::string_view name) {
  for (const auto& f : faces) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(FallbackFonts, ScriptTableHas29RowsInOrder) {
  auto t = scan::script_table();
  ASSERT_EQ(t.size(), 29u);
  EXPECT_EQ(t[0].key, "han");
  EXPECT_EQ(t[4].probe, U'\u0627');
  EXPECT_EQ(t[25].probe, U'\U0001D4D0');
  EXPECT_EQ(t[28].key, "suits");
}

TEST(FallbackFonts, CjkVariantFromLocale) {
  struct Case {
    const char* locale;
    const char* variant;
  };
  const Case cases[] = {{"zh-Hant-TW", "tc"}, {"zh_TW.UTF-8", "tc"}, {"zh-HK", "hk"}, {"zh_MO.UTF-8", "hk"},
                        {"zh-CN", "sc"},      {"zh", "sc"},          {"ja_JP", "jp"}, {"ko-KR", "kr"},
                        {"en-US", "sc"},      {"", "sc"},            {"ZH_HANT", "tc"}, {"z", "sc"}};
  for (const auto& c : cases) EXPECT_EQ(scan::cjk_variant(c.locale), c.variant) << c.locale;
}

TEST(FallbackFonts, LocaleTextTakesTheFirstNonEmptyVariable) {
  struct Env {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* expected;
  };
  const Env cases[] = {
      {nullptr, nullptr, "zh-Hant-TW", "zh-Hant-TW"},
      {"", "ja_JP.UTF-8", "de_DE", "ja_JP.UTF-8"},
      {"ko_KR", "ja_JP", "de_DE", "ko_KR"},
      {nullptr, nullptr, nullptr, ""},
      {"\xff\xfe", nullptr, "fr_FR", "fr_FR"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("LC_ALL", c.lc_all);
    set("LC_CTYPE", c.lc_ctype);
    set("LANG", c.lang);
    EXPECT_EQ(scan::locale_text(), c.expected);
  }
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
}

TEST(FallbackFonts, Penalties) {
  struct Case {
    const char* name;
    float weight;
    const char* key;
    const char* variant;
    uint32_t penalty;
  };
  const Case cases[] = {
      {"noto sans arabic ui", 400, "arabic", "sc", 0},
      {"noto sans arabic ui", 700, "arabic", "sc", 12},
      {"noto serif arabic", 400, "arabic", "sc", 250},  // +50 (no sans), +200 serif
      {"noto sans cjk jp", 400, "han", "jp", 0},
      {"noto sans cjk sc", 400, "han", "jp", 40},
      {"noto sans mono cjk jp", 400, "han", "jp", 120},
      {"noto naskh arabic", 400, "arabic", "sc", 130},  // no sans, naskh
      {"dejavu sans", 400, "symbols", "sc", 25},
      {"some symbols", 400, "symbols", "sc", 0},  // holds the class tag; no +50 for symbol rows
      {"kufi display condensed", 400, "arabic", "sc", 25 + 50 + 80 + 80 + 60},
      {"", 400, "thai", "sc", 75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::penalty(c.name, c.weight, row(c.key), c.variant), c.penalty) << c.name << " " << c.key;
  }
}

TEST(FallbackFonts, TheLocaleChoosesTheRegionalHanDesign) {
  FontFolder folder{kCjk / "NotoSansCJK-Regular.ttc", kCjk / "NotoSerifCJK-Regular.ttc",
                    kDejaVu / "DejaVuSans.ttf"};
  std::vector<std::filesystem::path> folders{folder.path()};
  struct Case {
    const char* variant;
    const char* family;
  };
  const Case cases[] = {{"sc", "Noto Sans CJK SC"},
                        {"tc", "Noto Sans CJK TC"},
                        {"hk", "Noto Sans CJK HK"},
                        {"jp", "Noto Sans CJK JP"},
                        {"kr", "Noto Sans CJK KR"}};
  for (const auto& c : cases) {
    auto faces = fallback_faces(folders, c.variant);
    const FallbackFace* han = find(faces, "fallback-han");
    ASSERT_NE(han, nullptr) << c.variant;
    EXPECT_EQ(family_of(*han), c.family) << c.variant;
    // One collection face covers U+4EEC, kana and hangul too: the rows after "han" add nothing.
    EXPECT_EQ(find(faces, "fallback-hans"), nullptr);
    EXPECT_EQ(find(faces, "fallback-kana"), nullptr);
    EXPECT_EQ(find(faces, "fallback-hangul"), nullptr);
  }
}

TEST(FallbackFonts, ScansChooseScoredFacesWithCorrections) {
  FontFolder folder{kNoto / "NotoSansArabic-Regular.ttf", kNoto / "NotoSansArabic-Bold.ttf",
                    kNoto / "NotoNaskhArabic-Regular.ttf", kNoto / "NotoKufiArabic-Regular.ttf",
                    kNoto / "NotoSansHebrew-Regular.ttf", kNoto / "NotoSerifHebrew-Regular.ttf",
                    kDejaVu / "DejaVuSans.ttf"};
  std::vector<std::filesystem::path> folders{folder.path()};
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  auto faces = fallback_faces(folders, "sc");
  const FallbackFace* arabic = find(faces, "fallback-arabic");
  ASSERT_NE(arabic, nullptr);
  EXPECT_EQ(family_of(*arabic), "Noto Sans Arabic");
  EXPECT_GE(arabic->scale, 1.0f);
  EXPECT_LE(arabic->scale, 1.25f);
  EXPECT_FLOAT_EQ(arabic->scale * 100, std::round(arabic->scale * 100));
  const FallbackFace* hebrew = find(faces, "fallback-hebrew");
  ASSERT_NE(hebrew, nullptr);
  EXPECT_EQ(family_of(*hebrew), "Noto Sans Hebrew");
  EXPECT_EQ(hebrew->scale, 1.0f);
  float expected = kInterCentre - *face_centre(hebrew->data.bytes(), hebrew->data.index);
  EXPECT_FLOAT_EQ(hebrew->baseline, std::abs(expected) <= 0.001f ? 0.0f : expected);

  bool summary = false, uncovered = false, chosen = false;
  for (const auto& r : logger.take()) {
    summary |= r.message.starts_with("probed the system fonts in ") && r.message.ends_with(" of 29 scripts covered");
    uncovered |= r.message == "no fallback face covers thai" && r.target == "tandrel_fonts::system::scan";
    chosen |= r.target == "tandrel_fonts::system" && r.message.starts_with("hebrew fallback: Noto Sans Hebrew (") &&
              r.message.find(", face 0), scale 1.00, baseline ") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  EXPECT_TRUE(uncovered);
  EXPECT_TRUE(chosen);
}

TEST(FallbackFonts, NoFontsGiveAnEmptyList) {
  FontFolder empty{};
  std::vector<std::filesystem::path> folders{empty.path(), "/nonexistent/fonts"};
  EXPECT_TRUE(fallback_faces(folders, "sc").empty());
}

TEST(FallbackFonts, TheMachineCoversTheCommonScripts) {
  const auto& faces = system_fallback_faces();
  for (const char* key : {"han", "arabic", "hebrew", "thai", "devanagari", "armenian", "georgian", "symbols"}) {
    EXPECT_NE(find(faces, std::string("fallback-") + key), nullptr) << key;
  }
  EXPECT_EQ(&faces, &system_fallback_faces()) << "computed once";
}

}  // namespace
}  // namespace tandrel::fonts::system
