#include <cmath>
#include <map>

#include "platform/gui/widgets/widgets.h"

namespace platform::gui {
namespace {

// Textures made from uris, kept while the context's memory holds them.
struct UriTextures {
  std::shared_ptr<image::ImageLoader> loader = std::make_shared<image::ImageLoader>();
  std::map<std::pair<std::string, std::array<uint32_t, 2>>, image::TextureHandle> textures;
  std::map<std::pair<std::string, std::array<uint32_t, 2>>, Vec2> sizes;
  std::map<std::string, image::ImageError> failed;
};
const Id kUriTextures = Id::make("platform::gui::uri_textures");

UriTextures& uri_textures(Context& ctx) {
  return ctx.memory_mut(
      [](Memory& m) -> UriTextures& { return m.data.get_temp_mut_or_default<UriTextures>(kUriTextures); });
}

Vec2 fitted(Vec2 source, std::optional<Vec2> exact, Vec2 max, bool keep) {
  Vec2 size = source;
  if (exact) {
    if (keep && source.x > 0 && source.y > 0) {
      float s = std::min(exact->x / source.x, exact->y / source.y);
      size = source * s;
    } else {
      size = *exact;
    }
  }
  if (size.x > max.x || size.y > max.y) {
    if (keep && size.x > 0 && size.y > 0) {
      size = size * std::min(max.x / size.x, max.y / size.y);
    } else {
      size = size.min(max);
    }
  }
  return size;
}

}  // namespace

std::shared_ptr<image::ImageLoader> image_loader(Context& ctx) { return uri_textures(ctx).loader; }

Image Image::from_texture(TextureId id, Vec2 size) {
  Image i;
  i.texture_ = id;
  i.texture_size_ = size;
  return i;
}

Image Image::from_uri(std::string uri) {
  Image i;
  i.uri_ = std::move(uri);
  return i;
}

std::optional<std::pair<TextureId, Vec2>> Image::load_for_size(Context& ctx, Vec2 size) const {
  if (texture_) return std::make_pair(*texture_, texture_size_);
  UriTextures& u = uri_textures(ctx);
  if (u.failed.contains(uri_)) return std::nullopt;
  float ppp = ctx.pixels_per_point();
  std::array<uint32_t, 2> hint{uint32_t(std::ceil(std::max(size.x, 1.0f) * ppp)),
                               uint32_t(std::ceil(std::max(size.y, 1.0f) * ppp))};
  auto key = std::make_pair(uri_, hint);
  auto it = u.textures.find(key);
  if (it != u.textures.end()) return std::make_pair(it->second.id(), u.sizes.at(key));
  auto img = u.loader->load(uri_, hint);
  if (!img) {
    u.failed.emplace(uri_, img.error());
    return std::nullopt;
  }
  Vec2 source{(*img)->source_size[0] / ppp, (*img)->source_size[1] / ppp};
  auto handle = image::load_texture(ctx.tex_manager(), uri_, **img, options_);
  TextureId id = handle.id();
  u.textures.emplace(key, std::move(handle));
  u.sizes.emplace(key, source);
  return std::make_pair(id, source);
}

Response Image::show(Ui& ui) const {
  Context& ctx = ui.ctx();
  Vec2 want =
      exact_.value_or(texture_ ? texture_size_ : Vec2{ui.spacing().interact_size.y, ui.spacing().interact_size.y});
  auto loaded = load_for_size(ctx, want.min(max_size_));
  Vec2 source = loaded ? loaded->second : want;
  Vec2 size = fitted(source, exact_, max_size_, keep_aspect_);
  auto [rect, resp] = ui.allocate_exact_size(size, sense_);
  if (ui.is_rect_visible(rect)) {
    if (!loaded) {
      // Could not be read: a framed mark in its place.
      ui.painter().rect_stroke(rect, radius_, ui.visuals().widgets.noninteractive.bg_stroke);
      auto g =
          ctx.fonts()->layout("\u26A0", ui.style().font(TextStyle::Body), ui.visuals().error_fg_color, rect.width());
      ui.painter().galley(round_to_gui(rect.center() - g->size() / 2), g, ui.visuals().error_fg_color);
    } else if (angle_ == 0.0f) {
      RectShape s;
      s.rect = rect;
      s.corner_radius = radius_;
      s.fill = tint_;
      s.texture = loaded->first;
      s.uv = uv_;
      ui.painter().add(Shape(s));
    } else {
      Mesh m;
      m.texture_id = loaded->first;
      float c = std::cos(angle_), sn = std::sin(angle_);
      Pos2 o = rect.center();
      auto rot = [&](Pos2 p) {
        return Pos2{o.x + c * (p.x - o.x) - sn * (p.y - o.y), o.y + sn * (p.x - o.x) + c * (p.y - o.y)};
      };
      m.add_rect_with_uv(rect, uv_, tint_);
      for (auto& v : m.vertices) v.pos = rot(v.pos);
      ui.painter().add(Shape(std::move(m)));
    }
  }
  resp.widget_info([&] { return a11y::WidgetInfo::labeled(a11y::Role::Image, ui.is_enabled(), alt_); });
  return resp;
}

}  // namespace platform::gui
