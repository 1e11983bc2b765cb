// The widget gallery: one screen holding every widget and container of the toolkit, used by the gallery
// screenshots, the accessibility dump, the real-input test and the frame benchmark.
#pragma once

#include <mutex>
#include <string>

#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"

namespace platform::gui::gallery {

struct GalleryState {
  bool enabled = true;
  int choice = 1;
  int64_t volume = 42;
  std::string name = "Ada";
  std::string notes = "First line\nSecond line";
  std::string password = "hunter2";
  int combo = 0;
  int clicks = 0;
  bool show_modal = false;
  float list_offset = 0;

  // Where things were drawn last frame (for the real-input test), guarded for other threads.
  std::mutex mu;
  Rect button_rect, name_rect, list_rect;
};

inline constexpr size_t kListRows = 30;
inline Id list_id() { return Id::make("gallery list"); }

void show_gallery(Context& ctx, GalleryState& state);

}  // namespace platform::gui::gallery
