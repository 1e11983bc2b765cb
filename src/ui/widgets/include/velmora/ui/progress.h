// Waiting, painted: an indeterminate spinner (a 250-degree arc turning 1.2 times a second, in step for
// every spinner since its phase is the frame time) and a determinate ring (a faint circle with an arc
// growing clockwise from twelve o'clock). Pure painters into a rect the caller allocated; only the visible
// spinner asks for its next frame, 33 ms on, or 100 ms while an assistive client listens.
#pragma once

#include <optional>
#include <vector>

#include "platform/gui/layout/ui.h"

namespace velmora::ui {

void paint_spinner(platform::gui::Ui& ui, platform::gui::Rect rect, float size, platform::gui::Color32 colour);
// Without a value the spinner, with one (clamped to 0..1) the ring.
void paint_progress_indicator(platform::gui::Ui& ui, platform::gui::Rect rect, float size,
                              std::optional<float> progress, platform::gui::Color32 colour);

// The spinner's 20 points at `time` seconds.
[[nodiscard]] std::vector<platform::gui::Pos2> spinner_points(platform::gui::Pos2 centre, float size, double time);
// The ring's arc: ceil(120 p) segments (at least 1), from twelve o'clock clockwise.
[[nodiscard]] std::vector<platform::gui::Pos2> progress_arc_points(platform::gui::Pos2 centre, float radius,
                                                                   float progress);

}  // namespace velmora::ui
