#include "velmora/ui/conversation/voice_bubble.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/menu_rows.h"
#include "velmora/ui/fonts.h"
#include "velmora/ui/glass_region.h"
#include "velmora/ui/icons.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
using State = VoicePlayback::State;

constexpr float kRow = 36;
constexpr float kWaveHeight = 30;

// The faint disc with the ring or spinner in its middle (hover only).
void busy_disc(gui::Ui& ui, gui::Color32 faint, gui::Color32 accent, std::optional<float> progress) {
  auto [rect, r] = ui.allocate_exact_size({kRow, kRow}, gui::Sense::hover());
  (void)r;
  if (!ui.is_rect_visible(rect)) return;
  ui.painter().circle_filled(rect.center(), kRow / 2, faint);
  paint_progress_indicator(ui, rect, 18, progress, accent);
}

void leading_control(gui::Ui& ui, const BubbleContext& cx, const VoiceBubbleInput& in,
                     std::vector<app::UiAction>& actions) {
  const gui::Color32 accent = cx.palette.accent;
  const gui::Color32 faint = scaled(accent, 0.22f);
  const gui::Color32 hover = scaled(accent, 0.38f);
  const auto& media = in.audio->media;
  const auto& m = *in.message;
  if (!media.path) {
    if (in.download.state == MediaDownload::State::Downloading) {
      busy_disc(ui, faint, accent, in.progress);
      return;
    }
    if (round_icon_button(ui, theme::Icon::Download, kRow, faint, hover, accent, cx.texts("Download")).clicked)
      actions.push_back(app::action::DownloadAttachment{std::nullopt, m.chat, m.id, true});
    return;
  }
  if (in.playback.state == State::Loading) {
    busy_disc(ui, faint, accent, std::nullopt);
    return;
  }
  const bool playing = in.playback.state == State::Playing;
  if (round_icon_button(ui, playing ? theme::Icon::Pause : theme::Icon::Play, kRow, faint, hover, accent,
                        playing ? cx.texts("Pause") : cx.texts("Play"))
          .clicked)
    actions.push_back(app::action::ToggleVoicePlayback{m.id, *media.path});
}

gui::Rect waveform_column(gui::Ui& ui, const BubbleContext& cx, const VoiceBubbleInput& in, float width,
                          std::vector<app::UiAction>& actions) {
  const gui::Color32 accent = cx.palette.accent;
  const gui::Color32 muted = cx.palette.secondary;
  const gui::Color32 dimmed = scaled(muted, 0.7f);
  const auto& media = in.audio->media;
  const auto& m = *in.message;
  gui::Rect time_rect;
  ui.allocate_ui_with_layout({width, kRow}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& col) {
    col.spacing_mut().item_spacing.y = 2;
    const bool downloaded = media.path.has_value();
    auto [rect, r] =
        col.allocate_exact_size({width, kWaveHeight}, downloaded ? gui::Sense::click_only() : gui::Sense::hover());
    const float w = rect.width();
    const float cy = rect.center().y;
    const double p = in.playback.duration > 0 ? in.playback.position / in.playback.duration : 0.0;
    const float progress_x = rect.min.x + w * static_cast<float>(p);
    if (col.is_rect_visible(rect)) {
      if (in.audio->voice_note) {
        const auto n = static_cast<std::size_t>(std::floor(w / 3));
        const std::size_t len = in.samples.size();
        for (std::size_t i = 0; i < n && len > 0; ++i) {
          const float sample = in.samples[i * len / n];
          const float h = std::max(sample / 100.0f * (kWaveHeight - 4) + 2, 2.0f);
          const float x = rect.min.x + 3.0f * static_cast<float>(i) + 1;
          const bool lit = in.playback.state != State::Idle && progress_x >= x;
          col.painter().rect_filled({{x - 1, cy - h / 2}, {x + 1, cy + h / 2}}, gui::CornerRadius::same(1),
                                    lit ? accent : dimmed);
        }
      } else {
        col.painter().rect_filled({{rect.min.x, cy - 2}, {rect.max.x, cy + 2}}, gui::CornerRadius::same(2), dimmed);
        if (p > 0)
          col.painter().rect_filled({{rect.min.x, cy - 2}, {progress_x, cy + 2}}, gui::CornerRadius::same(2), accent);
      }
      const bool knob =
          !in.audio->voice_note || in.playback.state == State::Playing || in.playback.state == State::Paused;
      if (w >= 10 && knob)
        col.painter().circle_filled({std::clamp(progress_x, rect.min.x + 5, rect.max.x - 5), cy}, 5, accent);
    }
    if (downloaded) {
      pointing_hand_on_hover(col, r);
      if (r.clicked && r.interact_pointer_pos) {
        const float fraction = w > 0 ? std::clamp((r.interact_pointer_pos->x - rect.min.x) / w, 0.0f, 1.0f) : 0.0f;
        actions.push_back(app::action::SeekVoice{m.id, *media.path, fraction});
      }
    }
    const bool failed = in.download.state == MediaDownload::State::Failed;
    const std::string text = failed ? in.download.error + ". Click to retry." : voice_time_text(in);
    const gui::FontId font = failed ? gui::FontId::proportional(11.5f) : gui::FontId{11.5f, ui::tabular_font_family(0)};
    const auto galley = label_galley(*col.ctx().fonts(), text, font, muted);
    auto [trect, tr] = col.allocate_exact_size(galley->size(), gui::Sense::hover());
    (void)tr;
    if (col.is_rect_visible(trect)) col.painter().galley(trect.min, galley, muted);
    time_rect = trect;
    const bool dot = in.audio->voice_note && !m.from_me && m.status != archive::MessageStatus::Played && !failed;
    if (dot) {
      const gui::Pos2 c{trect.max.x + 7, trect.center().y};
      if (col.is_rect_visible(trect)) col.painter().circle_filled(c, 3, accent);
      time_rect.max.x = c.x + 3;
    }
  });
  return time_rect;
}

}  // namespace

std::string attachment_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1000 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string voice_time_text(const VoiceBubbleInput& in) {
  auto clock = [](std::uint64_t t) { return fmt::format("{}:{:02}", t / 60, t % 60); };
  if (in.playback.state == State::Playing || in.playback.state == State::Paused)
    return clock(static_cast<std::uint64_t>(std::max(in.playback.position, 0.0)));
  if (in.audio->seconds) return clock(*in.audio->seconds);
  if (in.playback.duration > 0) return clock(static_cast<std::uint64_t>(in.playback.duration));
  return attachment_size_text(in.audio->media.size);
}

float next_voice_speed(float speed) {
  if (speed < 1.0f) return 1.0f;
  if (speed < 1.5f) return 1.5f;
  if (speed < 2.0f) return 2.0f;
  return 1.0f;
}

std::string format_decimal_trimmed(float speed) {
  if (std::isfinite(speed) && speed == std::trunc(speed)) return fmt::format("{}x", static_cast<long long>(speed));
  std::string text = fmt::format("{:.2f}", speed);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text + "x";
}

bool speed_preparing(const VoicePlayerView& player, const std::string& message_id) {
  return player.loaded && *player.loaded == message_id && !player.ended &&
         player.requested_speed != player.applied_speed;
}

app::UiAction voice_speed_action(const archive::ChatRow* chat, float speed) {
  if (chat != nullptr && chat->voice_speed) return app::action::SetChatVoiceSpeed{chat->id, speed};
  return app::action::SetVoiceSpeed{speed};
}

gui::Response speed_chip(gui::Ui& ui, const BubbleContext& cx, float width, float height, float speed, bool active,
                         bool preparing) {
  const auto& p = cx.palette;
  const std::string text = format_decimal_trimmed(speed);
  auto [rect, r] = ui.allocate_exact_size({width, height}, gui::Sense::click_only());
  r.widget_info([&] {
    return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::Button, true, active,
                                                   cx.texts("Playback speed ") + text);
  });
  if (r.gained_focus) r.scroll_to_me();
  register_glass_region(ui, r.id, rect, height / 2, gui::Color32::transparent());
  if (ui.is_rect_visible(rect)) {
    gui::Color32 fill = r.hovered ? p.surface_active : p.surface_hover;
    if (active) fill = scaled(p.accent, r.hovered ? 0.42f : 0.30f);
    ui.painter().rect_filled(rect, gui::CornerRadius::same(pill_radius(height)), fill);
    gui::Color32 colour = active ? p.accent : p.secondary;
    if (preparing) colour = scaled(colour, 0.5f);
    const auto galley = label_galley(*ui.ctx().fonts(), text, {11, gui::FontFamily::named("inter-medium")}, colour);
    ui.painter().galley(rect.center() - galley->size() / 2.0f, galley, colour);
  }
  pointing_hand_on_hover(ui, r);
  return r;
}

gui::Rect voice_bubble(gui::Ui& ui, const BubbleContext& cx, const VoiceBubbleInput& in,
                       std::vector<app::UiAction>& actions) {
  const bool downloaded = in.audio->media.path.has_value();
  const float wave =
      std::max(0.0f, in.width - 36 - 10 - (downloaded ? 54.0f : 0.0f) - (in.audio->voice_note ? 0.0f : 46.0f));
  gui::Rect time_rect;
  ui.allocate_ui_with_layout({in.width, kRow}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    row.spacing_mut().item_spacing.x = 10;
    leading_control(row, cx, in, actions);
    time_rect = waveform_column(row, cx, in, wave, actions);
    if (!in.audio->voice_note) {
      auto [rect, r] = row.allocate_exact_size({kRow, kRow}, gui::Sense::hover());
      r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Image, true, cx.texts("Audio")); });
      if (row.is_rect_visible(rect)) {
        row.painter().circle_filled(rect.center(), 18, scaled(cx.palette.accent, 0.22f));
        paint_icon(row, theme::Icon::Music, rect, 20, cx.palette.accent);
      }
    }
    if (downloaded) {
      const bool preparing = speed_preparing(cx.voice_player, in.message->id);
      auto chip = speed_chip(row, cx, 44, 20, cx.voice_speed, cx.voice_speed > 1.0f, preparing);
      gui::on_hover_text(chip, preparing ? cx.texts("Preparing playback speed")
                                         : cx.texts("Playback speed. Right-click for every speed."));
      if (chip.clicked) actions.push_back(voice_speed_action(cx.chat, next_voice_speed(cx.voice_speed)));
    }
  });
  return time_rect;
}

}  // namespace velmora::ui::conversation
