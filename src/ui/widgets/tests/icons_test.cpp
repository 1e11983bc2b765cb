#include "velmora/ui/icons.h"

#include <gtest/gtest.h>

#include <set>

#include "tandrel/icons/icons.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using theme::Icon;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(Icons, NamesAndUrisFollowTheEnum) {
  struct Case {
    Icon icon;
    std::uint8_t number;
    std::string_view uri;
  };
  const Case cases[] = {
      {Icon::Archive, 0, "bytes://velmora-icon-archive.svg"},
      {Icon::Check, 7, "bytes://velmora-icon-lucide-check.svg"},
      {Icon::DeliveryTicks, 20, "bytes://velmora-icon-delivery-ticks.svg"},
      {Icon::Search, 69, "bytes://velmora-icon-lucide-search.svg"},
      {Icon::Users, 87, "bytes://velmora-icon-lucide-users.svg"},
      {Icon::X, 94, "bytes://velmora-icon-lucide-x.svg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::uint8_t(c.icon), c.number) << c.uri;
    EXPECT_EQ(theme::icon_uri(c.icon), c.uri);
  }
  std::set<std::string_view> uris;
  for (std::size_t i = 0; i < theme::kIconCount; ++i) uris.insert(theme::icon_uri(Icon(i)));
  EXPECT_EQ(uris.size(), theme::kIconCount) << "every URI is its own";
}

TEST(Icons, DocumentsAreWhite24UnitDrawings) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < theme::kIconCount; ++i) {
    const std::string_view svg = as_text(theme::icon_svg(Icon(i)));
    const std::string_view name = theme::icon_name(Icon(i));
    total += svg.size();
    EXPECT_TRUE(svg.starts_with("<svg ")) << name;
    EXPECT_TRUE(svg.ends_with("</svg>")) << name;
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string_view::npos) << name;
    EXPECT_NE(svg.find("stroke=\"#ffffff\""), std::string_view::npos) << name;
    EXPECT_EQ(svg.find("currentColor"), std::string_view::npos) << name;
    EXPECT_EQ(svg.find('\n'), std::string_view::npos) << name;
  }
  EXPECT_EQ(theme::IconLoader::byte_size(), total);
  const std::string_view fill = as_text(theme::icon_svg(Icon::StarFill));
  EXPECT_NE(fill.find("fill=\"#ffffff\""), std::string_view::npos);
  EXPECT_NE(fill.find("stroke-width=\"1\""), std::string_view::npos);
  EXPECT_NE(as_text(theme::icon_svg(Icon::ViewOnce)).find("stroke-width=\"1.8\""), std::string_view::npos);
  EXPECT_NE(as_text(theme::icon_svg(Icon::DeliveryTick)).find("M4.75 13 9.25 17.5 19.25 6.5"), std::string_view::npos);
}

TEST(Icons, TheLoaderAnswersOnlyItsOwnUris) {
  auto x = theme::IconLoader::load("bytes://velmora-icon-lucide-x.svg");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(as_text(*x), as_text(theme::icon_svg(Icon::X)));
  EXPECT_EQ(theme::IconLoader::mime_type(), "image/svg+xml");
  for (std::string_view other : {"bytes://velmora-icon-nothing.svg", "bytes://velmora-icon-lucide-x.sv", "file:///x",
                                 "", "bytes://tandrel-titlebar-x.svg"})
    EXPECT_FALSE(theme::IconLoader::load(other).has_value()) << other;
}

TEST(Icons, EveryIconRasterisesToWhitePixels) {
  for (std::size_t i = 0; i < theme::kIconCount; ++i) {
    const std::string_view name = theme::icon_name(Icon(i));
    for (std::uint32_t size : {16u, 48u}) {
      auto img = tandrel::icons::rasterize_svg(as_text(theme::icon_svg(Icon(i))), size);
      ASSERT_TRUE(img.has_value()) << name;
      std::size_t painted = 0;
      bool white = true;
      for (std::size_t y = 0; y < size; ++y) {
        for (std::size_t x = 0; x < size; ++x) {
          const gui::Color32 c = img->at(x, y);
          if (c.a == 0) continue;
          ++painted;
          // Premultiplied white: every channel equals alpha, so a tint shows exactly.
          white = white && c.r == c.a && c.g == c.a && c.b == c.a;
        }
      }
      EXPECT_GT(painted, size) << name << " at " << size;
      EXPECT_TRUE(white) << name;
    }
  }
}

TEST(Icons, PaintIconDrawsTheRasterisedIconTintedIntoTheSquare) {
  testing::Screen s;
  theme::IconLoader::install(*gui::image_loader(s.ctx));
  const gui::Color32 read{83, 189, 235, 255};
  auto out = s.frame([&](gui::Ui& ui) { paint_icon(ui, Icon::DeliveryTicks, {{10, 10}, {50, 30}}, 16, read); });
  const gui::RectShape* image = nullptr;
  for (const auto& c : out.shapes)
    if (const auto* r = std::get_if<gui::RectShape>(&c.shape.v); r && r->texture) image = r;
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->rect, (gui::Rect{{22, 12}, {38, 28}}));
  EXPECT_EQ(image->fill, read) << "the tint";
  auto meta = s.ctx.tex_manager()->meta(*image->texture);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size, (std::array<size_t, 2>{16, 16})) << "rasterised at the size shown";
  auto hidden = s.frame([&](gui::Ui& ui) {
    ui.set_clip_rect({{200, 200}, {210, 210}});
    paint_icon(ui, Icon::DeliveryTicks, {{10, 10}, {50, 30}}, 16, read);
  });
  EXPECT_TRUE(hidden.shapes.empty());
}

TEST(FileImages, UrisAndTheUseRegistry) {
  EXPECT_EQ(file_image_uri("/home/u/a.jpg"), "file:///home/u/a.jpg");
  EXPECT_EQ(file_image_uri("C:\\p\\a.jpg"), "file:///C:\\p\\a.jpg");
  testing::Screen s;
  s.frame([](gui::Ui& ui) {
    (void)file_image(ui, "/tmp/one.png");
    (void)file_image(ui, "/tmp/one.png");
  });
  const std::uint64_t first = s.ctx.cumulative_pass_nr();
  auto uses = image_use_registry(s.ctx)->snapshot();
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses.at("file:///tmp/one.png"), first);
  s.frame([](gui::Ui& ui) { (void)file_image(ui, "/tmp/two.png"); });
  auto gone = image_use_registry(s.ctx)->take_unused_before(s.ctx.cumulative_pass_nr());
  EXPECT_EQ(gone, std::vector<std::string>{"file:///tmp/one.png"});
  EXPECT_EQ(image_use_registry(s.ctx)->snapshot().size(), 1u);
}

}  // namespace
}  // namespace velmora::ui
