#include "velmora/ui/card.h"

#include <algorithm>
#include <cmath>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/logo.h"
#include "velmora/ui/progress.h"

namespace velmora::ui {
namespace gui = platform::gui;
namespace {

constexpr float kFirstHeight = 560;

float round_to_32nd(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace

void vertical_gradient(gui::Ui& ui, gui::Rect rect, gui::Color32 top, gui::Color32 bottom) {
  gui::Mesh mesh;
  mesh.colored_vertex(rect.left_top(), top);
  mesh.colored_vertex(rect.right_top(), top);
  mesh.colored_vertex(rect.right_bottom(), bottom);
  mesh.colored_vertex(rect.left_bottom(), bottom);
  mesh.add_triangle(0, 1, 2);
  mesh.add_triangle(0, 2, 3);
  ui.painter().add(gui::Shape(std::move(mesh)));
}

void status_row(gui::Ui& ui, gui::Color32 colour, const std::string& text) {
  ui.horizontal([&](gui::Ui& row) {
    const gui::FontId font = font_of(Weight::Medium, 14);
    const auto galley = row.ctx().layout(gui::LayoutJob::simple_singleline(text, font, row.text_color()));
    const float lead = std::max(0.0f, (row.available_width() - (galley->size().x + 32.0f)) / 2.0f);
    row.add_space(round_to_32nd(lead));
    auto [rect, response] = row.allocate_exact_size({18, 18}, gui::Sense::hover());
    (void)response;
    if (row.is_rect_visible(rect)) paint_spinner(row, rect, 18, colour);
    gui::Label(text).font(font).color(row.text_color()).truncate().selectable(false).show(row);
  });
}

gui::Rect card_rect(gui::Rect area, float remembered) {
  const float w = std::clamp(area.width() - 24.0f, 0.0f, 460.0f);
  float h = remembered;
  if (!std::isnan(remembered)) h = std::max(0.0f, std::min(remembered, area.height() - 24.0f));
  return gui::Rect::from_center_size(area.center(), {w, h});
}

void sign_in_card(gui::Ui& ui, const CardEnv& env, const std::function<void(gui::Ui&)>& content) {
  const auto& p = env.palette;
  const gui::Rect area = ui.max_rect();
  vertical_gradient(ui, area, lerp_color(p.window, p.accent, 0.1f), p.window);
  const gui::Id key = gui::Id::make(std::string(env.id) + "-card-height");
  const float remembered = ui.ctx().get_temp<float>(key).value_or(kFirstHeight);
  const gui::Rect rect = card_rect(area, remembered);
  gui::Ui card = ui.child_ui(rect, gui::Layout::top_down(gui::Align::Center), gui::Id::make(env.id, "card"));
  gui::Frame frame;
  frame.fill = p.panel;
  frame.stroke = gui::Stroke{1.0f, p.outline};
  frame.corner_radius = gui::CornerRadius::same(16);
  frame.inner_margin = gui::Margin::same(32);
  frame.shadow = gui::Shadow{0, 16, 48, 0, p.shadow};
  auto shown = frame.show(card, [&](gui::Ui& inner) {
    inner.set_width(std::max(0.0f, rect.width() - 64.0f));
    inner.spacing_mut().item_spacing.y = 8;
    auto [mark, r] = inner.allocate_exact_size({64, 64}, gui::Sense::hover());
    (void)r;
    paint_logo_mark(inner, mark.center().x, mark.center().y, 64);
    inner.add_space(4);
    gui::Label("Velmora").font(font_of(Weight::Bold, 28)).color(p.text).truncate().selectable(false).show(inner);
    gui::Label(env.subtitle)
        .font(gui::FontId::proportional(14.5f))
        .color(p.secondary)
        .truncate()
        .selectable(false)
        .show(inner);
    inner.add_space(16);
    content(inner);
  });
  const float measured = shown.response.rect.height();
  if (std::isnan(remembered) || std::abs(measured - remembered) > 2.0f) {
    ui.ctx().insert_temp(key, std::round(measured));
    ui.ctx().request_repaint();
  }
}

bool link_label(gui::Ui& ui, const std::string& text, gui::Color32 colour) {
  const gui::FontId font = font_of(Weight::Medium, 13);
  gui::Response r = gui::Label(text)
                        .font(font)
                        .color(colour)
                        .truncate()
                        .selectable(false)
                        .sense(gui::Sense::click_only())
                        .role(gui::a11y::Role::Link)
                        .show(ui);
  if (r.hovered) {
    const float y = r.rect.max.y - 1.0f;
    ui.painter().line_segment({r.rect.min.x, y}, {r.rect.max.x, y}, gui::Stroke{1.0f, colour});
    ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  }
  return r.clicked;
}

}  // namespace velmora::ui
