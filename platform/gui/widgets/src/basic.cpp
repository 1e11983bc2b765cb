#include <cmath>
#include <numbers>

#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/widgets.h"

namespace platform::gui {
namespace {

// The look of a widget in its state this pass.
const WidgetVisuals& visuals_for(const Ui& ui, const Response& r, bool open = false) {
  const WidgetsVisuals& w = ui.visuals().widgets;
  if (!r.enabled) return w.noninteractive;
  if (r.is_pointer_button_down_on || r.dragged) return w.active;
  if (open) return w.open;
  if (r.hovered || r.has_focus) return w.hovered;
  return w.inactive;
}

std::shared_ptr<const Galley> text_galley(Ui& ui, const std::string& text, TextStyle style) {
  return ui.ctx().fonts()->layout_delayed_color(text, ui.style().font(style), std::numeric_limits<float>::infinity());
}

// A focused widget shows a ring so keyboard users see where they are.
void focus_ring(Ui& ui, const Response& r, CornerRadius radius) {
  if (r.has_focus)
    ui.painter().rect_stroke(r.rect.expand(2), radius, ui.visuals().selection.stroke, StrokeKind::Outside);
}

// Icon box plus text, the shape of checkboxes and radio buttons.
std::pair<Response, Rect> icon_and_text(Ui& ui, const std::string& text, std::shared_ptr<const Galley>& galley) {
  const Spacing& sp = ui.spacing();
  galley = text_galley(ui, text, TextStyle::Button);
  float w = sp.icon_width + (text.empty() ? 0 : sp.icon_spacing + galley->size().x);
  float h = std::max({sp.interact_size.y, galley->size().y, sp.icon_width});
  auto [rect, resp] = ui.allocate_exact_size({w, h}, Sense::click_only());
  Rect icon = Rect::from_min_size({rect.min.x, rect.center().y - sp.icon_width / 2}, Vec2::splat(sp.icon_width));
  return {resp, icon};
}

}  // namespace

Response Button::show(Ui& ui) const {
  const Style& style = ui.style();
  const Vec2 pad = style.spacing.button_padding;
  auto galley = font_ ? ui.ctx().fonts()->layout_delayed_color(text_, *font_, std::numeric_limits<float>::infinity())
                      : text_galley(ui, text_, TextStyle::Button);
  Vec2 size = (galley->size() + pad * 2).max(min_size_);
  size.y = std::max(size.y, style.spacing.interact_size.y);
  auto [rect, resp] = ui.allocate_exact_size(size, Sense::click_only());
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp);
    bool framed = frame_.value_or(style.visuals.button_frame);
    CornerRadius radius = radius_.value_or(w.corner_radius);
    if (selected_) {
      ui.painter().rect(rect.expand(w.expansion), radius, style.visuals.selection.bg_fill,
                        style.visuals.selection.stroke);
    } else if (framed) {
      ui.painter().rect(rect.expand(w.expansion), radius, fill_.value_or(w.weak_bg_fill),
                        stroke_.value_or(w.bg_stroke));
    }
    Color32 color = selected_ ? style.visuals.selection.stroke.color : w.text_color();
    Pos2 at = round_to_gui(rect.center() - galley->size() / 2);
    ui.painter().galley(at, galley, color);
    focus_ring(ui, resp, radius);
  }
  resp.widget_info([&] { return a11y::WidgetInfo::labeled(a11y::Role::Button, ui.is_enabled(), text_); });
  return resp;
}

Response button(Ui& ui, const std::string& text) { return Button(text).show(ui); }

Response checkbox(Ui& ui, bool& checked, const std::string& text) {
  std::shared_ptr<const Galley> galley;
  auto [resp, icon] = icon_and_text(ui, text, galley);
  if (resp.clicked) {
    checked = !checked;
    resp.mark_changed();
  }
  if (ui.is_rect_visible(resp.rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp);
    ui.painter().rect(icon.expand(w.expansion), w.corner_radius, w.bg_fill, w.bg_stroke);
    if (checked) {
      Rect in = icon.shrink(3);
      ui.painter().add(Shape::line({{in.min.x, in.center().y}, {in.center().x, in.max.y}, {in.max.x, in.min.y}},
                                   {2.0f, w.text_color()}));
    }
    ui.painter().galley(
        round_to_gui(Pos2{icon.max.x + ui.spacing().icon_spacing, resp.rect.center().y - galley->size().y / 2}), galley,
        w.text_color());
    focus_ring(ui, resp, w.corner_radius);
  }
  bool on = checked;
  resp.widget_info([&] { return a11y::WidgetInfo::selected_labeled(a11y::Role::Checkbox, ui.is_enabled(), on, text); });
  return resp;
}

Response radio(Ui& ui, bool checked, const std::string& text) {
  std::shared_ptr<const Galley> galley;
  auto [resp, icon] = icon_and_text(ui, text, galley);
  if (ui.is_rect_visible(resp.rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp);
    float r = icon.width() / 2;
    ui.painter().add(Shape(CircleShape{icon.center(), r + w.expansion, w.bg_fill, w.bg_stroke}));
    if (checked) ui.painter().circle_filled(icon.center(), r * 0.45f, w.text_color());
    ui.painter().galley(
        round_to_gui(Pos2{icon.max.x + ui.spacing().icon_spacing, resp.rect.center().y - galley->size().y / 2}), galley,
        w.text_color());
    focus_ring(ui, resp, CornerRadius::same(uint8_t(r)));
  }
  resp.widget_info(
      [&] { return a11y::WidgetInfo::selected_labeled(a11y::Role::RadioButton, ui.is_enabled(), checked, text); });
  return resp;
}

Response selectable_label(Ui& ui, bool selected, const std::string& text) {
  const Style& style = ui.style();
  const Vec2 pad = style.spacing.button_padding;
  auto galley = text_galley(ui, text, TextStyle::Button);
  Vec2 size = galley->size() + pad * 2;
  size.y = std::max(size.y, style.spacing.interact_size.y);
  if (!ui.layout().is_horizontal()) size.x = std::max(size.x, ui.available_width());
  auto [rect, resp] = ui.allocate_exact_size(size, Sense::click_only());
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp);
    if (selected) {
      ui.painter().rect(rect, w.corner_radius, style.visuals.selection.bg_fill, style.visuals.selection.stroke);
    } else if (resp.hovered || resp.is_pointer_button_down_on) {
      ui.painter().rect(rect, w.corner_radius, w.weak_bg_fill, w.bg_stroke);
    }
    Color32 color = selected ? style.visuals.selection.stroke.color : w.text_color();
    ui.painter().galley(round_to_gui(Pos2{rect.min.x + pad.x, rect.center().y - galley->size().y / 2}), galley, color);
    focus_ring(ui, resp, w.corner_radius);
  }
  resp.widget_info(
      [&] { return a11y::WidgetInfo::selected_labeled(a11y::Role::SelectableLabel, ui.is_enabled(), selected, text); });
  return resp;
}

Response slider(Ui& ui, int64_t& value, IntRange range, const std::string& text) {
  Context& ctx = ui.ctx();
  const Spacing& sp = ui.spacing();
  if (range.max < range.min) std::swap(range.min, range.max);
  value = std::clamp(value, range.min, range.max);
  float h = sp.interact_size.y;
  auto label = text.empty() ? nullptr : text_galley(ui, text, TextStyle::Body);
  float label_w = label ? sp.item_spacing.x + label->size().x : 0.0f;
  auto [whole, resp] = ui.allocate_exact_size({sp.slider_width + label_w, h}, Sense::click_and_drag());
  Rect rect{whole.min, {whole.max.x - label_w, whole.max.y}};
  const float handle_r = h / 2.5f;
  const float x0 = rect.min.x + handle_r, x1 = rect.max.x - handle_r;
  const int64_t before = value;
  if (resp.interact_pointer_pos && (resp.dragged || resp.is_pointer_button_down_on || resp.clicked)) {
    float t = std::clamp((resp.interact_pointer_pos->x - x0) / std::max(1.0f, x1 - x0), 0.0f, 1.0f);
    value = range.min + int64_t(std::llround(double(t) * double(range.max - range.min)));
  }
  if (resp.has_focus) {
    ctx.set_focus_lock_filter(resp.id, {false, true, false, false});
    if (ctx.consume_key({}, Key::ArrowLeft) || ctx.consume_key({}, Key::ArrowDown))
      value = std::max(range.min, value - 1);
    if (ctx.consume_key({}, Key::ArrowRight) || ctx.consume_key({}, Key::ArrowUp))
      value = std::min(range.max, value + 1);
    if (ctx.consume_key({}, Key::Home)) value = range.min;
    if (ctx.consume_key({}, Key::End)) value = range.max;
  }
  if (value != before) resp.mark_changed();
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp);
    float t = range.max > range.min ? float(value - range.min) / float(range.max - range.min) : 0.0f;
    float cx = x0 + t * (x1 - x0);
    Rect rail{{x0, rect.center().y - 2}, {x1, rect.center().y + 2}};
    ui.painter().rect_filled(rail, CornerRadius::same(2), ui.visuals().widgets.inactive.bg_fill);
    ui.painter().add(Shape(CircleShape{{cx, rect.center().y}, handle_r + w.expansion, w.bg_fill, w.fg_stroke}));
    if (label) {
      ui.painter().galley(round_to_gui(Pos2{rect.max.x + sp.item_spacing.x, rect.center().y - label->size().y / 2}),
                          label, ui.text_color());
    }
  }
  std::string value_text = std::to_string(value);
  resp.widget_info([&] {
    a11y::WidgetInfo info = a11y::WidgetInfo::labeled(a11y::Role::Slider, ui.is_enabled(), text);
    info.value_text = value_text;
    return info;
  });
  return resp;
}

Response separator(Ui& ui) {
  const float space = ui.spacing().separator_spacing;
  bool vertical_line = ui.layout().is_horizontal();
  Vec2 size = vertical_line ? Vec2{space, ui.available_height()} : Vec2{ui.available_width(), space};
  auto [rect, resp] = ui.allocate_exact_size(size, Sense::hover());
  if (ui.is_rect_visible(rect)) {
    Stroke s = ui.visuals().widgets.noninteractive.bg_stroke;
    Pos2 c = rect.center();
    if (vertical_line) {
      ui.painter().line_segment({c.x, rect.min.y}, {c.x, rect.max.y}, s);
    } else {
      ui.painter().line_segment({rect.min.x, c.y}, {rect.max.x, c.y}, s);
    }
  }
  return resp;
}

Response spinner(Ui& ui, std::optional<float> size) {
  Context& ctx = ui.ctx();
  float d = size.value_or(ui.spacing().interact_size.y);
  auto [rect, resp] = ui.allocate_exact_size(Vec2::splat(d), Sense::hover());
  if (ui.is_rect_visible(rect)) {
    // A screen reader needs no smooth motion: a slower cadence spares it the redraws.
    bool slow = ctx.accessibility_enabled();
    ctx.request_repaint_after(Duration(slow ? 0.25 : 0.0));
    double t = ctx.input_mut([](InputState& i) { return i.time(); });
    float start = float(std::fmod(t * 4.0, 2 * std::numbers::pi));
    float r = d / 2 - 1.5f;
    std::vector<Pos2> pts;
    for (int i = 0; i <= 24; ++i) {
      float a = start + float(i) / 24.0f * 1.5f * std::numbers::pi_v<float>;
      pts.push_back({rect.center().x + r * std::cos(a), rect.center().y + r * std::sin(a)});
    }
    ui.painter().add(Shape::line(std::move(pts), {std::max(1.5f, d / 10), ui.visuals().text_color()}));
  }
  resp.widget_info(
      [&] { return a11y::WidgetInfo::labeled(a11y::Role::ProgressIndicator, ui.is_enabled(), "Loading"); });
  return resp;
}

InnerResponse<bool> combo_box(Ui& ui, Id id, const std::string& selected_text, float width,
                              const std::function<void(Ui&)>& add) {
  Context& ctx = ui.ctx();
  const Style& style = ui.style();
  const Vec2 pad = style.spacing.button_padding;
  Id popup = id.with("popup");
  bool open = is_popup_open(ctx, popup);
  auto galley = text_galley(ui, selected_text, TextStyle::Button);
  Vec2 size{width, std::max(style.spacing.interact_size.y, galley->size().y + 2 * pad.y)};
  Rect rect = ui.allocate_space(size);
  Response resp = ui.interact(rect, id, Sense::click_only());
  if (resp.clicked) {
    toggle_popup(ctx, popup);
    open = is_popup_open(ctx, popup);
  }
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& w = visuals_for(ui, resp, open);
    ui.painter().rect(rect.expand(w.expansion), w.corner_radius, w.weak_bg_fill, w.bg_stroke);
    Painter clipped = ui.painter().with_clip_rect(rect.shrink(1));
    clipped.galley(round_to_gui(Pos2{rect.min.x + pad.x, rect.center().y - galley->size().y / 2}), galley,
                   w.text_color());
    float ax = rect.max.x - pad.x - 5, ay = rect.center().y;
    ui.painter().add(Shape::convex_polygon({{ax - 4, ay - 2}, {ax + 4, ay - 2}, {ax, ay + 3}}, w.text_color(), {}));
    focus_ring(ui, resp, w.corner_radius);
  }
  resp.widget_info([&] {
    a11y::WidgetInfo info = a11y::WidgetInfo::labeled(a11y::Role::ComboBox, ui.is_enabled(), "");
    info.value_text = selected_text;
    return info;
  });
  if (open) {
    popup_below_widget(
        ui, popup, resp,
        [&](Ui& list) {
          ScrollArea::vertical().max_height(style.spacing.combo_height).id_salt("combo").show(list, [&](Ui& rows) {
            rows.set_min_width(width - style.spacing.menu_margin.sum().x);
            add(rows);
          });
        },
        width);
  }
  return {is_popup_open(ctx, popup), resp};
}

}  // namespace platform::gui
