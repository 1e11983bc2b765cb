// The body of an audio message, voice note or audio file: one 36-point row of the leading control
// (download, progress, spinner, play or pause), the waveform or track with the time line under it, the music
// disc of audio files and the playback-speed chip once the file is local. Every gesture is a UiAction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/ui/conversation/bubble_context.h"

namespace velmora::ui::conversation {

struct VoiceBubbleInput {
  const archive::StoredMessage* message = nullptr;
  const content::kind::Audio* audio = nullptr;
  MediaDownload download;
  VoicePlayback playback;
  std::span<const std::uint8_t> samples;  // at least one sample when bars are drawn
  std::optional<float> progress;          // download fraction
  float width = 0;                        // W
};

// Draws the row; the rectangle of the time line text (grown over the unplayed dot).
platform::gui::Rect voice_bubble(platform::gui::Ui& ui, const BubbleContext& context, const VoiceBubbleInput& input,
                                 std::vector<app::UiAction>& actions);
platform::gui::Response speed_chip(platform::gui::Ui& ui, const BubbleContext& context, float width, float height,
                                   float speed, bool active, bool preparing);

// The time line's text: the position while playing or paused, else the length, else the size.
[[nodiscard]] std::string voice_time_text(const VoiceBubbleInput& input);
// "999 B", "1.5 KB", "1000.0 KB", "1.0 MB".
[[nodiscard]] std::string attachment_size_text(std::uint64_t bytes);
// 1 -> 1.5 -> 2 -> 1; anything below 1 goes to 1.
[[nodiscard]] float next_voice_speed(float speed);
// "1x", "1.5x", "1.25x".
[[nodiscard]] std::string format_decimal_trimmed(float speed);
// The player has this message loaded, not ended, and is still preparing the asked-for speed.
[[nodiscard]] bool speed_preparing(const VoicePlayerView& player, const std::string& message_id);
// The action that sets a speed: the chat's own when it has one, else the application's.
[[nodiscard]] app::UiAction voice_speed_action(const archive::ChatRow* chat, float speed);

}  // namespace velmora::ui::conversation
