// The media viewer's state: the item shown (a message's media or a file by path), its zoom within 0.25 to
// 4, where it sits in the chat's media list, and whether it plays as a video.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::state {

struct MediaListEntry {
  std::uint8_t kind = 0;  // 1 for a message item
  std::string message_id;
  std::string chat;
  bool video = false;
};

struct MediaViewerState {
  static constexpr float kMinZoom = 0.25f;
  static constexpr float kMaxZoom = 4.0f;

  bool message_item = false;
  std::string message_id;
  std::string chat;
  std::optional<std::string> path;
  std::optional<std::string> clip;
  bool clip_shown = false;
  float zoom[2] = {1.0f, 1.0f};  // custom, fitted
  std::uint8_t zoom_mode = 1;    // 1 fitted, 0 custom

  void open_message_item(std::string path, std::string chat, std::string message_id);
  void open_path(std::string path, std::string chat);
  // False when the factor is not a positive finite number.
  bool zoom_by(float factor);
  [[nodiscard]] float current_zoom() const noexcept { return zoom[zoom_mode == 1 ? 1 : 0]; }
  [[nodiscard]] std::optional<std::size_t> index_in(std::span<const MediaListEntry> list) const;
  [[nodiscard]] bool is_video(std::span<const MediaListEntry> list) const;
};

// Whether a file name's lower-cased extension is one of the video kinds (mp4, m4v, mov, mkv, webm, 3gp, 3gpp).
[[nodiscard]] bool is_video_file_name(std::string_view name);

}  // namespace velmora::state
