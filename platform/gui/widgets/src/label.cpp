#include <limits>

#include "platform/gui/text/text_util.h"
#include "platform/gui/widgets/widgets.h"
#include "selection.h"

namespace platform::gui {
namespace {

// The one label selection of the context.
struct LabelSelection {
  std::optional<Id> owner;
  CCursorRange range;
};
const Id kSelection = Id::make("platform::gui::label_selection");

void handle_selection(Ui& ui, const Response& r, const Galley& galley, Pos2 pos) {
  Context& ctx = ui.ctx();
  LabelSelection sel = ctx.get_temp<LabelSelection>(kSelection).value_or(LabelSelection{});
  const PointerState p = ctx.input_mut([](InputState& i) { return i.pointer(); });
  if (r.interact_pointer_pos && (r.is_pointer_button_down_on || r.clicked)) {
    CCursor at = galley.cursor_from_pos(*r.interact_pointer_pos - pos);
    if (p.primary_pressed) {
      sel = {r.id, CCursorRange::one(at)};
    } else if (sel.owner == r.id) {
      sel.range.primary = at;
    }
    if (r.double_clicked && sel.owner == r.id) {
      auto [a, b] = text::word_range_at(galley.text(), at.index);
      sel.range = CCursorRange::two(a, b);
    }
  } else if (p.primary_pressed && sel.owner == r.id && !r.contains_pointer) {
    sel = {};  // a press elsewhere drops the selection
  }
  if (sel.owner == r.id && !sel.range.is_empty()) {
    widgets_internal::paint_selection(ui.painter(), galley, pos, sel.range, ui.visuals().selection.bg_fill);
    bool copy = ctx.input_mut([](InputState& i) {
      return std::any_of(i.events().begin(), i.events().end(),
                         [](const Event& e) { return std::holds_alternative<CopyEvent>(e); });
    });
    if (copy) ctx.copy_text(std::string(text::char_range(galley.text(), sel.range.min_index(), sel.range.max_index())));
  }
  ctx.insert_temp(kSelection, sel);
}

}  // namespace

Label Label::from_job(LayoutJob job) {
  Label l(job.text);
  l.job_ = std::move(job);
  return l;
}

Response Label::show(Ui& ui) const {
  Context& ctx = ui.ctx();
  const Style& style = ui.style();
  const FontId font = font_.value_or(style.font(TextStyle::Body));
  const Color32 color = color_.value_or(ui.text_color());
  TextWrapMode mode = wrap_.value_or(ui.layout().is_horizontal() ? TextWrapMode::Extend : TextWrapMode::Wrap);
  LayoutJob job = job_ ? *job_ : LayoutJob::simple(text_, font, color, 0);
  const float width = std::max(1.0f, ui.available_width());
  job.wrap.max_width = mode == TextWrapMode::Extend ? std::numeric_limits<float>::infinity() : width;
  if (mode == TextWrapMode::Truncate) {
    job.wrap.max_rows = 1;
    job.wrap.break_anywhere = true;
  }
  auto galley = ctx.layout(std::move(job));
  const bool selectable = selectable_.value_or(style.interaction.selectable_labels);
  Sense sense = sense_.value_or(selectable ? Sense::click_and_drag() : Sense::hover());
  if (selectable) sense.focusable = false;
  auto [rect, resp] = ui.allocate_exact_size(galley->size(), sense);
  Pos2 pos = round_to_gui(rect.min - galley->rect.min.to_vec2());
  if (ui.is_rect_visible(rect)) {
    if (selectable) {
      selectable_galley(ui, resp, galley, pos, color);
    } else {
      ui.painter().galley(pos, galley, color);
    }
  }
  a11y::Role role = role_;
  resp.widget_info([&] { return a11y::WidgetInfo::labeled(role, ui.is_enabled(), galley->text()); });
  return resp;
}

void selectable_galley(Ui& ui, const Response& response, std::shared_ptr<const Galley> galley, Pos2 pos,
                       Color32 color) {
  handle_selection(ui, response, *galley, pos);
  ui.painter().galley(pos, std::move(galley), color);
  if (response.hovered) ui.ctx().set_cursor_icon(CursorIcon::Text);
}

Response label(Ui& ui, const std::string& text) { return Label(text).show(ui); }

Response heading(Ui& ui, const std::string& text) {
  return Label(text).font(ui.style().font(TextStyle::Heading)).show(ui);
}

bool any_text_selected(Context& ctx) {
  auto sel = ctx.get_temp<LabelSelection>(kSelection);
  return sel && sel->owner && !sel->range.is_empty();
}

Response link(Ui& ui, const std::string& text) {
  Context& ctx = ui.ctx();
  TextFormat f = TextFormat::simple(ui.style().font(TextStyle::Body), ui.visuals().hyperlink_color);
  auto plain = ctx.layout(LayoutJob::single_section(text, f));
  auto [rect, resp] = ui.allocate_exact_size(plain->size(), Sense::click_only());
  if (resp.hovered) {
    f.underline = {1.0f, ui.visuals().hyperlink_color};
    ctx.set_cursor_icon(CursorIcon::PointingHand);
  }
  if (ui.is_rect_visible(rect))
    ui.painter().galley(round_to_gui(rect.min), ctx.layout(LayoutJob::single_section(text, f)), f.color);
  resp.widget_info([&] { return a11y::WidgetInfo::labeled(a11y::Role::Link, ui.is_enabled(), text); });
  return resp;
}

Response hyperlink(Ui& ui, const std::string& text, const std::string& url) {
  Response r = link(ui, text);
  if (r.clicked) ui.ctx().open_url(url);
  if (r.middle_clicked) ui.ctx().open_url(url, true);
  return r;
}

}  // namespace platform::gui
