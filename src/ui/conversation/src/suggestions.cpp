#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/gui/layout/scroll_area.h"
#include "tandrel/emoji/data.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/composer.h"

namespace velmora::ui::conversation {
namespace {

constexpr std::size_t kMaxEmoji = 6;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The table has names but no shortcodes: the shortcode is the name with its spaces as underscores.
std::string shortcode_of(std::string_view name) {
  std::string code = lower(name);
  for (auto& c : code)
    if (c == ' ' || c == '-') c = '_';
  return code;
}

bool skin_toned(std::string_view text) {
  // U+1F3FB..U+1F3FF in UTF-8: F0 9F 8F BB..BF.
  for (std::size_t i = 0; i + 3 < text.size(); ++i)
    if (text.substr(i, 3) == "\xF0\x9F\x8F" && static_cast<unsigned char>(text[i + 3]) >= 0xBB &&
        static_cast<unsigned char>(text[i + 3]) <= 0xBF)
      return true;
  return false;
}

bool word_starts_with(std::string_view name, std::string_view query) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((i == 0 || name[i - 1] == ' ' || name[i - 1] == '-' || name[i - 1] == '_') && name.substr(i).starts_with(query))
      return true;
  return false;
}

std::optional<int> rank(std::string_view name, std::string_view code, std::string_view query) {
  if (code == query) return 0;
  if (code.starts_with(query)) return 1;
  if (name == query) return 2;
  if (word_starts_with(name, query)) return 3;
  if (code.find(query) != std::string_view::npos) return 4;
  if (name.find(query) != std::string_view::npos) return 5;
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t byte_of_char(std::string_view text, std::size_t index) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == index) return i;
    ++chars;
  }
  return text.size();
}

// Arrow keys move the highlight, Enter or Tab take it; the keys leave the input either way.
std::optional<std::size_t> list_keys(gui::Context& ctx, std::size_t& selection, std::size_t n, bool& moved) {
  selection = std::min(selection, n - 1);
  std::optional<std::size_t> picked;
  ctx.input_mut([&](gui::InputState& input) {
    std::erase_if(input.events(), [&](const gui::Event& e) {
      const auto* k = std::get_if<gui::KeyEvent>(&e);
      if (!k || !k->pressed || k->modifiers.any()) return false;
      switch (k->key) {
        case gui::Key::ArrowDown:
          selection = (selection + 1) % n;
          moved = true;
          return true;
        case gui::Key::ArrowUp:
          selection = (selection + n - 1) % n;
          moved = true;
          return true;
        case gui::Key::Enter:
        case gui::Key::Tab:
          picked = selection;
          return true;
        default:
          return false;
      }
    });
  });
  return picked;
}

gui::Rect highlight_row(gui::Ui& ui, float height, bool highlighted, const Palette& palette, bool accent,
                        gui::Response& response) {
  auto [rect, r] = ui.allocate_exact_size({ui.available_width(), height}, gui::Sense::click_only());
  response = r;
  if (ui.is_rect_visible(rect)) {
    if (highlighted && accent) {
      ui.painter().rect(rect, gui::CornerRadius::same(12), scaled(palette.accent, 0.18f), {1, palette.accent});
    } else if (highlighted || r.hovered) {
      ui.painter().rect_filled(rect, gui::CornerRadius::same(12), palette.surface_hover);
    }
  }
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  return rect;
}

void place_label(gui::Ui& ui, gui::Rect row, float x, float max_width, std::string_view text, const gui::FontId& font,
                 gui::Color32 colour, bool right_aligned = false) {
  if (max_width <= 0) return;
  auto laid = emoji::text_galley(ui, text, font, colour, max_width, 1);
  const float left = right_aligned ? x - laid.size().x : x;
  emoji::emoji_text(laid, ui, gui::Pos2{left, row.center().y - laid.size().y / 2}, colour);
}

}  // namespace

std::vector<EmojiSuggestion> emoji_suggestions(std::string_view query_in, const std::vector<std::string>& recent) {
  const auto table = tandrel::emoji::emoji_table();
  std::vector<EmojiSuggestion> out;
  auto push = [&](const tandrel::emoji::EmojiEntry& e) {
    if (out.size() >= kMaxEmoji) return;
    if (std::any_of(out.begin(), out.end(), [&](const EmojiSuggestion& s) { return s.emoji == e.text; })) return;
    out.push_back({std::string(e.text), std::string(e.name), ":" + shortcode_of(e.name) + ":"});
  };
  auto usable = [](const tandrel::emoji::EmojiEntry& e) { return !e.component && !skin_toned(e.text); };
  const std::string query = lower(query_in);
  if (query.empty()) {
    for (const auto& r : recent)
      for (const auto& e : table)
        if (e.text == r && usable(e)) push(e);
    for (const auto& e : table) {
      if (out.size() >= kMaxEmoji) break;
      if (usable(e)) push(e);
    }
    return out;
  }
  std::vector<std::pair<int, std::size_t>> matches;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!usable(table[i])) continue;
    const std::string name = lower(table[i].name);
    if (auto r = rank(name, shortcode_of(name), query)) matches.emplace_back(*r, i);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [r, i] : matches) {
    if (out.size() >= kMaxEmoji) break;
    push(table[i]);
  }
  return out;
}

std::optional<Query> marker_query(std::string_view text, std::size_t cursor, char marker) {
  const std::size_t end = byte_of_char(text, cursor);
  for (std::size_t i = end; i-- > 0;) {
    if (is_space(text[i])) return std::nullopt;
    if (text[i] == marker) {
      if (i > 0 && !is_space(text[i - 1])) return std::nullopt;
      return Query{std::string(text.substr(i + 1, end - i - 1)), i, end};
    }
  }
  return std::nullopt;
}

std::vector<MentionCandidate> mention_candidates(const app::App& app, const archive::ChatRow& chat,
                                                 std::string_view query) {
  std::vector<MentionCandidate> out;
  if (chat.kind.value != archive::ChatKind::Group) return out;
  const std::string q = lower(query);
  const std::string everyone = app.tr("everyone");
  if (!chat.left && !chat.read_only && (chat.participants.size() <= 32 || chat.group_admin) &&
      lower(everyone).find(q) != std::string::npos)
    out.push_back({"mention-all", everyone});
  for (const auto& member : chat.participants) {
    if (app.account().me_pn && member == *app.account().me_pn) continue;
    const std::string name = app.sender_label(member, std::nullopt);
    if (lower(name).find(q) != std::string::npos || member.find(q) != std::string::npos) out.push_back({member, name});
  }
  return out;
}

void suggestion_lists(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                      std::size_t cursor) {
  const gui::Margin margin = gui::Margin::same(4);
  if (auto q = marker_query(app.composer.text, cursor, ':')) {
    const auto list = emoji_suggestions(q->text, app.settings.recent_emoji);
    if (!list.empty()) {
      bool moved = false;
      auto picked = list_keys(ui.ctx(), app.emoji_suggestion_index, list.size(), moved);
      composer_card(ui, palette, margin, [&](gui::Ui& card) {
        card.spacing_mut().item_spacing.y = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          gui::Response r;
          const gui::Rect row = highlight_row(card, 36, i == app.emoji_suggestion_index, palette, true, r);
          r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::ListItem, true, list[i].name); });
          if (card.is_rect_visible(row)) {
            place_label(card, row, row.min.x + 6, 30, list[i].emoji, gui::FontId::proportional(22), palette.text);
            const float name_width = std::max(100.0f, 0.4f * row.width());
            place_label(card, row, row.min.x + 42, name_width, list[i].name,
                        {13, gui::FontFamily::named("inter-medium")}, palette.text);
            const float code_x = row.min.x + 42 + name_width + 12;
            place_label(card, row, code_x, std::max(row.max.x - 8 - code_x, 0.0f), list[i].shortcode,
                        gui::FontId::proportional(12.5f), palette.secondary);
          }
          if (r.clicked) {
            app.emoji_suggestion_index = i;
            picked = i;
          }
        }
      });
      if (picked) app.actions.push_back(app::action::InsertEmoji{list[*picked].emoji, q->start, q->end});
    }
  }
  if (auto q = marker_query(app.composer.text, cursor, '@')) {
    const auto list = mention_candidates(app, chat, q->text);
    if (!list.empty()) {
      bool moved = false;
      auto picked = list_keys(ui.ctx(), app.mention_suggestion_index, list.size(), moved);
      composer_card(ui, palette, margin, [&](gui::Ui& card) {
        card.spacing_mut().item_spacing.y = 0;
        const float visible = static_cast<float>(std::min<std::size_t>(list.size(), 5)) * 38;
        gui::ScrollArea::vertical()
            .id_salt("mention-suggestions")
            .max_height(visible)
            .min_scrolled_height(visible)
            .show(card, [&](gui::Ui& inner) {
              inner.spacing_mut().item_spacing.y = 0;
              // Only the rows in view are laid out; the others are space.
              const float top = inner.max_rect().min.y;
              const gui::Rect view = inner.clip_rect();
              const auto at = [&](float y) {
                return static_cast<std::size_t>(std::clamp(y / 38.0f, 0.0f, static_cast<float>(list.size())));
              };
              std::size_t first = at(std::floor(view.min.y - top)), last = at(std::ceil(view.max.y - top) + 37.0f);
              if (moved) {
                first = std::min(first, app.mention_suggestion_index);
                last = std::max(last, app.mention_suggestion_index + 1);
              }
              inner.add_space(static_cast<float>(first) * 38.0f);
              for (std::size_t i = first; i < last; ++i) {
                gui::Response r;
                const gui::Rect row = highlight_row(inner, 38, i == app.mention_suggestion_index, palette, false, r);
                r.widget_info(
                    [&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::ListItem, true, list[i].name); });
                if (r.hovered) app.mention_suggestion_index = i;
                if (moved && i == app.mention_suggestion_index) r.scroll_to_me();
                if (inner.is_rect_visible(row)) {
                  inner.painter().circle_filled(gui::Pos2{row.min.x + 19, row.center().y}, 14, palette.surface_active);
                  place_label(inner, row, row.min.x + 40, std::max(row.width() - 62, 0.0f), list[i].name,
                              {13.5f, gui::FontFamily::named("inter-medium")}, palette.text);
                }
                if (r.clicked) picked = i;
              }
              inner.add_space(static_cast<float>(list.size() - last) * 38.0f);
            });
      });
      if (picked)
        app.actions.push_back(app::action::InsertMention{list[*picked].member, list[*picked].name, q->start, q->end});
    }
  }
}

}  // namespace velmora::ui::conversation
