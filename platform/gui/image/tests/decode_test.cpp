#include "platform/gui/image/decode.h"

#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <random>

#include "encoders.h"
#include "platform/gui/image/image_loader.h"

namespace platform::gui::image {
namespace {

using namespace testing;
using velmora_test::ErrorIs;
using velmora_test::IsOk;

struct Sample {
  const char* name;
  ImageFormat format;
  std::vector<uint8_t> bytes;
  int tolerance;  // per channel, against the sample pixels
  bool alpha;     // the format keeps the half-transparent first column
};

std::vector<Sample> samples() {
  return {
      {"png", ImageFormat::Png, png_of(17, 9), 1, true},
      {"jpeg", ImageFormat::Jpeg, jpeg_of(17, 9), 12, false},
      {"jpeg progressive", ImageFormat::Jpeg, jpeg_of(17, 9, true), 12, false},
      {"webp", ImageFormat::Webp, webp_of(17, 9), 1, true},
      {"bmp", ImageFormat::Bmp, bmp_of(17, 9), 0, false},
  };
}

TEST(Decode, EveryFormatRoundTrips) {
  auto expected_rgba = sample_rgba(17, 9, true);
  for (const auto& s : samples()) {
    EXPECT_EQ(detect_format(s.bytes), s.format) << s.name;
    auto img = decode_image(s.bytes);
    ASSERT_THAT(img, IsOk()) << s.name;
    ASSERT_EQ(img->size, (std::array<size_t, 2>{17, 9})) << s.name;
    for (size_t y = 0; y < 9; ++y) {
      for (size_t x = 1; x < 17; ++x) {
        uint8_t u[4];
        img->at(x, y).to_srgba_unmultiplied(u);
        const uint8_t* e = &expected_rgba[(y * 17 + x) * 4];
        for (int c = 0; c < 4; ++c) ASSERT_NEAR(u[c], e[c], s.tolerance) << s.name << " " << x << "," << y;
      }
    }
    EXPECT_EQ(img->at(0, 0).a, s.alpha ? 128 : 255) << s.name;
  }
}

TEST(Decode, GifFirstFrameWithTransparencyAndInterlace) {
  for (bool interlaced : {false, true}) {
    auto img = decode_image(gif_of(5, 11, interlaced));
    ASSERT_THAT(img, IsOk()) << interlaced;
    ASSERT_EQ(img->size, (std::array<size_t, 2>{5, 11}));
    Color32 expected[] = {Color32::from_rgb(255, 0, 0), Color32::from_rgb(0, 255, 0), Color32::from_rgb(0, 0, 255),
                          Color32::transparent()};
    for (size_t y = 0; y < 11; ++y) EXPECT_EQ(img->at(2, y), expected[y % 4]) << interlaced << " row " << y;
  }
}

TEST(Decode, SvgRendersAtIntrinsicOrFittedSize) {
  auto img = decode_image(svg_bytes());
  ASSERT_THAT(img, IsOk());
  ASSERT_EQ(img->size, (std::array<size_t, 2>{20, 10}));
  EXPECT_EQ(img->at(5, 5), Color32::from_rgb(255, 0, 0));
  EXPECT_NEAR(img->at(15, 5).a, 128, 1);  // half-transparent blue, premultiplied
  EXPECT_NEAR(img->at(15, 5).b, 128, 1);
  auto fitted = decode_svg(svg_bytes(), std::array<uint32_t, 2>{100, 100});
  ASSERT_THAT(fitted, IsOk());
  EXPECT_EQ(fitted->size, (std::array<size_t, 2>{100, 50}));
}

TEST(Decode, TruncatedInputsAreRefused) {
  auto all = samples();
  all.push_back({"gif", ImageFormat::Gif, gif_of(16, 16, false), 0, false});
  for (const auto& s : all) {
    // Cut at every length up to the header, then at coarse steps: each one is an error, none a crash.
    for (size_t len = 1; len < s.bytes.size(); len += (len < 64 ? 1 : 7)) {
      std::span<const uint8_t> cut(s.bytes.data(), len);
      auto img = decode_image(cut);
      EXPECT_FALSE(img.has_value()) << s.name << " cut at " << len << " of " << s.bytes.size();
    }
  }
  // Typical mid-body cuts name the fault precisely.
  auto png = png_of(64, 64);
  EXPECT_THAT(decode_image(std::span(png.data(), png.size() / 2)), ErrorIs(ImageError::Truncated));
  auto jpeg = jpeg_of(64, 64);
  EXPECT_THAT(decode_image(std::span(jpeg.data(), jpeg.size() / 2)), ErrorIs(ImageError::Truncated));
  auto bmp = bmp_of(64, 64);
  EXPECT_THAT(decode_image(std::span(bmp.data(), bmp.size() / 2)), ErrorIs(ImageError::Truncated));
}

TEST(Decode, HugeDimensionsAreRefusedBeforeAllocating) {
  auto bmp = bmp_of(4, 4);
  put32(bmp, 18, 1u << 30);
  auto gif = gif_of(4, 4, false);
  gif[6] = gif[7] = gif[8] = gif[9] = 0xff;  // 65535 x 65535 logical screen
  auto jpeg = jpeg_of(8, 8);
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = jpeg[i + 7] = 0xfe;  // 65024 x 65024 frame, inside what libjpeg itself accepts
      jpeg[i + 6] = jpeg[i + 8] = 0x00;
      break;
    }
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DecodeLimits limits;
  } cases[] = {
      {"png 100000 x 100000", png_with_size(png_of(4, 4), 100000, 100000), {}},
      {"png within side, too many pixels", png_with_size(png_of(4, 4), 16000, 16000), {}},
      {"bmp", bmp, {}},
      {"gif", gif, {}},
      {"jpeg", jpeg, {}},
      {"webp under tight limits", webp_of(64, 64), {.max_side = 32, .max_pixels = 1024}},
      {"svg under tight limits", svg_bytes(), {.max_side = 8, .max_pixels = 64}},
  };
  for (const auto& c : cases) EXPECT_THAT(decode_image(c.bytes, c.limits), ErrorIs(ImageError::TooLarge)) << c.name;
}

TEST(Decode, CorruptAndUnknownInputsAreErrors) {
  EXPECT_THAT(decode_image({}), ErrorIs(ImageError::Empty));
  std::vector<uint8_t> junk = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_THAT(decode_image(junk), ErrorIs(ImageError::UnknownFormat));
  std::string bad_svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect";
  EXPECT_FALSE(decode_image(std::vector<uint8_t>(bad_svg.begin(), bad_svg.end())).has_value());
  auto bmp = bmp_of(4, 4);
  bmp[30] = 1;  // RLE compression
  EXPECT_THAT(decode_image(bmp), ErrorIs(ImageError::Unsupported));

  // Seeded random byte flips after the signature: decoders may accept or refuse, never crash.
  std::mt19937 rng(1234);
  auto all = samples();
  all.push_back({"gif", ImageFormat::Gif, gif_of(16, 16, true), 0, false});
  for (const auto& s : all) {
    for (int round = 0; round < 200; ++round) {
      auto b = s.bytes;
      for (int k = 0; k < 4; ++k) b[8 + rng() % (b.size() - 8)] = uint8_t(rng());
      auto img = decode_image(b);
      if (img) {
        EXPECT_EQ(img->pixels.size(), img->width() * img->height()) << s.name;
      }
    }
  }
}

TEST(ImageLoader, ResolvesBytesAndFilesAndCaches) {
  ImageLoader loader;
  loader.include_bytes("bytes://icon.png", png_of(3, 2));
  auto a = loader.load("bytes://icon.png");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ((*a)->size, (std::array<size_t, 2>{3, 2}));
  auto b = loader.load("bytes://icon.png");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->get(), b->get());  // cached
  loader.include_bytes("bytes://logo.svg", svg_bytes());
  auto small = loader.load("bytes://logo.svg", std::array<uint32_t, 2>{10, 10});
  auto big = loader.load("bytes://logo.svg", std::array<uint32_t, 2>{40, 40});
  ASSERT_THAT(small, IsOk());
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ((*small)->size[0], 10u);
  EXPECT_EQ((*big)->size[0], 40u);
  EXPECT_THAT(loader.load("bytes://missing"), ErrorIs(ImageError::NotFound));
  EXPECT_THAT(loader.load("file:///nonexistent/dir/x.png"), ErrorIs(ImageError::NotFound));
  EXPECT_THAT(loader.load("https://example.org/x.png"), ErrorIs(ImageError::NotFound));
  loader.forget("bytes://icon.png");
  EXPECT_THAT(loader.load("bytes://icon.png"), ErrorIs(ImageError::NotFound));

  auto path = std::string(::testing::TempDir()) + "/loader_test.bmp";
  auto bmp = bmp_of(5, 5);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bmp.data(), 1, bmp.size(), f);
  std::fclose(f);
  auto from_file = loader.load("file://" + path);
  ASSERT_THAT(from_file, IsOk());
  EXPECT_EQ((*from_file)->size, (std::array<size_t, 2>{5, 5}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace platform::gui::image
