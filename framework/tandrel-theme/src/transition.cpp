#include "tandrel/theme/transition.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

namespace tandrel::theme {
namespace {

namespace gui = platform::gui;

// Marks the screenshot this module asked for among the frame's events.
constexpr std::uint64_t kMarker = 0x7468656d652d7478;  // "theme-tx"

const gui::LayerId& layer() {
  static const gui::LayerId id{gui::Order::Debug, gui::Id::make("tandrel-theme-transition")};
  return id;
}

float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

gui::Rect snapped(gui::Rect r) { return {{snap(r.min.x), snap(r.min.y)}, {snap(r.max.x), snap(r.max.y)}}; }

struct MeshBuilder {
  gui::Rect screen;
  gui::Mesh mesh;

  std::uint32_t vertex(gui::Pos2 p, bool opaque) {
    const float w = std::max(1.0f, screen.width()), h = std::max(1.0f, screen.height());
    const gui::Pos2 uv{(p.x - screen.min.x) / w, (p.y - screen.min.y) / h};
    mesh.vertices.push_back({p, uv, opaque ? gui::Color32::white() : gui::Color32::transparent()});
    return std::uint32_t(mesh.vertices.size() - 1);
  }
  // Two triangles (first, second, third) and (first, third, fourth).
  void quad(gui::Pos2 a, bool a_opaque, gui::Pos2 b, bool b_opaque, gui::Pos2 c, bool c_opaque, gui::Pos2 d,
            bool d_opaque) {
    const std::uint32_t i = vertex(a, a_opaque), j = vertex(b, b_opaque), k = vertex(c, c_opaque),
                        l = vertex(d, d_opaque);
    mesh.add_triangle(i, j, k);
    mesh.add_triangle(i, k, l);
  }
};

}  // namespace

gui::Mesh split_mesh(gui::Rect screen, float p, gui::TextureId texture) {
  MeshBuilder m{screen, {}};
  m.mesh.texture_id = texture;
  const float e = p < 0.5f ? 4 * p * p * p : 1 - std::pow(2 - 2 * p, 3.0f) / 2;
  const float w = screen.width(), h = screen.height(), cx = screen.center().x;
  const float s = 0.09f * h;
  const float big_d = s + w / 2 + 4;
  const float d = e * big_d;
  const float top = screen.min.y, bottom = screen.max.y;
  for (const float f : {-1.0f, 1.0f}) {
    auto at_top = [&](float shift) { return gui::Pos2{cx + s + f * d + shift, top}; };
    auto at_bottom = [&](float shift) { return gui::Pos2{cx - s + f * d + shift, bottom}; };
    // The feather: from the edge (the new theme) to one point outwards (the screenshot).
    m.quad(at_top(0), false, at_top(f), true, at_bottom(f), true, at_bottom(0), false);
    const float far = f * (big_d + 1 + d);
    m.quad(at_top(f), true, at_top(far), true, at_bottom(far), true, at_bottom(f), true);
  }
  return std::move(m.mesh);
}

gui::Mesh circle_mesh(gui::Rect screen, float p, gui::TextureId texture) {
  MeshBuilder m{screen, {}};
  m.mesh.texture_id = texture;
  const gui::Pos2 c = screen.center();
  const float r = std::hypot(screen.width() / 2, screen.height() / 2);
  const float g = (r + 48) * (1 - std::pow(1 - p, 3.0f));
  constexpr int kSteps = 96;
  for (const auto& [radius, opaque] : {std::pair{g, false}, std::pair{g + 48, true}, std::pair{r + 96, true}}) {
    for (int i = 0; i < kSteps; ++i) {
      const float a = float(i) / kSteps * 2 * std::numbers::pi_v<float>;
      m.vertex({c.x + radius * std::cos(a), c.y + radius * std::sin(a)}, opaque);
    }
  }
  for (std::uint32_t ring = 0; ring < 2; ++ring) {
    const std::uint32_t base = ring * kSteps, next = base + kSteps;
    for (std::uint32_t i = 0; i + 1 < kSteps; ++i) {
      m.mesh.add_triangle(base + i, next + i, next + i + 1);
      m.mesh.add_triangle(base + i, next + i + 1, base + i + 1);
    }
    m.mesh.add_triangle(base + kSteps - 1, next + kSteps - 1, next);
    m.mesh.add_triangle(base + kSteps - 1, next, base);
  }
  return std::move(m.mesh);
}

void ThemeTransition::begin(gui::Context& ctx) {
  if (phase_ == Phase::Capturing) return;
  ctx.send_viewport_cmd(gui::viewport_command::Screenshot{kMarker});
  free_texture();
  phase_ = Phase::Capturing;
  since_ = ctx.input_mut([](gui::InputState& in) { return in.time(); });
  ctx.request_repaint();
}

bool ThemeTransition::poll(gui::Context& ctx) {
  if (phase_ != Phase::Capturing) return false;
  auto [now, shot] = ctx.input_mut([](gui::InputState& in) {
    std::shared_ptr<const gui::ColorImage> found;
    for (const gui::Event& e : in.events()) {
      const auto* s = std::get_if<gui::ScreenshotEvent>(&e);
      if (s != nullptr && s->user_data == kMarker && s->image) {
        found = s->image;
        break;
      }
    }
    return std::pair{in.time(), found};
  });
  if (shot) {
    textures_ = ctx.tex_manager();
    texture_ = textures_->alloc("tandrel-theme-transition", gui::ColorImage(*shot), gui::TextureOptions::linear());
    phase_ = Phase::Showing;
    since_ = now;
    ctx.request_repaint();
    return false;
  }
  if (now - since_ > kCaptureTimeout) {
    phase_ = Phase::Idle;
    return false;
  }
  ctx.request_repaint();
  return true;
}

void ThemeTransition::paint(gui::Context& ctx) {
  if (phase_ != Phase::Showing || !texture_) return;
  const double now = ctx.input_mut([](gui::InputState& in) { return in.time(); });
  const double elapsed = now - since_;
  const double duration = circle ? kCircleSeconds : kSplitSeconds;
  if (elapsed >= duration) {
    free_texture();
    phase_ = Phase::Idle;
    return;
  }
  const gui::Rect screen = snapped(ctx.screen_rect());
  const float p = float(std::clamp(elapsed / duration, 0.0, 1.0));
  gui::Mesh mesh = circle ? circle_mesh(screen, p, *texture_) : split_mesh(screen, p, *texture_);
  ctx.layer_painter(layer()).add(gui::Shape(std::move(mesh)));
  ctx.request_repaint();
}

void ThemeTransition::reset() {
  free_texture();
  phase_ = Phase::Idle;
  circle = false;
}

void ThemeTransition::free_texture() {
  if (texture_ && textures_) textures_->free(*texture_);
  texture_.reset();
  textures_.reset();
}

}  // namespace tandrel::theme
