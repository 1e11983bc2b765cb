// Context: the toolkit's state across frames. A cheap-to-copy handle; every method may be called from any
// thread (state sits under one lock), though UI code normally runs on one. A frame is run() with the raw
// input: up to two passes (a pass may ask to be discarded and rerun, at most once per frame), then the
// output. Works headless: nothing here touches a window or GL.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/a11y/a11y.h"
#include "platform/gui/context/interaction.h"
#include "platform/gui/context/memory.h"
#include "platform/gui/context/output.h"
#include "platform/gui/context/plugin.h"
#include "platform/gui/context/style.h"
#include "platform/gui/image/texture_manager.h"
#include "platform/gui/input/input_state.h"
#include "platform/gui/paint/painter.h"
#include "platform/gui/paint/tessellator.h"
#include "platform/gui/text/fonts.h"

namespace platform::gui {

struct RequestRepaintInfo {
  ViewportId viewport_id;
  Duration delay;
  uint64_t current_cumulative_pass_nr = 0;
};

class Context {
 public:
  Context();

  FullOutput run(RawInput raw, const std::function<void(Context&)>& run_ui);
  // The pieces of run(), for callers that drive passes themselves.
  void begin_pass(RawInput raw);
  FullOutput end_pass();

  // Passes.
  static constexpr size_t kMaxPasses = 2;
  // Ask for this pass to be thrown away and run again (layout that only settles with a second look).
  // Ignored, but reported in the output, when the frame already had its discarded pass.
  void request_discard(std::string reason);
  // True while the current pass will be rerun.
  bool will_discard() const;
  size_t current_pass_index() const;
  bool is_first_pass() const { return current_pass_index() == 0; }
  uint64_t cumulative_pass_nr() const;
  // Frames run for this viewport (one per run(), however many passes).
  uint64_t frame_nr() const;

  // Repaint scheduling; safe from any thread. The output's repaint_delay is the smallest request.
  void request_repaint() { request_repaint_after(Duration(0)); }
  void request_repaint_after(Duration delay);
  void set_request_repaint_callback(std::function<void(const RequestRepaintInfo&)> callback);
  bool has_requested_repaint() const;

  // Memory, under the context lock. `f` may call back into the context.
  template <typename F>
  decltype(auto) memory_mut(F&& f) {
    std::lock_guard lock(mutex());
    return f(memory_unlocked());
  }
  template <typename T>
  std::optional<T> get_temp(Id id) {
    return memory_mut([&](Memory& m) { return m.data.get_temp<T>(id); });
  }
  template <typename T>
  void insert_temp(Id id, T value) {
    memory_mut([&](Memory& m) { m.data.insert_temp<T>(id, std::move(value)); });
  }
  template <typename T>
  void remove_temp(Id id) {
    memory_mut([&](Memory& m) { m.data.remove_temp<T>(id); });
  }

  // Input of the current pass.
  template <typename F>
  decltype(auto) input_mut(F&& f) {
    std::lock_guard lock(mutex());
    return f(input_unlocked());
  }
  bool consume_key(Modifiers modifiers, Key key);

  // Plugins: false when one with the same debug name is already there.
  bool add_plugin(std::shared_ptr<Plugin> plugin);

  // Layers and area order.
  Painter layer_painter(LayerId layer);
  Painter debug_painter() { return layer_painter(LayerId::debug()); }
  void move_to_top(LayerId layer);
  // Areas report where they are each pass, so hit-testing can find the top one.
  void set_area_rect(LayerId layer, Rect rect);
  std::optional<LayerId> layer_id_at(Pos2 pos);
  std::vector<LayerId> area_order();

  // Output requests.
  void send_viewport_cmd(ViewportCommand cmd);
  void set_cursor_icon(CursorIcon icon);
  void copy_text(std::string text);
  void open_url(std::string url, bool new_tab = false);
  void set_ime_output(ImeOutput ime);

  // Scale.
  float pixels_per_point();
  void set_zoom_factor(float zoom);
  float zoom_factor();
  Rect screen_rect();

  std::shared_ptr<image::TextureManager> tex_manager();
  std::vector<ClippedPrimitive> tessellate(std::vector<ClippedShape> shapes, float pixels_per_point);
  void set_tessellation_options(TessellationOptions options);

  void set_accessibility_enabled(bool enabled);
  bool accessibility_enabled();
  // The frame's accessibility tree, under the context lock. Records only while accessibility is enabled.
  template <typename F>
  decltype(auto) accessibility_mut(F&& f) {
    std::lock_guard lock(mutex());
    return f(tree_unlocked());
  }

  // Fonts. Definitions set here take effect at the next pass; until the first pass there are no fonts and
  // asking for them stops the program (a programming error, not an input one).
  void set_fonts(FontDefinitions definitions);
  std::shared_ptr<Fonts> fonts();
  bool has_fonts();
  std::shared_ptr<const Galley> layout(LayoutJob job) { return fonts()->layout_job(std::move(job)); }

  // Styles: one for dark and one for light; the theme preference (or the system theme) picks.
  Style style();
  void set_style(Style style);  // for the theme in effect
  void set_style_of(Theme theme, Style style);
  Style style_of(Theme theme);
  void set_theme_preference(ThemePreference preference);
  ThemePreference theme_preference();
  Theme theme();

  // Interaction: registers the widget for this pass and says what happened to it.
  WidgetInteraction interact(const WidgetRect& widget);
  std::optional<WidgetRect> widget_rect(Id id);
  bool widget_laid_out_this_pass(Id id) { return widget_rect(id).has_value(); }
  std::optional<Id> dragged_id();
  // The interactive widget a press at `pos` would reach, by the rects of the last finished pass: the top
  // layer there, and within it the widget registered last. For the window's own hit-testing between frames.
  std::optional<Id> interactive_widget_at(Pos2 pos);
  bool is_being_dragged(Id id) { return dragged_id() == id; }

  // Keyboard focus.
  void request_focus(Id id);
  void surrender_focus(Id id);
  bool has_focus(Id id);
  std::optional<Id> focused();
  void clear_focus();
  // Keys the focused widget keeps (Tab, arrows, Escape) instead of moving focus.
  void set_focus_lock_filter(Id id, EventFilter filter);
  // No Tab navigation this pass.
  void set_focus_direction_none();
  // A text field has focus: typing goes to it, not to shortcuts.
  bool wants_keyboard_input();
  void set_wants_keyboard_input();
  // A widget that gave up focus itself (Enter in a one-line field) reports lost_focus at once; this keeps
  // the next pass from reporting it again.
  void note_focus_reported(Id id, bool has_focus);

  // The state behind the lock; opaque outside the context's own sources.
  struct Inner;

 private:
  std::recursive_mutex& mutex();
  Memory& memory_unlocked();
  InputState& input_unlocked();
  a11y::TreeBuilder& tree_unlocked();
  std::vector<std::shared_ptr<Plugin>> plugins();

  std::shared_ptr<Inner> inner_;
};

}  // namespace platform::gui
