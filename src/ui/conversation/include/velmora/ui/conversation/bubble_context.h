// The per-frame context the message list hands to bubbles, their menus, bodies and reaction pieces: the
// chat, the look, the language, the chat's starred and pinned sets, the clock, the voice player's report,
// the run-time download states and the few request flags that cross frames. Borrowed for one frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gui/core/id.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"
#include "velmora/archive/records.h"
#include "velmora/ui/conversation/texts.h"

namespace velmora::ui::conversation {

// An attachment's download as the window knows it (not stored).
struct MediaDownload {
  enum class State : std::uint8_t { None, Downloading, Failed };
  State state = State::None;
  std::string error;  // Failed
  friend bool operator==(const MediaDownload&, const MediaDownload&) = default;
};

// The voice player's report for one message.
struct VoicePlayback {
  enum class State : std::uint8_t { Idle = 0, Loading = 1, Playing = 2, Paused = 3 };
  double position = 0;  // seconds
  double duration = 0;
  State state = State::Idle;
};

// What the speed chip reads of the voice player.
struct VoicePlayerView {
  std::optional<std::string> loaded;  // message id
  bool ended = false;
  float requested_speed = 1;
  float applied_speed = 1;
};

struct BubbleContext {
  const archive::ChatRow* chat = nullptr;
  tandrel::theme::Palette palette;
  bool glass = false;
  Texts texts;
  const std::set<std::string>* starred = nullptr;
  const std::set<std::string>* pinned = nullptr;
  std::int64_t now = 0;  // Unix seconds
  VoicePlayerView voice_player;
  float voice_speed = 1;  // the chat's own, else the application's
  bool connected = false;
  bool selecting = false;
  bool keyboard_navigation = false;  // the menu was opened while moving the focus through the list
  bool auto_download = true;
  std::optional<std::string> menu_request;
  std::optional<std::pair<std::string, bool>> popup_target;  // message id, opened from a bubble popup
  std::vector<std::string> recent_reactions;                 // most used first
  std::function<std::string(std::string_view address, const std::optional<std::string>& push_name)> name_of;
  std::map<std::string, std::optional<std::string>> avatar_photos;
  std::map<std::string, std::uint8_t> download_percent;   // message id -> 0..100
  std::map<std::string, MediaDownload> downloads;         // message id -> state
  std::map<std::string, MediaDownload> motion_downloads;  // message id -> its motion clip's state
  std::map<std::string, VoicePlayback> playback;          // message id -> report
  std::optional<std::string> playing_motion;              // message id
  std::optional<std::string> own_photo;

  [[nodiscard]] const std::string& chat_id() const;
  [[nodiscard]] bool is_starred(const std::string& id) const { return starred && starred->contains(id); }
  [[nodiscard]] bool is_pinned(const std::string& id) const { return pinned && pinned->contains(id); }
  [[nodiscard]] MediaDownload download_of(const std::string& id) const;
  [[nodiscard]] VoicePlayback playback_of(const std::string& id) const;
  [[nodiscard]] std::string display_name(std::string_view address, const std::optional<std::string>& push) const;
};

// The context of one frame for the open chat, from the application state: its starred and pinned sets,
// the clock, the connection, the selection, the frequently used reactions, names and the voice speed. The
// caller sets `texts` from the interface language's table and fills the run-time media states it keeps.
[[nodiscard]] BubbleContext bubble_context(const app::App& app, const archive::ChatRow& chat,
                                           const tandrel::theme::Palette& palette, std::int64_t now);

// ("bubble", chat id, message id): the id per-message memory is kept under.
[[nodiscard]] platform::gui::Id bubble_id(const std::string& chat, const std::string& message_id);

// percent / 100 of the message's reported progress; none without a report.
[[nodiscard]] std::optional<float> download_progress(const std::map<std::string, std::uint8_t>& percent,
                                                     const std::string& message_id);

// The attachment of image, video, audio, document and sticker contents, and of an interactive message's
// card image; none for every other kind.
[[nodiscard]] const content::Media* message_media(const content::Content& content);

}  // namespace velmora::ui::conversation
