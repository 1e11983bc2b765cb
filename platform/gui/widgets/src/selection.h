// Selection highlights over a galley, shared by labels and text edits.
#pragma once

#include "platform/gui/core/galley.h"
#include "platform/gui/paint/painter.h"

namespace platform::gui::widgets_internal {

// One rect per row holding part of [range.min, range.max); a selected newline shows as a short stub.
void paint_selection(Painter& painter, const Galley& galley, Pos2 galley_pos, const CCursorRange& range, Color32 fill);

}  // namespace platform::gui::widgets_internal
