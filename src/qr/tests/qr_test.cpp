#include "velmora/qr/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/gui/paint/painter.h"

namespace velmora::qr {
namespace {
namespace fs = std::filesystem;
namespace gui = platform::gui;

// The code as a grey-scale image with its quiet zone, `scale` pixels per module, decoded by zbarimg.
std::string decode_with_zbar(const QrMatrix& m, int scale) {
  const int side = (m.width + 2 * kQuietZone) * scale;
  const fs::path file = fs::temp_directory_path() / ("velmora-qr-" + std::to_string(::getpid()) + ".pgm");
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int py = 0; py < side; ++py) {
      for (int px = 0; px < side; ++px) {
        const int x = px / scale - kQuietZone, y = py / scale - kQuietZone;
        const bool dark = x >= 0 && y >= 0 && x < m.width && y < m.width && m.dark(x, y);
        out.put(dark ? '\0' : '\xff');
      }
    }
  }
  const std::string command = "zbarimg --quiet --raw -Sbinary " + file.string() + " 2>/dev/null";
  std::string decoded;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) decoded.append(buf.data(), n);
    ::pclose(pipe);
  }
  fs::remove(file);
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  return decoded;
}

TEST(QrCode, TheDrawnCodeDecodesToItsText) {
  const std::string pairing = "2@Abc+/DEF123ghi==,Zm9vYmFyYmF6cXV4,cXV1eGJhcmJhemZvbw==,bmV3LWRldmljZS1pZA==";
  const std::string texts[] = {pairing, "https://wa.me/491512345678", "x"};
  for (const auto& text : texts) {
    auto m = qr_matrix(text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->modules.size(), static_cast<std::size_t>(m->width * m->width));
    EXPECT_EQ(decode_with_zbar(*m, 4), text);
  }
  EXPECT_FALSE(qr_matrix(std::string(8000, 'a')).has_value());
  EXPECT_FALSE(qr_matrix(std::string("a\0b", 3)).has_value());
}

TEST(QrCode, ModulesFallOnWholePixelsAndTheCodeIsCentred) {
  struct Case {
    gui::Rect rect;
    int width;
    float ppp;
    std::optional<float> module;
  };
  const Case cases[] = {
      {{{0, 0}, {330, 400}}, 25, 1.5f, 10.0f}, {{{0, 0}, {32, 32}}, 25, 1.0f, std::nullopt},
      {{{0, 0}, {100, 100}}, 25, 1.0f, 3.0f},  {{{0, 0}, {100, 100}}, 25, 2.0f, 3.0f},
      {{{0, 0}, {50, 50}}, 25, 2.0f, 1.5f},
  };
  for (const auto& c : cases) {
    auto l = qr_layout(c.rect, c.width, c.ppp);
    ASSERT_EQ(l.has_value(), c.module.has_value()) << c.width << " " << c.ppp;
    if (!l) continue;
    EXPECT_FLOAT_EQ(l->module, *c.module);
    EXPECT_FLOAT_EQ(l->module * c.ppp, std::round(l->module * c.ppp));
    EXPECT_FLOAT_EQ(l->square.center().x, c.rect.center().x);
    EXPECT_FLOAT_EQ(l->square.center().y, c.rect.center().y);
  }
  auto l = qr_layout({{0, 0}, {330, 400}}, 25, 1.5f).value();
  EXPECT_FLOAT_EQ(l.square.min.y, 35.0f);
  EXPECT_FLOAT_EQ(l.square.width(), 330.0f);
}

TEST(QrCode, DarkRunsMergeAlongRows) {
  QrMatrix m{3, {1, 1, 1, 0, 1, 0, 1, 0, 1}};
  EXPECT_EQ(dark_runs(m), (std::vector<QrRun>{{0, 0, 3}, {1, 1, 2}, {2, 0, 1}, {2, 2, 3}}));
  gui::GraphicLayers layers;
  gui::Painter painter(layers, gui::LayerId::background(), gui::Rect::everything());
  paint_qr_code(painter, 1.0f, {{0, 0}, {110, 110}}, m, gui::Color32::from_rgb(0, 0, 0),
                gui::Color32::from_rgb(255, 255, 255));
  // The light square and one rectangle per run.
  EXPECT_EQ(painter.layer_size(), 5u);
  gui::Painter small(layers, gui::LayerId::debug(), gui::Rect::everything());
  paint_qr_code(small, 1.0f, {{0, 0}, {10, 10}}, m, {}, {});
  EXPECT_EQ(small.layer_size(), 0u);
}

}  // namespace
}  // namespace velmora::qr
