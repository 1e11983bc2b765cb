#include "velmora/ui/logo.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tandrel/icons/icons.h"
#include "velmora/ui/pieces.h"

namespace velmora::ui {
namespace gui = platform::gui;
namespace {

constexpr std::string_view kSimpleMark =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><circle cx="64" cy="64" r="62" fill="#00a884"/>)svg"
    R"svg(<path d="M64 34c-17 0-30 12-30 27 0 6 2 11 6 16l-4 15 15-5c4 2 8 3 13 3 17 0 30-12 30-27S81 34 64 34z" )svg"
    R"svg(fill="none" stroke="#0b0e0c" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)svg";

constexpr std::string_view kDetailedMark =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><defs>)svg"
    R"svg(<linearGradient id="o" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#009676"/>)svg"
    R"svg(<stop offset="1" stop-color="#006b55"/></linearGradient>)svg"
    R"svg(<linearGradient id="i" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3ed3b0"/>)svg"
    R"svg(<stop offset="0.55" stop-color="#00a884"/><stop offset="1" stop-color="#008e70"/></linearGradient>)svg"
    R"svg(<linearGradient id="r" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#b9f3e4"/>)svg"
    R"svg(<stop offset="1" stop-color="#00574a"/></linearGradient></defs>)svg"
    R"svg(<circle cx="64" cy="64" r="62" fill="url(#o)"/><circle cx="64" cy="64" r="54.4" fill="url(#i)"/>)svg"
    R"svg(<circle cx="64" cy="64" r="55" fill="none" stroke="url(#r)" stroke-width="1.2"/>)svg"
    R"svg(<g fill="none" stroke="#000" stroke-linecap="round" stroke-linejoin="round">)svg"
    R"svg(<path id="b" d="M64 36c-16.6 0-29 11.6-29 26 0 5.8 2 10.9 5.6 15.2l-3.9 14 14.4-4.6c3.8 1.8 8.2 2.8 12.9 2.8 )svg"
    R"svg(16.6 0 29-11.6 29-26.2S80.6 36 64 36z" stroke-opacity="0.05" stroke-width="9" transform="translate(0 2)"/>)svg"
    R"svg(<use href="#b" stroke-opacity="0.06" stroke-width="7"/><use href="#b" stroke-opacity="0.07" )svg"
    R"svg(stroke-width="5"/><use href="#b" stroke-opacity="0.08" stroke-width="3.5"/></g>)svg"
    R"svg(<path d="M64 36c-16.6 0-29 11.6-29 26 0 5.8 2 10.9 5.6 15.2l-3.9 14 14.4-4.6c3.8 1.8 8.2 2.8 12.9 2.8 )svg"
    R"svg(16.6 0 29-11.6 29-26.2S80.6 36 64 36z" fill="none" stroke="#0b0e0c" stroke-width="2.25" )svg"
    R"svg(stroke-linecap="round" stroke-linejoin="round"/></svg>)svg";

}  // namespace

std::string_view logo_svg(std::uint32_t pixels) noexcept { return pixels < 40 ? kSimpleMark : kDetailedMark; }

std::uint32_t logo_pixels(float pixels_per_point, float size) noexcept {
  const float px = std::round(pixels_per_point * size);
  if (!(px >= 1.0f)) return 1;
  return px > 1e9f ? 1000000000u : static_cast<std::uint32_t>(px);
}

void paint_logo_mark(gui::Ui& ui, float centre_x, float centre_y, float size) {
  gui::Context& ctx = ui.ctx();
  const std::uint32_t px = logo_pixels(ctx.pixels_per_point(), size);
  const gui::Id key = gui::Id::make("velmora-mark", px);
  auto texture = ctx.get_temp<gui::image::TextureHandle>(key);
  if (!texture) {
    auto image = tandrel::icons::rasterize_svg(logo_svg(px), px);
    texture = upload_texture(ctx, "velmora-mark-" + std::to_string(px),
                             image ? std::move(*image) : tandrel::icons::fallback_disc_image(px));
    ctx.insert_temp(key, *texture);
  }
  const gui::Rect square = gui::Rect::from_center_size({centre_x, centre_y}, gui::Vec2::splat(size));
  ui.painter().image(texture->id(), square, gui::Rect{{0, 0}, {1, 1}}, gui::Color32::white());
}

}  // namespace velmora::ui
