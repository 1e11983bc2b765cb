#include "tandrel/notifications/logo.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/log/testing.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::notifications::logo {
namespace {

// A PNG of the given colour type, written with libpng's simplified writer.
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h, std::uint32_t format,
                                   const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

TEST(NotificationLogoTest, SquareSidesAndPlacement) {
  DecodedLogo logo{256, 128, std::vector<std::uint8_t>(256 * 128 * 4, 255)};
  const Square sq = render(logo, {0, 0, 0});
  EXPECT_EQ(sq.side, 320u);
  // The logo's top-left pixel at (32, 96); the pixel before it keeps the background.
  EXPECT_EQ(sq.rgb[(96u * 320 + 32) * 3], 255);
  EXPECT_EQ(sq.rgb[(96u * 320 + 31) * 3], 0);
  EXPECT_EQ(sq.rgb[(95u * 320 + 32) * 3], 0);
  EXPECT_EQ(render(DecodedLogo{1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 4)}, {}).side, 1280u);
  EXPECT_EQ(render(DecodedLogo{100, 1, std::vector<std::uint8_t>(400)}, {}).side, 126u);
  EXPECT_EQ(render(DecodedLogo{7, 7, std::vector<std::uint8_t>(7 * 7 * 4)}, {}).side, 9u);
}

TEST(NotificationLogoTest, Blending) {
  // transparent, opaque, half over black
  DecodedLogo logo{3, 1, {10, 20, 30, 0, 40, 50, 60, 255, 255, 255, 255, 128}};
  const Square sq = render(logo, {9, 8, 7});
  const std::size_t row = 1 * sq.side;  // side 5, logo at (1, 2)
  const auto px = [&](std::uint32_t x) { return &sq.rgb[((2 * sq.side) + x) * 3]; };
  (void)row;
  EXPECT_EQ(px(1)[0], 9);
  EXPECT_EQ(px(1)[2], 7);
  EXPECT_EQ(px(2)[0], 40);
  EXPECT_EQ(px(2)[2], 60);
  EXPECT_EQ(px(3)[0], (255 * 128 + 9 * 127 + 127) / 255);
  const Square over_black = render(DecodedLogo{1, 1, {255, 255, 255, 128}}, {0, 0, 0});
  EXPECT_EQ(over_black.rgb[over_black.rgb.size() / 2 - 1], 128);
}

TEST(NotificationLogoTest, Decoding) {
  const auto grey = make_png(2, 1, PNG_FORMAT_GRAY, {0, 200});
  const auto decoded = decode_logo(grey);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
  EXPECT_TRUE(decode_logo(make_png(1024, 1, PNG_FORMAT_RGBA, std::vector<std::uint8_t>(4096))).has_value());
  EXPECT_FALSE(decode_logo(make_png(1025, 1, PNG_FORMAT_RGBA, std::vector<std::uint8_t>(4100))).has_value());
  EXPECT_FALSE(decode_logo(make_png(1, 1025, PNG_FORMAT_RGBA, std::vector<std::uint8_t>(4100))).has_value());
  auto cut = grey;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(decode_logo(cut).has_value());
  EXPECT_FALSE(decode_logo(std::vector<std::uint8_t>{1, 2, 3}).has_value());
}

TEST(NotificationLogoTest, WritesOnceAndReportsAFolderItCannotMake) {
  velmora_test::TempDir dir;
  NotifierConfig config{"velmora",
                        "Velmora",
                        std::nullopt,
                        std::make_shared<const std::vector<std::uint8_t>>(
                            make_png(2, 2, PNG_FORMAT_RGBA, std::vector<std::uint8_t>(16, 200))),
                        {1, 2, 3},
                        dir.path()};
  const auto path = write_logo(config);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path() / "velmora" / "notification-logo.png");
  const auto bytes = velmora_test::read_file(*path);
  EXPECT_FALSE(bytes.empty());
  struct stat before {};
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  // Same logo again: the file is left as it is.
  std::filesystem::last_write_time(*path, std::filesystem::file_time_type{});
  const auto mtime = std::filesystem::last_write_time(*path);
  EXPECT_EQ(write_logo(config), path);
  EXPECT_EQ(std::filesystem::last_write_time(*path), mtime);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velmora" / "notification-logo.partial"));

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  std::ofstream(dir.path() / "blocked") << "a file where the folder should be";
  config.data_dir = dir.path() / "blocked";
  EXPECT_FALSE(write_logo(config).has_value());
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tandrel_notifications::logo");
  EXPECT_TRUE(records[0].message.starts_with("could not write the notification logo: ")) << records[0].message;
  // An id refused by the check never becomes a folder.
  config.data_dir = dir.path();
  config.app_id = "..";
  EXPECT_FALSE(write_logo(config).has_value());
  config.app_id = ".";
  EXPECT_FALSE(write_logo(config).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "notification-logo.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "notification-logo.png"));
}

}  // namespace
}  // namespace tandrel::notifications::logo
