#include "velmora/ui/icons.h"

#include <array>
#include <numeric>

namespace velmora::theme {
namespace icon_table {
extern const std::array<std::string_view, kIconCount> kNames;
extern const std::array<std::string_view, kIconCount> kSvgs;
}  // namespace icon_table

namespace {

std::array<std::string, kIconCount> make_uris() {
  std::array<std::string, kIconCount> uris;
  for (std::size_t i = 0; i < kIconCount; ++i)
    uris[i] = "bytes://velmora-icon-" + std::string(icon_table::kNames[i]) + ".svg";
  return uris;
}

const std::array<std::string, kIconCount>& uris() {
  static const std::array<std::string, kIconCount> table = make_uris();
  return table;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view icon_name(Icon icon) { return icon_table::kNames.at(std::size_t(icon)); }
std::string_view icon_uri(Icon icon) { return uris().at(std::size_t(icon)); }
std::span<const std::uint8_t> icon_svg(Icon icon) { return bytes_of(icon_table::kSvgs.at(std::size_t(icon))); }

std::optional<std::span<const std::uint8_t>> IconLoader::load(std::string_view uri) {
  for (std::size_t i = 0; i < kIconCount; ++i)
    if (uris()[i] == uri) return bytes_of(icon_table::kSvgs[i]);
  return std::nullopt;
}

std::size_t IconLoader::byte_size() {
  return std::accumulate(icon_table::kSvgs.begin(), icon_table::kSvgs.end(), std::size_t{0},
                         [](std::size_t sum, std::string_view s) { return sum + s.size(); });
}

void IconLoader::install(platform::gui::image::ImageLoader& loader) {
  for (std::size_t i = 0; i < kIconCount; ++i) {
    auto bytes = bytes_of(icon_table::kSvgs[i]);
    loader.include_bytes(uris()[i], {bytes.begin(), bytes.end()});
  }
}

}  // namespace velmora::theme

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

const gui::Id kImageUses = gui::Id::make("velmora::ui::image_uses");

}  // namespace

void paint_icon(gui::Ui& ui, theme::Icon icon, gui::Rect rect, float side, gui::Color32 tint) {
  const gui::Rect square = gui::Rect::from_center_size(rect.center(), {side, side});
  gui::TextureOptions options;
  options.magnification = gui::TextureFilter::Linear;
  options.minification = gui::TextureFilter::Linear;
  const auto image = gui::Image::from_uri(std::string(theme::icon_uri(icon)))
                         .texture_options(options)
                         .uv({{0, 0}, {1, 1}})
                         .fit_to_exact_size({side, side})
                         .maintain_aspect_ratio(true)
                         .tint(tint);
  // Painting only: while the picture is not rasterised yet nothing is drawn.
  auto loaded = image.load_for_size(ui.ctx(), square.size());
  if (!loaded || !ui.is_rect_visible(square)) return;
  ui.painter().image(loaded->first, square, {{0, 0}, {1, 1}}, tint);
}

std::string file_image_uri(const std::string& path) {
  return path.starts_with('/') ? "file://" + path : "file:///" + path;
}

gui::Image file_image(gui::Ui& ui, const std::string& path) {
  std::string uri = file_image_uri(path);
  image_use_registry(ui.ctx())->record(uri, ui.ctx().cumulative_pass_nr());
  return gui::Image::from_uri(std::move(uri));
}

void ImageUseRegistry::record(const std::string& uri, std::uint64_t pass) {
  std::lock_guard lock(mu_);
  last_pass_[uri] = pass;
}

std::map<std::string, std::uint64_t> ImageUseRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return last_pass_;
}

std::vector<std::string> ImageUseRegistry::take_unused_before(std::uint64_t pass) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  std::erase_if(last_pass_, [&](const auto& kv) {
    if (kv.second >= pass) return false;
    gone.push_back(kv.first);
    return true;
  });
  return gone;
}

std::shared_ptr<ImageUseRegistry> image_use_registry(gui::Context& ctx) {
  return ctx.memory_mut([](gui::Memory& m) {
    return m.data.get_temp_mut_or_insert_with<std::shared_ptr<ImageUseRegistry>>(kImageUses,
                                                                                 std::make_shared<ImageUseRegistry>());
  });
}

}  // namespace velmora::ui
