#include "platform/gui/widgets/text_edit.h"

namespace platform::gui {
namespace {

// Long unbroken typing still gets a point this often.
constexpr double kAutoPointInterval = 10.0;

}  // namespace

void UndoHistory::feed_state(double time, const std::string& text, const CCursorRange& cursor) {
  if (undos_.empty()) {
    undos_.push_back({text, cursor});
    last_seen_ = undos_.back();
    last_change_time_ = last_point_time_ = time;
    return;
  }
  if (text == last_seen_.text) {
    last_seen_.cursor = cursor;
    return;
  }
  // A change after a pause (or a long burst): the state before it becomes a point.
  bool paused = time - last_change_time_ >= kInterval;
  bool long_burst = time - last_point_time_ >= kAutoPointInterval;
  if (paused || long_burst) {
    if (undos_.back().text != last_seen_.text) {
      undos_.push_back(last_seen_);
      if (undos_.size() > kMaxPoints) undos_.erase(undos_.begin());
    }
    last_point_time_ = time;
  }
  redos_.clear();
  last_change_time_ = time;
  last_seen_ = {text, cursor};
}

bool UndoHistory::has_undo(const std::string& current) const {
  return !undos_.empty() && (undos_.back().text != current || undos_.size() > 1);
}

bool UndoHistory::has_redo(const std::string& current) const {
  return !redos_.empty() && redos_.back().text != current;
}

std::optional<UndoHistory::Point> UndoHistory::undo(const std::string& current, const CCursorRange& cursor) {
  if (undos_.empty()) return std::nullopt;
  if (undos_.back().text == current) {
    if (undos_.size() == 1) return std::nullopt;
    redos_.push_back(undos_.back());
    undos_.pop_back();
  } else {
    redos_.push_back({current, cursor});
  }
  last_seen_ = undos_.back();
  return undos_.back();
}

std::optional<UndoHistory::Point> UndoHistory::redo(const std::string& current) {
  while (!redos_.empty() && redos_.back().text == current) redos_.pop_back();
  if (redos_.empty()) return std::nullopt;
  Point p = redos_.back();
  redos_.pop_back();
  // The state we leave stays reachable by the next undo.
  if (undos_.empty() || undos_.back().text != current) undos_.push_back({current, last_seen_.cursor});
  last_seen_ = p;
  return p;
}

std::optional<TextEditState> TextEditState::load(Context& ctx, Id id) { return ctx.get_temp<TextEditState>(id); }

void TextEditState::store(Context& ctx, Id id) const { ctx.insert_temp(id, *this); }

}  // namespace platform::gui
