#include "velmora/state/media_viewer.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace velmora::state {

void MediaViewerState::open_message_item(std::string p, std::string c, std::string id) {
  open_path(std::move(p), std::move(c));
  message_item = true;
  message_id = std::move(id);
}

void MediaViewerState::open_path(std::string p, std::string c) {
  path = std::move(p);
  chat = std::move(c);
  message_item = false;
  message_id.clear();
  clip.reset();
  clip_shown = false;
  zoom_mode = 1;
  zoom[0] = 1.0f;
}

bool MediaViewerState::zoom_by(float f) {
  if (!(f > 0) || !std::isfinite(f)) return false;
  const float c = current_zoom();
  float d = c * f;
  const float next = f > 1 ? std::max(c, std::min(d, kMaxZoom)) : std::min(c, std::max(d, kMinZoom));
  if (next != c) {
    zoom[0] = next;
    zoom_mode = 0;
  }
  return true;
}

std::optional<std::size_t> MediaViewerState::index_in(std::span<const MediaListEntry> list) const {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (e.chat != chat) continue;
    if (message_item ? (e.kind == 1 && e.message_id == message_id) : e.kind != 1) return i;
  }
  return std::nullopt;
}

bool MediaViewerState::is_video(std::span<const MediaListEntry> list) const {
  if (clip || clip_shown) return true;
  if (auto i = index_in(list)) return list[*i].video;
  if (!path) return false;
  return is_video_file_name(*path);
}

bool is_video_file_name(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = file.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view v : {"mp4", "m4v", "mov", "mkv", "webm", "3gp", "3gpp"}) {
    if (ext == v) return true;
  }
  return false;
}

}  // namespace velmora::state
