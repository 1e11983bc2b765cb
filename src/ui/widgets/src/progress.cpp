#include "velmora/ui/progress.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "velmora/ui/colors.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

constexpr double kTurnsPerSecond = 1.2;
constexpr int kSpinnerPoints = 20;
constexpr double kArc = 250.0 * std::numbers::pi / 180.0;

float radius_for(float size) { return size * 0.5f - 2.0f; }

}  // namespace

std::vector<gui::Pos2> spinner_points(gui::Pos2 centre, float size, double time) {
  const float radius = radius_for(size);
  const double start = time * 2.0 * std::numbers::pi * kTurnsPerSecond;
  std::vector<gui::Pos2> points;
  points.reserve(kSpinnerPoints);
  for (int i = 0; i < kSpinnerPoints; ++i) {
    const double angle = start + double(i) * (kArc / double(kSpinnerPoints - 1));
    points.push_back({centre.x + radius * float(std::cos(angle)), centre.y + radius * float(std::sin(angle))});
  }
  return points;
}

std::vector<gui::Pos2> progress_arc_points(gui::Pos2 centre, float radius, float progress) {
  const float p = std::isnan(progress) ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
  const int n = std::max(1, int(std::ceil(120.0f * p)));
  std::vector<gui::Pos2> points;
  points.reserve(std::size_t(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float angle = p * 2.0f * std::numbers::pi_v<float> * float(i) / float(n);
    points.push_back({centre.x + std::sin(angle) * radius, centre.y - std::cos(angle) * radius});
  }
  return points;
}

void paint_spinner(gui::Ui& ui, gui::Rect rect, float size, gui::Color32 colour) {
  // A hidden spinner asks for nothing, so an idle window can sleep.
  if (!ui.is_rect_visible(rect)) return;
  gui::Context& ctx = ui.ctx();
  ctx.request_repaint_after(gui::Duration(ctx.accessibility_enabled() ? 0.1 : 0.033));
  const double time = ctx.input_mut([](gui::InputState& i) { return i.time(); });
  if (colour.is_transparent()) return;
  ui.painter().add(gui::Shape::line(spinner_points(rect.center(), size, time), {2.0f, colour}));
}

void paint_progress_indicator(gui::Ui& ui, gui::Rect rect, float size, std::optional<float> progress,
                              gui::Color32 colour) {
  if (!progress) {
    paint_spinner(ui, rect, size, colour);
    return;
  }
  if (!ui.is_rect_visible(rect)) return;
  const float radius = radius_for(size);
  const gui::Pos2 centre = rect.center();
  ui.painter().circle_stroke(centre, radius, {2.0f, scaled(colour, 0.3f)});
  if (colour.is_transparent()) return;
  ui.painter().add(gui::Shape::line(progress_arc_points(centre, radius, *progress), {2.0f, colour}));
}

}  // namespace velmora::ui
