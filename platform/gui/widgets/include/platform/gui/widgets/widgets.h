// The basic widgets: labels (wrapped, truncated, selectable with copy), links and hyperlinks, buttons,
// checkboxes, radio buttons, selectable labels, images, integer sliders, separators, spinners and combo
// boxes. Each follows the same order: id, size, allocate, interact, paint, describe for accessibility.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gui/image/image_loader.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/ui.h"

namespace platform::gui {

enum class TextWrapMode : uint8_t { Extend, Wrap, Truncate };

class Label {
 public:
  explicit Label(std::string text) : text_(std::move(text)) {}
  // A prepared job instead of plain text (its wrap width is set from the space available).
  static Label from_job(LayoutJob job);
  Label& wrap_mode(TextWrapMode m) {
    wrap_ = m;
    return *this;
  }
  Label& wrap() { return wrap_mode(TextWrapMode::Wrap); }
  Label& truncate() { return wrap_mode(TextWrapMode::Truncate); }
  // Text that can be selected with the pointer and copied (default from the style).
  Label& selectable(bool s) {
    selectable_ = s;
    return *this;
  }
  Label& sense(Sense s) {
    sense_ = s;
    return *this;
  }
  Label& font(FontId f) {
    font_ = std::move(f);
    return *this;
  }
  Label& color(Color32 c) {
    color_ = c;
    return *this;
  }
  Label& role(a11y::Role r) {
    role_ = r;
    return *this;
  }
  Response show(Ui& ui) const;

 private:
  std::string text_;
  std::optional<LayoutJob> job_;
  std::optional<TextWrapMode> wrap_;
  std::optional<bool> selectable_;
  std::optional<Sense> sense_;
  std::optional<FontId> font_;
  std::optional<Color32> color_;
  a11y::Role role_ = a11y::Role::Label;
};

Response label(Ui& ui, const std::string& text);
// A laid-out text painted at `pos` with the labels' selection: pressing and dragging on the widget behind
// `response` selects, the selection is highlighted, and the copy command copies it.
void selectable_galley(Ui& ui, const Response& response, std::shared_ptr<const Galley> galley, Pos2 pos, Color32 color);
Response heading(Ui& ui, const std::string& text);
// Is any label's text selected (the copy shortcut then copies it)?
bool any_text_selected(Context& ctx);
// Link-styled text; clicked() when activated.
Response link(Ui& ui, const std::string& text);
// A link that opens `url` through the platform.
Response hyperlink(Ui& ui, const std::string& text, const std::string& url);

class Button {
 public:
  explicit Button(std::string text) : text_(std::move(text)) {}
  Button& fill(Color32 c) {
    fill_ = c;
    return *this;
  }
  Button& stroke(Stroke s) {
    stroke_ = s;
    return *this;
  }
  Button& corner_radius(CornerRadius r) {
    radius_ = r;
    return *this;
  }
  Button& min_size(Vec2 s) {
    min_size_ = s;
    return *this;
  }
  Button& frame(bool f) {
    frame_ = f;
    return *this;
  }
  Button& selected(bool s) {
    selected_ = s;
    return *this;
  }
  Button& font(FontId f) {
    font_ = std::move(f);
    return *this;
  }
  Response show(Ui& ui) const;

 private:
  std::string text_;
  std::optional<Color32> fill_;
  std::optional<Stroke> stroke_;
  std::optional<CornerRadius> radius_;
  Vec2 min_size_;
  std::optional<bool> frame_;
  bool selected_ = false;
  std::optional<FontId> font_;
};

Response button(Ui& ui, const std::string& text);
Response checkbox(Ui& ui, bool& checked, const std::string& text);
Response radio(Ui& ui, bool checked, const std::string& text);
// Sets `current` to `value` when clicked.
template <typename T>
Response radio_value(Ui& ui, T& current, T value, const std::string& text) {
  Response r = radio(ui, current == value, text);
  if (r.clicked && current != value) {
    current = value;
    r.mark_changed();
  }
  return r;
}
// A label drawn as selected or not, clicked to choose it.
Response selectable_label(Ui& ui, bool selected, const std::string& text);

struct IntRange {
  int64_t min = 0, max = 100;
};
// Drag, click or arrow keys (when focused) set the value within the range.
Response slider(Ui& ui, int64_t& value, IntRange range, const std::string& text = {});
Response separator(Ui& ui);
// A turning arc; asks for repaints, less often while a screen reader is on.
Response spinner(Ui& ui, std::optional<float> size = std::nullopt);

// Images from a texture, or from a "bytes://" / "file://" uri through the context's image loader.
class Image {
 public:
  static Image from_texture(TextureId id, Vec2 size);
  static Image from_uri(std::string uri);
  Image& fit_to_exact_size(Vec2 s) {
    exact_ = s;
    return *this;
  }
  Image& max_size(Vec2 s) {
    max_size_ = s;
    return *this;
  }
  Image& maintain_aspect_ratio(bool m) {
    keep_aspect_ = m;
    return *this;
  }
  Image& corner_radius(CornerRadius r) {
    radius_ = r;
    return *this;
  }
  Image& tint(Color32 c) {
    tint_ = c;
    return *this;
  }
  Image& uv(Rect r) {
    uv_ = r;
    return *this;
  }
  Image& rotate(float radians) {
    angle_ = radians;
    return *this;
  }
  Image& texture_options(TextureOptions o) {
    options_ = o;
    return *this;
  }
  Image& sense(Sense s) {
    sense_ = s;
    return *this;
  }
  Image& alt_text(std::string t) {
    alt_ = std::move(t);
    return *this;
  }
  Response show(Ui& ui) const;
  // Resolves the texture for a display size (uris are decoded and uploaded once, cached by uri and size).
  std::optional<std::pair<TextureId, Vec2>> load_for_size(Context& ctx, Vec2 size) const;

 private:
  std::optional<TextureId> texture_;
  Vec2 texture_size_;
  std::string uri_;
  std::optional<Vec2> exact_;
  Vec2 max_size_{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  bool keep_aspect_ = true;
  CornerRadius radius_;
  Color32 tint_ = Color32::white();
  Rect uv_{{0, 0}, {1, 1}};
  float angle_ = 0;
  TextureOptions options_;
  Sense sense_ = Sense::hover();
  std::string alt_;
};
// The loader images with uris use (one per context, created on first use).
std::shared_ptr<image::ImageLoader> image_loader(Context& ctx);

// A button showing `selected_text` that opens a list of choices below it (at most 320 points tall).
InnerResponse<bool> combo_box(Ui& ui, Id id, const std::string& selected_text, float width,
                              const std::function<void(Ui&)>& add);
template <typename T>
Response combo_entry(Ui& ui, T& current, T value, const std::string& text) {
  Response r = selectable_label(ui, current == value, text);
  if (r.clicked) {
    if (current != value) r.mark_changed();
    current = value;
    close_popup(ui.ctx());
  }
  return r;
}

}  // namespace platform::gui
