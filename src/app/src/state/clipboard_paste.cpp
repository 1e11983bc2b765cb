#include <algorithm>

#include "platform/gui/context/context.h"
#include "platform/log/log.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

constexpr double kAttemptWindow = 0.5;

bool recent(const std::optional<double>& at, double now) { return at && now - *at <= kAttemptWindow; }

}  // namespace

bool PasteTracker::step(const std::vector<platform::gui::Event>& events, double now, bool window_focused) {
  namespace gui = platform::gui;
  if (!window_focused) {
    reset_keys();
    return false;
  }
  if (command_held) {
    command_down_at = now;
    if (shift_held) shift_down_at = now;
  }
  bool want = false;
  for (const auto& e : events) {
    if (const auto* key = std::get_if<gui::KeyEvent>(&e)) {
      const bool ctrl = key->modifiers.command_like();
      const bool shift = key->modifiers.shift;
      if (ctrl && !command_held) {
        paste_seen = false;
        shift_down_at.reset();
      }
      if (ctrl) {
        command_down_at = now;
        if (shift) shift_down_at = now;
      }
      command_held = ctrl;
      shift_held = shift;
      if (key->key != gui::Key::V) continue;
      if (key->pressed) {
        // The toolkit hands the V press on: a press with Ctrl held starts the attempt.
        v_pressed = ctrl;
        continue;
      }
      if (v_pressed && !paste_seen && recent(command_down_at, now) && !recent(shift_down_at, now)) want = true;
      v_pressed = false;
      paste_seen = false;
      shift_down_at.reset();
      if (!ctrl) command_down_at.reset();
    } else if (std::holds_alternative<gui::PasteEvent>(e)) {
      if (recent(command_down_at, now)) paste_seen = true;
      if (!command_held || !shift_held) want = true;
    } else if (std::holds_alternative<gui::WindowFocusedEvent>(e)) {
      reset_keys();
    }
  }
  return want;
}

void App::clipboard_paste_frame(platform::gui::Context& ctx, bool composer_focused, bool paste_event_present) {
  namespace gui = platform::gui;
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  auto drop_pastes = [&] {
    ctx.input_mut([](auto& input) {
      std::erase_if(input.events(), [](const gui::Event& e) { return std::holds_alternative<gui::PasteEvent>(e); });
    });
  };
  if (paste_tracker.handled_pass == pass) {
    if (paste_tracker.handled_attached) drop_pastes();
    return;
  }
  paste_tracker.handled_pass = pass;
  paste_tracker.handled_attached = false;
  const auto [events, now, focused] = ctx.input_mut([](auto& input) {
    return std::make_tuple(input.events(), input.time(), input.raw().viewport().focused.value_or(input.raw().focused));
  });
  const bool want = paste_tracker.step(events, now, focused);
  if (!want || !composer_focused || !clipboard) return;
  if (view > 1 || dialog || viewer_item || composer_panel || popup_open) return;
  const ChatRow* row = current_chat();
  if (!row || row->read_only || row->left) return;
  auto found = clipboard->read_attachment(paste_event_present);
  if (!found) return;
  paste_tracker.handled_attached = true;
  drop_pastes();
  accept_drop(*found);
}

void App::copy_image_to_clipboard(std::variant<backend::HeldPicture, std::string> result) {
  if (auto* failure = std::get_if<std::string>(&result)) {
    platform::log::warn(kAppLogTarget, "failed to decode image for clipboard: {}", *failure);
    toast_error(tr("Failed to copy image"));
    return;
  }
  auto written = clipboard ? clipboard->write_image(std::get<backend::HeldPicture>(result))
                           : std::expected<void, std::string>(std::unexpected("no clipboard"));
  if (!written) {
    platform::log::warn(kAppLogTarget, "failed to write image to clipboard: {}", written.error());
    toast_error(tr("Failed to copy image"));
    return;
  }
  toast(tr("Copied image"));
}

}  // namespace velmora::app
