#include <algorithm>

#include "platform/gui/context/context.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

namespace gui = platform::gui;

bool counts_as_activity(const gui::Event& e) {
  return !std::holds_alternative<gui::PointerGoneEvent>(e) && !std::holds_alternative<gui::RotateEvent>(e) &&
         !std::holds_alternative<gui::WindowFocusedEvent>(e) &&
         !std::holds_alternative<gui::AccessibilityActionRequestEvent>(e) &&
         !std::holds_alternative<gui::ScreenshotEvent>(e);
}

}  // namespace

gui::Id App::composer_id() { return gui::Id::make("composer"); }

void App::ui(gui::Context& ctx) {
  // 2. Window focus.
  if (std::exchange(focus_window_requested, false)) ctx.send_viewport_cmd(gui::viewport_command::Focus{});
  // 6. User activity.
  const auto [events, focused, dropped, time] = ctx.input_mut([](auto& input) {
    return std::make_tuple(input.events(), input.raw().viewport().focused.value_or(true), input.raw().dropped_files,
                           input.time());
  });
  (void)time;
  if (std::any_of(events.begin(), events.end(), counts_as_activity)) last_activity = clock();
  // 8. Window activity: coming back to the window reads the open chat.
  if (!focused || locked) {
    window_active = false;
  } else {
    if (!window_active && view < 2) {
      if (const auto& open = account().open_chat()) {
        if (const ChatRow* row = chat_row(*open); row && row->unread > 0) mark_chat_read(*open);
      }
      if (!ctx.focused()) request_composer_focus();
    }
    window_active = true;
  }
  // 9. Presence follows at once.
  send_presence_changes();
  // 13. Dropped files, then a Ctrl+V that pasted no text.
  if (!dropped.empty()) {
    ClipboardAttachment files;
    for (const auto& f : dropped) files.files.emplace_back(f.path);
    accept_drop(files);
  }
  const bool paste_present = std::any_of(
      events.begin(), events.end(), [](const gui::Event& e) { return std::holds_alternative<gui::PasteEvent>(e); });
  clipboard_paste_frame(ctx, ctx.has_focus(composer_id()) || !ctx.focused(), paste_present);
  // 14. Draw, then perform what the drawing queued.
  draw_window(ctx);
  perform_queued_actions(&ctx);
  // Toasts fade without input.
  if (std::any_of(toasts.begin(), toasts.end(), [](const Toast& t) { return !t.is_error; }))
    ctx.request_repaint_after(gui::Duration(0.12));
}

}  // namespace velmora::app
