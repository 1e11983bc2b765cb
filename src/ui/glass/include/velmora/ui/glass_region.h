// The rounded shape each focusable control occupies, recorded every frame under its widget id, so the focus
// ring can outline exactly that shape (radius and clipping included) in a colour that stands out against the
// control's fill. A record is current only in the frame it was made in; older records are simply ignored.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/gui/layout/ui.h"

namespace velmora::ui {

struct GlassRegion {
  platform::gui::Rect rect;
  platform::gui::Rect clip;  // the clip rect of the Ui that drew the control
  std::uint64_t frame = 0;   // the viewport's frame counter at registration
  float corner_radius = 0;
  platform::gui::Color32 tint;  // the control's solid fill, or transparent
  bool operator==(const GlassRegion&) const = default;
};

// Stores the record under `id`, replacing an older one; draws nothing.
void register_glass_region(platform::gui::Ui& ui, platform::gui::Id id, platform::gui::Rect rect, float corner_radius,
                           platform::gui::Color32 tint);

// The last record stored under `id`, whatever frame it is from.
[[nodiscard]] std::optional<GlassRegion> glass_region(platform::gui::Context& ctx, platform::gui::Id id);
// The record only when it was made in the current frame.
[[nodiscard]] std::optional<GlassRegion> current_glass_region(platform::gui::Context& ctx, platform::gui::Id id);

}  // namespace velmora::ui
