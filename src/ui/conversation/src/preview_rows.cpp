#include "velmora/ui/conversation/preview_rows.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/conversation/album.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::conversation {
namespace {
namespace gui = platform::gui;
}  // namespace

void link_preview_content(gui::Ui& ui, const tandrel::theme::Palette& p, const LinkPreviewContent& c) {
  ui.set_width(c.width);
  ui.allocate_ui_with_layout({c.width, 0}, gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& row) {
    if (c.thumbnail != nullptr) {
      auto [rect, r] = row.allocate_exact_size({64, 64}, gui::Sense::hover());
      (void)r;
      if (row.is_rect_visible(rect)) {
        const auto uri = thumbnail_uri(c.thumbnail->key, c.thumbnail->second_key);
        ensure_thumbnail_bytes(row, uri, c.thumbnail->bytes);
        if (const auto tex = gui::Image::from_uri(uri).load_for_size(row.ctx(), rect.size())) {
          gui::Shape shape = gui::Shape::rect_filled(rect, gui::CornerRadius::same(4), gui::Color32::white());
          std::get<gui::RectShape>(shape.v).texture = tex->first;
          row.painter().add(std::move(shape));
        }
      }
    }
    const float rest = std::max(row.available_width(), 0.0f);
    row.allocate_ui_with_layout({rest, 0}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& col) {
      col.set_width(rest);
      col.spacing_mut().item_spacing.y = 2;
      if (c.title) emoji::label(col, *c.title, {13.5f, gui::FontFamily::named("inter-semibold")}, p.text);
      if (c.description) {
        const auto text =
            emoji::text_galley(col, *c.description, gui::FontId::proportional(12.5f), p.secondary, rest, 64);
        auto [rect, r] = col.allocate_exact_size(text.size(), gui::Sense::hover());
        (void)r;
        if (col.is_rect_visible(rect)) emoji::emoji_text(text, col, rect.min, p.secondary);
      }
      emoji::label(col, c.site, gui::FontId::proportional(12), p.dim);
    });
  });
}

gui::Color32 quarter_colour(gui::Color32 c) {
  auto q = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * 0.25)); };
  return gui::Color32{q(c.r), q(c.g), q(c.b), q(c.a)};
}

std::string document_detail_text(const DocumentRow& row) {
  if (row.download.state == MediaDownload::State::Failed) return row.download.error + ". Click to retry.";
  return row.detail;
}

void document_row(gui::Ui& ui, const DocumentRow& d) {
  ui.horizontal([&](gui::Ui& row) {
    auto [disc, r] = row.allocate_exact_size({36, 36}, gui::Sense::hover());
    (void)r;
    if (row.is_rect_visible(disc)) {
      row.painter().circle_filled(disc.center(), 18, quarter_colour(d.icon_colour));
      paint_icon(row, d.icon, disc, 18, d.icon_colour);
    }
    const float column = std::max(row.available_width() - 70, 0.0f);
    row.allocate_ui_with_layout({column, 0}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& col) {
      col.set_width(column);
      col.spacing_mut().item_spacing.y = 1;
      emoji::label(col, d.name, {14, gui::FontFamily::named("inter-medium")}, d.name_colour);
      emoji::label(col, document_detail_text(d), gui::FontId::proportional(12), d.detail_colour);
    });
    auto [state, sr] = row.allocate_exact_size({18, 18}, gui::Sense::hover());
    (void)sr;
    if (!row.is_rect_visible(state)) return;
    if (d.local) {
      paint_icon(row, theme::Icon::ExternalLink, state, 18, d.state_colour);
    } else if (d.download.state == MediaDownload::State::Downloading) {
      paint_progress_indicator(row, state, 18, d.progress, d.progress_colour);
    } else {
      paint_icon(row, theme::Icon::Download, state, 18, d.state_colour);
    }
  });
}

std::vector<std::string> reaction_count_labels(std::span<const a11y::ReactionTally> groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(g.emoji + " " + std::to_string(g.count));
  return out;
}

void reaction_count_row(gui::Ui& ui, std::span<const a11y::ReactionTally> groups, gui::Color32 text) {
  for (const auto& label : reaction_count_labels(groups)) emoji::label(ui, label, gui::FontId::proportional(13), text);
}

}  // namespace velmora::ui::conversation
