#include "tandrel/fonts/sfnt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gui/text/font_definitions.h"
#include "tandrel/fonts/fonts.h"
#include "test_folders.h"

namespace tandrel::fonts::sfnt {
namespace {

using testing::kCjk;
using testing::kDejaVu;

std::vector<uint8_t> header(const char* version, uint32_t extra = 0) {
  std::vector<uint8_t> b(12 + extra, 0);
  std::memcpy(b.data(), version, 4);
  return b;
}

TEST(Sfnt, FaceIndicesOfPlainFilesCollectionsAndJunk) {
  auto cjk = platform::gui::FontData::from_file((kCjk / "NotoSansCJK-Regular.ttc").string());
  ASSERT_TRUE(cjk.has_value());
  auto faces = face_indices(cjk->bytes());
  EXPECT_EQ(faces.size(), 10u);
  EXPECT_EQ(faces.front(), 0u);
  EXPECT_EQ(faces.back(), 9u);

  auto plain = platform::gui::FontData::from_file((kDejaVu / "DejaVuSans.ttf").string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(face_indices(plain->bytes()), std::vector<uint32_t>{0});

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> none = {
      {"empty", {}},
      {"eleven bytes", std::vector<uint8_t>(11, 0)},
      {"unknown version", header("wOF2")},
      {"sfnt header without its table records", [] {
         auto b = header("OTTO");
         b[5] = 3;  // three tables, none present
         return b;
       }()},
      {"collection whose offset table runs past the end", [] {
         auto b = header("ttcf");
         b[11] = 200;
         return b;
       }()},
  };
  for (const auto& c : none) EXPECT_TRUE(face_indices(c.bytes).empty()) << c.what;
}

TEST(Sfnt, CollectionsOfMoreThan64FacesStopAt64) {
  // A collection header claiming 100 faces, each pointing at one empty sfnt directory.
  std::vector<uint8_t> b = header("ttcf", 400 + 12);
  b[11] = 100;
  uint32_t dir = 12 + 400;
  for (int i = 0; i < 100; ++i) {
    b[12 + i * 4 + 2] = uint8_t(dir >> 8);
    b[12 + i * 4 + 3] = uint8_t(dir);
  }
  b[dir] = 0, b[dir + 1] = 1, b[dir + 2] = 0, b[dir + 3] = 0;
  auto faces = face_indices(b);
  ASSERT_EQ(faces.size(), 64u);
  EXPECT_EQ(faces.back(), 63u);
}

TEST(Sfnt, InterMetricsMatchTheReferenceFigures) {
  auto face = Face::open(builtin_inter(), 0);
  ASSERT_TRUE(face.has_value());
  auto m = face->metrics();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->units_per_em, 2048);
  EXPECT_EQ(m->ascender, 1984);
  EXPECT_EQ(m->descender, -494);
  EXPECT_EQ(m->line_gap, 0);
  EXPECT_EQ(i16(face->table(tag("OS/2")), 86), 1118);  // sxHeight
  EXPECT_FLOAT_EQ(*centre(*m), kInterCentre);
  EXPECT_FLOAT_EQ(1118.0f / 2048.0f, kInterXHeight);
  EXPECT_EQ(face->name(1).substr(0, 5), "Inter");
  EXPECT_EQ(face->style(), Style::Normal);
  auto axes = face->axes();
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0].tag, tag("opsz"));
  EXPECT_EQ(axes[0].min, 14);
  EXPECT_EQ(axes[0].max, 32);
  EXPECT_EQ(axes[1].tag, tag("wght"));
  EXPECT_EQ(axes[1].min, 100);
  EXPECT_EQ(axes[1].max, 900);
}

TEST(Sfnt, CentreOfAFace) {
  struct Case {
    Metrics m;
    std::optional<float> centre;
  };
  const Case cases[] = {
      {{1000, 800, -200, 0}, 0.3f},
      {{2048, 1984, -494, 0}, kInterCentre},
      {{0, 800, -200, 0}, std::nullopt},
      {{1000, 0, 0, 0}, std::nullopt},
      {{1000, 100, 200, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = centre(c.m);
    ASSERT_EQ(got.has_value(), c.centre.has_value()) << c.m.ascender;
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.centre);
    }
  }
  // A face 0.3 em above its baseline sits 0.064 em high for Inter.
  EXPECT_NEAR(kInterCentre - 0.3f, 0.064f, 0.0005f);
}

TEST(Sfnt, StylesWeightsAndNamesOfInstalledFaces) {
  struct Case {
    const char* file;
    Style style;
    float weight;
    const char* family;
  };
  const Case cases[] = {
      {"DejaVuSans.ttf", Style::Normal, 400, "DejaVu Sans"},
      {"DejaVuSans-Bold.ttf", Style::Normal, 700, "DejaVu Sans"},
      {"DejaVuSans-Oblique.ttf", Style::Oblique, 400, "DejaVu Sans"},
      {"DejaVuSans-ExtraLight.ttf", Style::Normal, 200, "DejaVu Sans Light"},
  };
  for (const auto& c : cases) {
    auto data = platform::gui::FontData::from_file((kDejaVu / c.file).string());
    ASSERT_TRUE(data.has_value()) << c.file;
    auto face = Face::open(data->bytes(), 0);
    ASSERT_TRUE(face.has_value()) << c.file;
    EXPECT_EQ(face->style() == Style::Normal, c.style == Style::Normal) << c.file;
    EXPECT_EQ(face->weight(), c.weight) << c.file;
    EXPECT_EQ(face->name(1), c.family) << c.file;
  }
}

}  // namespace
}  // namespace tandrel::fonts::sfnt
