#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "internal/composer_layout.h"
#include "platform/gui/layout/containers.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/fonts.h"
#include "velmora/ui/icons.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::conversation {
namespace {

using theme::Icon;

using conversation_internal::regular;
gui::FontId semibold(float size) { return {size, gui::FontFamily::named("inter-semibold")}; }

float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

// A row of the interactive height over the full width, laid out left to right and vertically centred.
template <class F>
void bar_row(gui::Ui& ui, F&& add) {
  const gui::Vec2 size{std::max(ui.available_width(), 0.0f), ui.spacing().interact_size.y};
  ui.allocate_ui_with_layout(size, gui::Layout::left_to_right(gui::Align::Center), std::forward<F>(add));
}

// The cancel button at the right end of a bar.
bool trailing_cancel(gui::Ui& ui, const Palette& palette, std::string_view tooltip) {
  bool clicked = false;
  conversation_internal::region(ui, gui::Layout::right_to_left(gui::Align::Center), "cancel", [&](gui::Ui& right) {
    clicked = icon_button(right, Icon::X, 16, palette.secondary, palette.text, tooltip).clicked;
  });
  return clicked;
}

void fixed_icon(gui::Ui& ui, Icon icon, float side, gui::Color32 tint) {
  auto [rect, response] = ui.allocate_exact_size(gui::Vec2::splat(side), gui::Sense::hover());
  (void)response;
  if (ui.is_rect_visible(rect)) paint_icon(ui, icon, rect, side, tint);
}

}  // namespace

gui::Color32 mix_colour(gui::Color32 a, gui::Color32 b, float t) {
  auto ch = [&](std::uint8_t x, std::uint8_t y) {
    const float v = static_cast<float>(x) * (1.0f - t) + static_cast<float>(y) * t + 0.5f;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return gui::Color32::from_rgba_premultiplied(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

gui::Color32 composer_card_fill(const Palette& palette, gui::Color32 base) {
  return palette.dark ? mix_colour(base, palette.text, 0.128f) : mix_colour(base, gui::Color32::white(), 0.48f);
}

void composer_card(gui::Ui& ui, const Palette& palette, gui::Margin margin, const std::function<void(gui::Ui&)>& add) {
  const gui::ShapeIdx bg = ui.painter().add_noop();
  const gui::Rect avail = ui.available_rect_before_wrap();
  gui::Ui inner = ui.child_ui(margin.shrink_rect(avail), gui::Layout::top_down(gui::Align::Min));
  add(inner);
  gui::Rect rect = margin.expand_rect(inner.min_rect());
  rect.max.x = std::max(rect.max.x, avail.max.x);
  ui.allocate_rect(rect, gui::Sense::hover());
  ui.painter().set(bg, gui::Shape::rect_filled(rect.translate({0, -1}), gui::CornerRadius::same(16),
                                               composer_card_fill(palette, palette.bubble_in)));
  ui.add_space(snap(3.0f - ui.spacing().item_spacing.y));
}

float composer_control_height(gui::Ui& ui) {
  const float x = ui.ctx().layout(gui::LayoutJob::simple_singleline("x", regular(14.5f), gui::Color32{}))->size().y;
  return std::max(std::round(14.0f + x), 36.0f);
}

void title_subtitle_block(gui::Ui& ui, float width, std::string_view title, gui::Color32 title_colour,
                          std::string_view subtitle, gui::Color32 subtitle_colour) {
  ui.set_width(width);
  ui.spacing_mut().item_spacing.y = 1;
  emoji::label(ui, title, semibold(12.5f), title_colour);
  emoji::label(ui, subtitle, regular(12.5f), subtitle_colour);
}

void editing_bar(gui::Ui& ui, const Palette& palette, Actions& actions) {
  bar_row(ui, [&](gui::Ui& row) {
    fixed_icon(row, Icon::Pencil, 16, palette.accent);
    emoji::label(row, "Editing message", semibold(12.5f), palette.accent);
    if (trailing_cancel(row, palette, "Stop editing (Esc)")) actions.push_back(app::action::CancelEdit{});
  });
}

void reply_bar(gui::Ui& ui, const Palette& palette, std::string_view sender, std::string_view snippet,
               Actions& actions) {
  bar_row(ui, [&](gui::Ui& row) {
    auto [bar, r] = row.allocate_exact_size({3, 34}, gui::Sense::hover());
    (void)r;
    row.painter().rect_filled(bar, gui::CornerRadius::same(2), palette.accent);
    const float width = std::max(row.available_width() - 40.0f, 0.0f);
    row.allocate_ui_with_layout({width, 34}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& column) {
      title_subtitle_block(column, width, fmt::format("Replying to {}", sender), palette.accent, snippet,
                           palette.secondary);
    });
    if (trailing_cancel(row, palette, "Cancel reply (Esc)")) actions.push_back(app::action::CancelReply{});
  });
}

void reply_unavailable_bar(gui::Ui& ui, const app::App& app, const Palette& palette, Actions& actions) {
  bar_row(ui, [&](gui::Ui& row) {
    const float width = std::max(row.available_width() - 40.0f, 0.0f);
    row.allocate_ui_with_layout(
        {width, row.spacing().interact_size.y}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& column) {
          column.set_width(width);
          emoji::label(column, app.tr("Original group message unavailable"), regular(12.5f), palette.secondary);
        });
    if (trailing_cancel(row, palette, "Cancel reply (Esc)")) actions.push_back(app::action::CancelReply{});
  });
}

std::string clock_text(std::uint64_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::string voice_note_length(std::uint64_t samples) {
  const double s = std::round(static_cast<double>(samples) / 48000.0);
  const double clamped = std::clamp(s, 1.0, 4294967295.0);
  return clock_text(static_cast<std::uint64_t>(clamped));
}

void unsent_voice_bar(gui::Ui& ui, const Palette& palette, std::string_view title, std::string_view tooltip,
                      Actions& actions) {
  bar_row(ui, [&](gui::Ui& row) {
    fixed_icon(row, Icon::Mic, 16, palette.danger);
    emoji::label(row, title, semibold(12.5f), palette.danger);
    if (trailing_cancel(row, palette, tooltip)) actions.push_back(app::action::DiscardUnsentVoiceNote{});
  });
}

gui::Id level_meter_id() { return gui::Id::make("velmora-voice-level-meter"); }

std::vector<MeterBar> meter_bars(float right, float width, const std::vector<float>& levels) {
  const std::size_t n = static_cast<std::size_t>(std::max(std::floor(width / 3.0f), 0.0f));
  const std::size_t shown = std::min(n, levels.size());
  std::vector<MeterBar> bars;
  bars.reserve(shown);
  for (std::size_t i = levels.size() - shown; i < levels.size(); ++i) {
    const std::size_t k = levels.size() - i;  // 1 for the newest
    const float level = std::max(levels[i], 0.0f);
    bars.push_back({right - 3.0f * static_cast<float>(k), 2.0f + 24.0f * std::min(4.0f * level, 1.0f)});
  }
  return bars;
}

void voice_recording_bar(gui::Ui& ui, const Palette& palette, float diameter, const RecordingView& view,
                         Actions& actions) {
  const gui::Vec2 size{std::max(ui.available_width(), 0.0f), diameter};
  ui.allocate_ui_with_layout(size, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    row.spacing_mut().item_spacing.x = 10;
    if (round_icon_button(row, Icon::Trash2, diameter, palette.surface, palette.surface_hover, palette.secondary,
                          "Discard")
            .clicked)
      actions.push_back(app::action::DiscardVoiceRecording{});
    const double t = std::chrono::duration<double>(view.elapsed).count();
    auto [dot, d] = row.allocate_exact_size({12, 12}, gui::Sense::hover());
    (void)d;
    const gui::Color32 dot_colour = view.recording
                                        ? scaled(palette.danger, 0.55f + 0.45f * std::fabs(std::sin(3.0f * float(t))))
                                        : scaled(palette.secondary, 0.5f);
    row.painter().circle_filled(dot.center(), 5, dot_colour);
    if (view.recording) row.ctx().request_repaint();
    const auto seconds = view.recording ? static_cast<std::uint64_t>(std::max(t, 0.0)) : 0;
    emoji::label(row, clock_text(seconds), gui::FontId{14, tabular_font_family(1)}, palette.text);
    const float width = std::max(row.available_width() - diameter - 10.0f, 0.0f);
    auto [meter, m] = row.allocate_exact_size({width, 28}, gui::Sense::hover());
    (void)m;
    row.ctx().insert_temp(level_meter_id(), meter);
    for (const auto& bar : meter_bars(meter.max.x - 1.0f, width, view.levels)) {
      const gui::Rect r{{bar.x, meter.center().y - bar.height / 2}, {bar.x + 2, meter.center().y + bar.height / 2}};
      row.painter().rect_filled(r, gui::CornerRadius::same(1), palette.accent);
    }
    if (round_icon_button(row, Icon::Send, diameter, palette.accent, palette.accent_hover, palette.on_accent, "Send")
            .clicked)
      actions.push_back(app::action::SendVoiceRecording{});
  });
}

void recording_bar(app::App& app, gui::Ui& ui, const Palette& palette) {
  if (!app.voice_recorder) return;
  RecordingView view;
  view.recording = app.voice_recorder->capturing();
  view.elapsed = view.recording ? std::max(app.voice_recorder->elapsed(), std::chrono::nanoseconds(0))
                                : std::chrono::nanoseconds(0);
  view.levels = app.voice_recorder->levels();
  voice_recording_bar(ui, palette, composer_control_height(ui), view, app.actions);
}

UploadCardTexts upload_card_texts(const app::App& app, const backend::UploadProgress& upload) {
  const std::string name = upload.file_name.empty() ? app.tr("Photo") : upload.file_name;
  auto fill = [&](std::string_view english) {
    std::string text = app.tr(english);
    if (auto at = text.find("{name}"); at != std::string::npos) text.replace(at, 6, name);
    return text;
  };
  UploadCardTexts t{fill("Sending {name}"), fill("Cancel sending {name}"), fmt::format("{}%", upload.percent)};
  if (upload.remaining) {
    std::string left = app.tr("{time} left");
    if (auto at = left.find("{time}"); at != std::string::npos) left.replace(at, 6, clock_text(*upload.remaining));
    t.progress += " \u00b7 " + left;
  }
  return t;
}

void upload_card(gui::Ui& ui, const Palette& palette, const UploadCardTexts& texts,
                 const backend::UploadProgress& upload, std::optional<std::uint64_t>& cancel) {
  ui.horizontal([&](gui::Ui& row) {
    auto [ring, r] = row.allocate_exact_size({16, 16}, gui::Sense::hover());
    (void)r;
    paint_progress_indicator(row, ring, 16,
                             upload.percent == 0 ? std::nullopt : std::optional<float>(upload.percent / 100.0f),
                             palette.accent);
    conversation_internal::region(row, gui::Layout::right_to_left(gui::Align::Center), "cancel", [&](gui::Ui& right) {
      if (icon_button(right, Icon::X, 16, palette.secondary, palette.text, texts.tooltip).clicked)
        cancel = upload.transfer_id;
      emoji::label(right, texts.progress, regular(12.5f), palette.secondary);
      conversation_internal::region(right, gui::Layout::left_to_right(gui::Align::Center), "title", [&](gui::Ui& left) {
        emoji::label(left, texts.title, semibold(12.5f), palette.text);
      });
    });
  });
}

std::string_view hint_text(bool enter_sends) {
  return enter_sends ? "Enter sends \u00b7 Shift+Enter for a new line \u00b7 *bold* _italic_ ~strike~ \u00b7 Ctrl+V "
                       "pastes a picture"
                     : "Ctrl+Enter sends \u00b7 *bold* _italic_ ~strike~ \u00b7 Ctrl+V pastes a picture";
}

void hint_line(app::App& app, gui::Ui& ui, const Palette& palette) {
  ui.add_space(2);
  ui.horizontal([&](gui::Ui& row) {
    if (icon_button(row, Icon::X, 13, palette.dim, palette.secondary,
                    app.tr("Hide shortcut hints (bring them back from Keyboard shortcuts)"))
            .clicked)
      app.actions.push_back(app::action::SetShortcutHints{false});
    emoji::label(row, app.tr(hint_text(app.settings.enter_sends)), regular(11), palette.dim);
    conversation_internal::region(
        row, gui::Layout::right_to_left(gui::Align::Center), "shortcuts", [&](gui::Ui& right) {
          std::string tip = app.tr("All shortcuts ({})");
          if (auto at = tip.find("{}"); at != std::string::npos) tip.replace(at, 2, "Ctrl+/");
          if (icon_button(right, Icon::Keyboard, 13, palette.dim, palette.secondary, tip).clicked)
            app.actions.push_back(app::action::OpenDialog{app::Dialog{0, std::nullopt, {}}});
        });
  });
}

}  // namespace velmora::ui::conversation
