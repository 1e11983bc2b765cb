#include "velmora/emoji/emoji_text.h"

#include <unicode/uchar.h>

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/gui/text/text_util.h"
#include "platform/gui/widgets/widgets.h"
#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/paint.h"
#include "tandrel/emoji/plugin.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/bidi/bidi.h"
#include "velmora/transcript/transcript.h"

namespace velmora::emoji {
namespace {

namespace gui = platform::gui;
namespace text = platform::gui::text;

constexpr std::string_view kEllipsis = "\u2026";

gui::TextFormat plain_format(const gui::FontId& font, gui::Color32 colour) {
  gui::TextFormat f = gui::TextFormat::simple(font, colour);
  f.valign = gui::Align::Max;
  return f;
}

struct Layout {
  gui::Ui& ui;
  const gui::FontId& font;
  gui::Color32 colour;

  EmojiText lay(std::string_view shown, std::string_view whole, float width, size_t rows, bool break_anywhere) const {
    gui::LayoutJob job;
    job.wrap.max_width = width;
    job.wrap.max_rows = rows;
    job.wrap.break_anywhere = break_anywhere;
    job.wrap.overflow_character = gui::kEllipsis;
    EmojiText out;
    tandrel::emoji::layout_with_emoji(ui.ctx(), job, out.emoji, shown, plain_format(font, colour));
    out.text = std::string(whole);
    out.galley = bidi::layout_bidi(ui.ctx(), std::move(job));
    return out;
  }
  EmojiText unlimited(std::string_view shown, std::string_view whole) const {
    return lay(shown, whole, std::numeric_limits<float>::infinity(), 1, false);
  }
};

std::string_view first_line(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  if (nl > 0 && s[nl - 1] == '\r') --nl;
  return s.substr(0, nl);
}

bool is_white_space(std::string_view s, size_t begin, size_t end) {
  size_t pos = begin;
  char32_t c = text::decode_utf8(s, pos);
  return pos == end && u_isUWhiteSpace(UChar32(c));
}

float width_of(const EmojiText& t) { return t.galley->rect.width(); }

// The toolkit cuts at the visual end of a row, which is the wrong end once a right-to-left row is reversed:
// the cut is made on the logical text instead, as long a beginning as fits with "…" after it.
EmojiText truncate_rtl(const Layout& layout, std::string_view line, std::string_view whole, float wrap_width) {
  EmojiText full = layout.unlimited(line, whole);
  if (width_of(full) <= wrap_width) return full;
  std::vector<size_t> ends{0};  // ends[k]: bytes of the first k characters
  for (size_t pos = 0; pos < line.size();) {
    text::decode_utf8(line, pos);
    ends.push_back(pos);
  }
  EmojiText best = layout.unlimited(kEllipsis, whole);
  size_t lo = 0, hi = ends.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    size_t k = mid;
    while (k > 0 && is_white_space(line, ends[k - 1], ends[k])) --k;
    std::string candidate(line.substr(0, ends[k]));
    candidate += kEllipsis;
    EmojiText laid = layout.unlimited(candidate, whole);
    if (width_of(laid) <= wrap_width) {
      best = std::move(laid);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

gui::Id paint_id(const gui::Ui& ui, gui::Pos2 pos) {
  return ui.id().with(gui::Id::make(std::bit_cast<uint32_t>(pos.x), std::bit_cast<uint32_t>(pos.y)));
}

}  // namespace

void ensure_emoji_data() {
  static std::once_flag once;
  std::call_once(once, [] {
    tandrel::emoji::EmojiConfig config;
    config.font_data = tandrel::emoji::bundled_font();
    tandrel::emoji::EmojiConfig::set(config);
  });
}

void attach_window_text(gui::Context& ctx) {
  ensure_emoji_data();
  ctx.add_plugin(std::make_shared<tandrel::emoji::EmojiPlugin>());
  ctx.set_fonts(tandrel::fonts::install(tandrel::fonts::FontSetup{}));
}

EmojiText text_galley(gui::Ui& ui, std::string_view text, const gui::FontId& font, gui::Color32 colour,
                      float wrap_width, size_t max_rows) {
  ensure_emoji_data();
  const Layout layout{ui, font, colour};
  if (max_rows == 1) {
    std::string_view line = first_line(text);
    if (bidi::has_strong_rtl(line)) return truncate_rtl(layout, line, text, wrap_width);
    return layout.lay(line, text, wrap_width, 1, true);
  }
  return layout.lay(text, text, wrap_width, max_rows, false);
}

void emoji_text(const EmojiText& t, gui::Ui& ui, gui::Pos2 pos, gui::Color32 colour) {
  ensure_emoji_data();
  if (!t.galley) return;
  gui::Rect rect = t.galley->rect.translate(pos.to_vec2());
  gui::Response response = ui.interact(rect, paint_id(ui, pos), gui::Sense::hover());
  response.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, ui.is_enabled(), t.text); });
  if (!t.galley->is_empty()) ui.painter().add(gui::TextShape{pos, t.galley, {}, colour, std::nullopt, 1.0f, 0.0f});
  tandrel::emoji::paint_galley_emoji(ui.ctx(), ui.painter(), *t.galley, pos, t.emoji);
}

gui::Response label(gui::Ui& ui, std::string_view text, const gui::FontId& font, gui::Color32 colour) {
  EmojiText t = text_galley(ui, text, font, colour, std::max(1.0f, ui.available_width()), 1);
  auto [rect, response] = ui.allocate_exact_size(t.size(), gui::Sense::hover());
  if (ui.is_rect_visible(rect)) emoji_text(t, ui, rect.min, colour);
  return response;
}

gui::Response selectable_label(gui::Ui& ui, std::string_view text, const gui::FontId& font, gui::Color32 colour) {
  EmojiText t = text_galley(ui, text, font, colour, std::max(1.0f, ui.available_width()), 1);
  auto [rect, response] = ui.allocate_exact_size(t.size(), gui::Sense::click_and_drag());
  response.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, ui.is_enabled(), t.text); });
  transcript::append(ui.ctx(), {{}, t.galley->text(), t.emoji, {}, std::nullopt, std::nullopt});
  if (ui.is_rect_visible(rect)) {
    gui::selectable_galley(ui, response, t.galley, rect.min, colour);
    tandrel::emoji::paint_galley_emoji(ui.ctx(), ui.painter(), *t.galley, rect.min, t.emoji);
  }
  return response;
}

}  // namespace velmora::emoji
