// Keyboard focus across the window: whether the user is navigating with the keyboard (the flag that shows
// the focus ring and lets focused controls scroll themselves into view), Tab and Shift+Tab between the
// primary control of each area ("focus slots" registered every pass), the ring around the focused control,
// and focus handed to an overlay that the keyboard opened. UI thread only; every value lives in the
// toolkit's temporary memory under the context's lock.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"

namespace velmora::ui {

// One navigation target. Slots order by tag; tags 5 and 6 then by a 64-bit payload, 10 by a 32-bit one, 17
// and 37 by one byte; any other tag alone names the slot.
struct FocusSlot {
  std::uint8_t tag = 0;
  std::uint64_t payload = 0;

  static constexpr FocusSlot of(std::uint8_t tag, std::uint64_t payload = 0) { return {tag, payload}; }
  // The payload as far as the tag compares it (0 for tags without one).
  [[nodiscard]] std::uint64_t significant_payload() const;
  friend std::strong_ordering operator<=>(const FocusSlot& a, const FocusSlot& b);
  friend bool operator==(const FocusSlot& a, const FocusSlot& b) { return (a <=> b) == 0; }
};

// The pending Tab move: from a slot, from nowhere (nothing focused or no entry matched), or none at all.
struct TabRequest {
  enum class Kind : std::uint8_t { None, NoCurrentSlot, Slot };
  Kind kind = Kind::None;
  FocusSlot slot;
  std::int32_t step = 0;
};

struct TabEntry {
  FocusSlot slot;
  platform::gui::Id widget;
};

// The registry the primary controls fill each pass and the window root resolves.
struct TabControlRegistry {
  std::optional<std::uint64_t> pass;  // the pass the request was computed for
  std::vector<TabEntry> entries;
  TabRequest request;
};

// ---- keyboard-navigation flag

// Recomputes the flag at the start of a frame, before anything is drawn: on with a navigation key, off with
// a pointer press, else as it was.
void update_keyboard_navigation(platform::gui::Context& ctx);
// The stored flag (false when never set).
[[nodiscard]] bool keyboard_navigation_flag(platform::gui::Context& ctx);
// The stored flag, or, when it is off, whether this pass's input (without a pointer press) holds a
// navigation key.
[[nodiscard]] bool keyboard_navigation_active(platform::gui::Context& ctx);

// Frame stamps: controls that handle arrows themselves keep one, which makes arrows and Home/End/PageUp/
// PageDown count as navigation keys while they hold focus (and keeps the fallback ring off them).
void stamp_frame(platform::gui::Context& ctx, platform::gui::Id id);
[[nodiscard]] bool has_fresh_frame_stamp(platform::gui::Context& ctx, platform::gui::Id id);

// ---- Tab between primary controls

// Registers `response`'s widget as the holder of `slot` (replacing an earlier holder in this pass); a
// focused holder cut off by its clip rect makes the pass rerun so it is drawn where its reveal scrolled it.
// Disabled widgets are not registered. Returns a copy of the response.
platform::gui::Response reveal_focused_tab_control(const platform::gui::Response& response, FocusSlot slot);

// When the keyboard-navigation flag is on and the widget has focus but is partly clipped, scrolls so that
// its rect grown by 4 points is visible (no animation).
void reveal_if_focused(const platform::gui::Response& response,
                       std::optional<platform::gui::Align> align = std::nullopt);

// The widget `request.step` entries on from the request's slot, wrapping; none for no entries.
[[nodiscard]] std::optional<platform::gui::Id> next_focus_slot(std::span<const TabEntry> entries,
                                                               const TabRequest& request);

// Before the panes: takes Tab and Shift+Tab (without Ctrl or Alt) out of the input and moves focus over the
// previous pass's slots. `capture` is the window's own condition (the main layout, nothing modal open);
// a text field that wants the keyboard also stops the capture.
void capture_tab(platform::gui::Context& ctx, bool capture);
// After the panes registered their controls: sorts them and moves focus over this pass's slots.
void resolve_tab(platform::gui::Context& ctx, bool capture);
[[nodiscard]] TabControlRegistry tab_control_registry(platform::gui::Context& ctx);

// ---- focus ring

// Outlines the focused control: its registered glass shape of this frame (an `on_accent` ring on an
// `accent` fill, else `accent`), or its laid-out rect with radius 4. Nothing while the flag is off (text
// fields excepted) or when the focused widget was not laid out in this pass.
void paint_focus_ring(const tandrel::theme::Palette& palette, platform::gui::Ui& ui);
struct FocusRing {
  platform::gui::Rect rect;
  platform::gui::LayerId layer;
};
// The ring drawn last, kept for the screens that must avoid covering it.
[[nodiscard]] std::optional<FocusRing> last_focus_ring(platform::gui::Context& ctx);

// ---- focus for overlays the keyboard opened

// A widget to focus once it is laid out (taken by the next focus_keyboard_opened_overlay).
void set_pending_focus(platform::gui::Context& ctx, platform::gui::Id id);
// The screen that opens an overlay from the keyboard names its focus scope; closing it drops the record.
void open_keyboard_overlay(platform::gui::Context& ctx, std::uint32_t scope);
void close_keyboard_overlay(platform::gui::Context& ctx);
// An overlay control of `scope` as it is laid out; `candidate`: it may take the first focus.
void note_overlay_control(const platform::gui::Response& response, std::uint32_t scope, bool candidate);
// Gives the pending widget or the overlay's first enabled candidate keyboard focus; reruns the pass when
// the overlay has not laid out any candidate yet.
void focus_keyboard_opened_overlay(platform::gui::Ui& ui);

}  // namespace velmora::ui
