#include "velmora/wallpaper/wallpaper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "platform/gui/image/decode.h"

namespace velmora::wallpaper {
namespace {
namespace fs = std::filesystem;
namespace gui = platform::gui;

class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-wallpaper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    account_ = root_ / "accounts/1";
    fs::create_directories(account_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write_png(const std::string& name, std::size_t w, std::size_t h, gui::Color32 c) {
    auto png = gui::image::encode_png(gui::ColorImage::filled({w, h}, c)).value();
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return p;
  }
  static std::vector<char> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_, account_;
};

TEST_F(WallpaperTest, ASmallPictureIsStoredAsItIsAndReplacesTheOthers) {
  std::ofstream(account_ / "wallpaper.jpg") << "old";
  const auto picked = write_png("p.png", 40, 20, gui::Color32::from_rgb(10, 20, 30));
  auto stored = import_wallpaper_image(picked, account_);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, account_ / "wallpaper.png");
  EXPECT_EQ(bytes_of(*stored), bytes_of(picked));
  EXPECT_FALSE(fs::exists(account_ / "wallpaper.jpg"));
  remove_wallpaper_images(account_);
  EXPECT_FALSE(fs::exists(account_ / "wallpaper.png"));
}

TEST_F(WallpaperTest, WhatIsNoPictureIsRefused) {
  std::ofstream(root_ / "t.txt") << "hello";
  EXPECT_EQ(import_wallpaper_image(root_ / "t.txt", account_).error(), "not an image");
  // A BMP is a picture, but not one the folder keeps as it is.
  const std::uint8_t bmp[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0, 40,  0, 0, 0, 1, 0,
                              0,   0,   1,  0, 0, 0, 1, 0, 24, 0, 0,  0, 0, 0, 4,   0, 0, 0, 0, 0,
                              0,   0,   0,  0, 0, 0, 0, 0, 0,  0, 0,  0, 0, 0, 255, 0, 0, 0};
  std::ofstream(root_ / "b.bmp", std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
  auto r = import_wallpaper_image(root_ / "b.bmp", account_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unsupported image format");
  EXPECT_FALSE(import_wallpaper_image(root_ / "missing.png", account_).has_value());
  EXPECT_TRUE(fs::is_empty(account_));
}

TEST_F(WallpaperTest, ALargePictureIsShrunkAndEncodedAfresh) {
  const auto opaque = write_png("big.png", 3000, 1000, gui::Color32::from_rgb(200, 100, 50));
  auto jpg = import_wallpaper_image(opaque, account_);
  ASSERT_TRUE(jpg.has_value()) << jpg.error();
  EXPECT_EQ(*jpg, account_ / "wallpaper.jpg");
  auto loaded = load_wallpaper_image(*jpg).value();
  EXPECT_EQ(loaded->size, (std::array<std::size_t, 2>{2560, 853}));
  std::uint8_t px[4];
  loaded->at(100, 100).to_srgba_unmultiplied(px);
  EXPECT_NEAR(px[0], 200, 3);
  EXPECT_NEAR(px[1], 100, 3);

  const auto clear = write_png("alpha.png", 1000, 5200, gui::Color32::from_rgba_unmultiplied(0, 0, 255, 128));
  auto png = import_wallpaper_image(clear, account_);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(*png, account_ / "wallpaper.png");
  EXPECT_FALSE(fs::exists(account_ / "wallpaper.jpg"));
  EXPECT_EQ(load_wallpaper_image(*png).value()->size, (std::array<std::size_t, 2>{492, 2560}));
}

TEST_F(WallpaperTest, DecodingRunsOffTheUiThreadAndTheGenerationFollowsThePath) {
  const auto path = write_png("w.png", 8, 4, gui::Color32::from_rgb(1, 2, 3));
  WallpaperState state;
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
  auto wake = [&] {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
  };
  state.sync(path, wake);
  EXPECT_EQ(state.generation(), 1u);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return wakes == 1; });
  }
  state.sync(path, wake);
  ASSERT_TRUE(state.image());
  EXPECT_EQ(state.image()->size, (std::array<std::size_t, 2>{8, 4}));
  EXPECT_EQ(state.generation(), 1u);
  state.sync(std::nullopt, wake);
  EXPECT_EQ(state.generation(), 2u);
  EXPECT_FALSE(state.image());
  state.sync(root_ / "missing.png", wake);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return wakes == 2; });
  }
  state.sync(root_ / "missing.png", wake);
  EXPECT_FALSE(state.image());
  EXPECT_EQ(state.generation(), 3u);
}

TEST(WallpaperPainting, CoverCropTintAndTiles) {
  const auto wide = cover_uv({{0, 0}, {100, 100}}, 200, 100);
  EXPECT_FLOAT_EQ(wide.min.x, 0.25f);
  EXPECT_FLOAT_EQ(wide.max.x, 0.75f);
  EXPECT_FLOAT_EQ(wide.min.y, 0.0f);
  const auto tall = cover_uv({{0, 0}, {200, 100}}, 100, 100);
  EXPECT_FLOAT_EQ(tall.min.y, 0.25f);
  EXPECT_FLOAT_EQ(tall.max.y, 0.75f);
  const auto none = cover_uv({{0, 0}, {0, 100}}, 100, 100);
  EXPECT_FLOAT_EQ(none.max.x, 1.0f);

  // White is light: grey 30 at the lowest opacity; black is dark: white doodles.
  EXPECT_EQ(wallpaper_doodle_tint(gui::Color32::from_rgb(255, 255, 255)),
            gui::Color32::from_rgba_premultiplied(3, 3, 3, 26));
  EXPECT_EQ(wallpaper_doodle_tint(gui::Color32::from_rgb(0, 0, 0)),
            gui::Color32::from_rgba_premultiplied(38, 38, 38, 38));
  for (std::uint8_t v = 0; v < 255; v += 15) {
    const auto a = wallpaper_doodle_tint(gui::Color32::from_rgb(v, v, v)).a;
    EXPECT_GE(a, 26);
    EXPECT_LE(a, 102);
  }

  const auto tiles = doodle_tiles({{-10, 5}, {700, 700}}, 374, 666);
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(tiles.front(), (gui::Pos2{-374, 0}));
  EXPECT_EQ(tiles.back(), (gui::Pos2{374, 666}));
}

}  // namespace
}  // namespace velmora::wallpaper
