// Ui: a region of the screen that widgets are placed in one after another by its Layout (top down, bottom
// up, left to right or right to left; aligned or justified across). Each widget follows the same steps: id,
// size, allocate, interact, paint. A Ui holds its own style (shared until changed), clip rect, opacity and
// enabled state; child Uis inherit them. Cheap to create per frame.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/gui/context/context.h"
#include "platform/gui/layout/response.h"

namespace platform::gui {

enum class Direction : uint8_t { LeftToRight, RightToLeft, TopDown, BottomUp };

struct Layout {
  Direction main_dir = Direction::TopDown;
  Align main_align = Align::Min;
  bool main_justify = false;
  Align cross_align = Align::Min;
  bool cross_justify = false;

  static constexpr Layout top_down(Align cross) { return {Direction::TopDown, Align::Min, false, cross, false}; }
  static constexpr Layout top_down_justified(Align cross) {
    return {Direction::TopDown, Align::Min, false, cross, true};
  }
  static constexpr Layout bottom_up(Align cross) { return {Direction::BottomUp, Align::Max, false, cross, false}; }
  static constexpr Layout left_to_right(Align cross) {
    return {Direction::LeftToRight, Align::Min, false, cross, false};
  }
  static constexpr Layout right_to_left(Align cross) {
    return {Direction::RightToLeft, Align::Max, false, cross, false};
  }
  static constexpr Layout centered_and_justified(Direction d) { return {d, Align::Center, true, Align::Center, true}; }
  constexpr bool is_horizontal() const {
    return main_dir == Direction::LeftToRight || main_dir == Direction::RightToLeft;
  }
  constexpr bool prefer_right_to_left() const { return main_dir == Direction::RightToLeft; }
  constexpr bool operator==(const Layout&) const = default;
};

class Ui {
 public:
  Ui(Context& ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, Layout layout = {});

  Context& ctx() const { return *ctx_; }
  Id id() const { return id_; }
  template <typename T>
  Id make_persistent_id(const T& salt) const {
    return id_.with(salt);
  }
  // The id the next widget without an id of its own gets.
  Id next_auto_id() const { return id_.with(auto_id_); }
  LayerId layer_id() const { return painter_.layer_id(); }
  Painter& painter() { return painter_; }
  const Painter& painter() const { return painter_; }

  const Style& style() const { return *style_; }
  Style& style_mut();
  void set_style(Style style) { style_ = std::make_shared<Style>(std::move(style)); }
  const Spacing& spacing() const { return style_->spacing; }
  Spacing& spacing_mut() { return style_mut().spacing; }
  const Visuals& visuals() const { return style_->visuals; }
  Visuals& visuals_mut() { return style_mut().visuals; }
  // Non-interactive text colour, after the visuals' override.
  Color32 text_color() const { return style_->visuals.text_color(); }

  const Layout& layout() const { return layout_; }
  Rect max_rect() const { return max_rect_; }
  Rect min_rect() const { return min_rect_; }
  Rect clip_rect() const { return painter_.clip_rect(); }
  void set_clip_rect(Rect r) { painter_.set_clip_rect(r); }
  bool is_rect_visible(Rect r) const { return is_visible() && r.intersects(clip_rect()); }
  bool is_visible() const { return painter_.is_visible(); }
  Rect available_rect_before_wrap() const;
  Vec2 available_size() const { return available_rect_before_wrap().size(); }
  float available_width() const { return available_size().x; }
  float available_height() const { return available_size().y; }
  // Where the next widget starts (for vertical layouts its top edge, for horizontal its leading edge).
  Rect cursor() const { return cursor_; }

  bool is_enabled() const { return enabled_; }
  void set_enabled(bool enabled);
  void disable() { set_enabled(false); }
  float opacity() const { return painter_.opacity(); }
  void set_opacity(float o) { painter_.set_opacity(o); }
  void multiply_opacity(float o) { painter_.multiply_opacity(o); }

  // Space for a widget of (at least) `desired` size, placed by the layout; the cursor moves past it.
  Rect allocate_space(Vec2 desired);
  std::pair<Rect, Response> allocate_exact_size(Vec2 size, Sense sense);
  std::pair<Rect, Response> allocate_at_least(Vec2 size, Sense sense);
  Response allocate_response(Vec2 desired, Sense sense) { return allocate_at_least(desired, sense).second; }
  // Takes this rect (wherever it is) as used and senses it.
  Response allocate_rect(Rect rect, Sense sense);
  Response interact(Rect rect, Id id, Sense sense);
  void add_space(float amount);
  void expand_to_include_rect(Rect r);
  void set_min_width(float w);
  void set_max_width(float w);
  void set_width(float w) {
    set_min_width(w);
    set_max_width(w);
  }
  void set_min_height(float h);
  void set_max_height(float h);
  void set_height(float h) {
    set_min_height(h);
    set_max_height(h);
  }

  // A child covering `max_rect`; what it uses is not allocated here (see allocate_rect / scope).
  Ui child_ui(Rect max_rect, Layout layout, std::optional<Id> id_salt = std::nullopt);
  // Runs `add` in a child that takes the space it used; the response senses hover on that space.
  template <typename F>
  auto allocate_ui_with_layout(Vec2 desired, Layout layout, F&& add) {
    return run_child(desired, layout, std::forward<F>(add));
  }
  template <typename F>
  auto scope(F&& add) {
    return run_child(available_size_for_child(), layout_, std::forward<F>(add), /*shrink=*/true);
  }
  template <typename F>
  auto vertical(F&& add) {
    return run_child(available_size_for_child(), Layout::top_down(Align::Min), std::forward<F>(add), true);
  }
  // A row the height of an interactive widget, items centred across it; right to left when this layout is.
  template <typename F>
  auto horizontal(F&& add) {
    Layout l =
        layout_.prefer_right_to_left() ? Layout::right_to_left(Align::Center) : Layout::left_to_right(Align::Center);
    return run_child({available_width(), spacing().interact_size.y}, l, std::forward<F>(add), true);
  }
  template <typename F>
  auto with_layout(Layout layout, F&& add) {
    return run_child(available_size_for_child(), layout, std::forward<F>(add), true);
  }
  // A region whose widgets are disabled (greyed, no clicks) unless `enabled`; hover text still works.
  template <typename F>
  auto add_enabled_ui(bool enabled, F&& add) {
    return run_child(
        available_size_for_child(), layout_,
        [&](Ui& ui) {
          if (!enabled) ui.disable();
          return add(ui);
        },
        true);
  }

  // Shapes this Ui's layer holds so far: with translate_shapes, moves what a child painted.
  size_t shape_count() const { return painter_.layer_size(); }
  void translate_shapes(size_t start, size_t end, Vec2 delta) { painter_.translate_range(start, end, delta); }

 private:
  Vec2 available_size_for_child() const;
  Rect next_frame(Vec2 desired) const;
  Rect align_in_frame(Rect frame, Vec2 size) const;
  void advance_after(Rect frame, Rect widget);

  template <typename F>
  auto run_child(Vec2 desired, Layout layout, F&& add, bool shrink = false) {
    Rect frame = next_frame(desired);
    Rect child_rect = shrink ? frame : align_in_frame(frame, desired);
    Ui child = child_ui(child_rect, layout);
    using R = std::invoke_result_t<F, Ui&>;
    if constexpr (std::is_void_v<R>) {
      add(child);
      Rect used = child.min_rect();
      advance_after(frame, used);
      return InnerResponse<void>{interact(used, child.id(), Sense::hover())};
    } else {
      R inner = add(child);
      Rect used = child.min_rect();
      advance_after(frame, used);
      return InnerResponse<R>{std::move(inner), interact(used, child.id(), Sense::hover())};
    }
  }

  Context* ctx_;
  Id id_;
  Painter painter_;
  std::shared_ptr<Style> style_;
  Layout layout_;
  Rect max_rect_;
  Rect min_rect_;
  Rect cursor_;
  bool enabled_ = true;
  uint64_t auto_id_ = 0;
  uint64_t child_count_ = 0;
};

}  // namespace platform::gui
