// TextEdit: single- and multi-line text fields over a caller's std::string. Keyboard editing with grapheme
// and word steps, selection by keys and mouse (double-click a word, triple-click a line), clipboard through
// Copy/Cut/Paste events, undo and redo, IME composition (the pre-edit text sits in the buffer until
// committed or cancelled), password masking, a character limit, hint text and a layouter hook whose galley
// text must equal the buffer. Its state (cursor range in character indices, undo history) lives in the
// context's memory under the widget's id, so the application can read and set it.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"

namespace platform::gui {

struct KeyboardShortcut {
  Modifiers modifiers;
  Key key;
  // Exactly these modifiers (Shift+Enter is not plain Enter).
  bool matches(const KeyEvent& e) const {
    return e.pressed && e.key == key && e.modifiers.shift == modifiers.shift && e.modifiers.alt == modifiers.alt &&
           e.modifiers.command_like() == modifiers.command_like();
  }
};

// Undo points: a new point is taken when the text differs from the last point and that point is older than
// the interval, so a burst of typing undoes as one step.
class UndoHistory {
 public:
  struct Point {
    std::string text;
    CCursorRange cursor;
    bool operator==(const Point&) const = default;
  };
  static constexpr double kInterval = 1.0;
  static constexpr size_t kMaxPoints = 100;

  void feed_state(double time, const std::string& text, const CCursorRange& cursor);
  bool has_undo(const std::string& current) const;
  bool has_redo(const std::string& current) const;
  // The state to go back to, remembering `current` for redo.
  std::optional<Point> undo(const std::string& current, const CCursorRange& cursor);
  std::optional<Point> redo(const std::string& current);
  const std::vector<Point>& points() const { return undos_; }

 private:
  std::vector<Point> undos_;
  std::vector<Point> redos_;
  Point last_seen_;
  double last_change_time_ = -std::numeric_limits<double>::infinity();
  double last_point_time_ = -std::numeric_limits<double>::infinity();
};

struct TextEditState {
  std::optional<CCursorRange> cursor_range;
  UndoHistory undoer;
  // The pre-edit text's range while an IME composes.
  std::optional<CCursorRange> ime_range;
  bool ime_enabled = false;
  double last_edit_time = 0;    // the caret is shown steadily for a moment after a change
  float singleline_offset = 0;  // horizontal scroll of a one-line field

  static std::optional<TextEditState> load(Context& ctx, Id id);
  void store(Context& ctx, Id id) const;
};

struct TextEditOutput {
  Response response;
  std::shared_ptr<const Galley> galley;
  Pos2 galley_pos;
  Rect text_clip_rect;
  TextEditState state;
  std::optional<CCursorRange> cursor_range;
};

class TextEdit {
 public:
  using Layouter = std::function<std::shared_ptr<const Galley>(Ui& ui, const std::string& text, float wrap_width)>;

  static TextEdit singleline(std::string& text);
  static TextEdit multiline(std::string& text);

  TextEdit& id(Id id) {
    id_ = id;
    return *this;
  }
  TextEdit& id_salt(std::string salt) {
    id_salt_ = std::move(salt);
    return *this;
  }
  TextEdit& hint_text(std::string hint) {
    hint_text_ = std::move(hint);
    return *this;
  }
  // A styled hint, laid out as given (its wrap width is replaced by the field's).
  TextEdit& hint_job(LayoutJob job) {
    hint_job_ = std::move(job);
    return *this;
  }
  TextEdit& font(FontId font) {
    font_ = std::move(font);
    return *this;
  }
  TextEdit& text_color(Color32 c) {
    text_color_ = c;
    return *this;
  }
  TextEdit& desired_width(float w) {
    desired_width_ = w;
    return *this;
  }
  TextEdit& desired_rows(size_t rows) {
    desired_rows_ = rows;
    return *this;
  }
  TextEdit& char_limit(size_t limit) {
    char_limit_ = limit;
    return *this;
  }
  TextEdit& password(bool on) {
    password_ = on;
    return *this;
  }
  TextEdit& frame(bool on) {
    frame_ = on;
    return *this;
  }
  TextEdit& margin(Margin m) {
    margin_ = m;
    return *this;
  }
  TextEdit& horizontal_align(Align a) {
    halign_ = a;
    return *this;
  }
  TextEdit& interactive(bool on) {
    interactive_ = on;
    return *this;
  }
  TextEdit& event_filter(EventFilter f) {
    filter_ = f;
    return *this;
  }
  // The key that inserts a newline in a multi-line field (default plain Enter); none: no key does.
  TextEdit& return_key(std::optional<KeyboardShortcut> key) {
    return_key_ = key;
    return *this;
  }
  TextEdit& layouter(Layouter l) {
    layouter_ = std::move(l);
    return *this;
  }
  // Stretches to the available width.
  TextEdit& desired_width_full() { return desired_width(std::numeric_limits<float>::infinity()); }

  TextEditOutput show(Ui& ui);

 private:
  explicit TextEdit(std::string& text, bool multiline) : text_(&text), multiline_(multiline) {}

  std::string* text_;
  bool multiline_;
  std::optional<Id> id_;
  std::optional<std::string> id_salt_;
  std::optional<std::string> hint_text_;
  std::optional<LayoutJob> hint_job_;
  std::optional<FontId> font_;
  std::optional<Color32> text_color_;
  std::optional<float> desired_width_;
  std::optional<size_t> desired_rows_;
  size_t char_limit_ = std::numeric_limits<size_t>::max();
  bool password_ = false;
  bool frame_ = true;
  Margin margin_ = Margin::symmetric(4, 2);
  Align halign_ = Align::Min;
  bool interactive_ = true;
  EventFilter filter_{false, true, true, false};
  std::optional<KeyboardShortcut> return_key_ = KeyboardShortcut{Modifiers::none(), Key::Enter};
  Layouter layouter_;
};

}  // namespace platform::gui
