#include <algorithm>

#include "platform/gui/context/context.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

namespace gui = platform::gui;
constexpr std::size_t kShownMessages = 60;
constexpr float kRowHeight = 20;

bool counts_as_activity(const gui::Event& e) {
  return !std::holds_alternative<gui::PointerGoneEvent>(e) && !std::holds_alternative<gui::RotateEvent>(e) &&
         !std::holds_alternative<gui::WindowFocusedEvent>(e) &&
         !std::holds_alternative<gui::AccessibilityActionRequestEvent>(e) &&
         !std::holds_alternative<gui::ScreenshotEvent>(e);
}

std::string message_line(const App& app, const StoredMessage& m) {
  std::string text = archive::content_preview(m.content);
  if (const auto* t = std::get_if<content::kind::Text>(&m.content)) text = app.render_mentions(t->text);
  return (m.from_me ? std::string("You") : app.sender_label(m.sender, m.sender_name)) + ": " + text;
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

void App::draw_window(gui::Context& ctx) {
  screen.chat_rows.clear();
  gui::Panel::left(gui::Id::make("chat list")).exact_size(260).show(ctx, [&](gui::Ui& ui) {
    for (const auto& t : toasts) gui::label(ui, t.text);
    const auto rows = visible_chat_rows();
    // Only the rows that fit are laid out; the chat list's own screen scrolls them.
    const auto fitting = static_cast<std::size_t>(std::max(0.0f, ui.available_size().y) / kRowHeight);
    [&](gui::Ui& list, size_t a, size_t b) {
      for (std::size_t i = a; i < b; ++i) {
        const ChatRow* row = rows[i];
        const bool open = account().open_chat() == row->id;
        const std::string title = chat_title(*row);
        auto r =
            gui::selectable_label(list, open, row->unread ? title + " (" + std::to_string(row->unread) + ")" : title);
        screen.chat_rows[row->id] = r.rect;
        if (r.clicked) actions.push_back(action::OpenChat{row->id, title, false});
      }
    }(ui, 0, std::min(rows.size(), fitting));
  });
  gui::central_panel(ctx, [&](gui::Ui& ui) {
    const auto open = account().open_chat();
    if (!open) {
      gui::label(ui, tr("Choose a chat to start messaging"));
      screen.composer = {};
      return;
    }
    if (auto it = account().pages.find(*open); it != account().pages.end()) {
      const auto& msgs = it->second.messages;
      const std::size_t first = msgs.size() > kShownMessages ? msgs.size() - kShownMessages : 0;
      for (std::size_t i = first; i < msgs.size(); ++i) gui::label(ui, message_line(*this, msgs[i]));
    }
    for (const auto& s : staged) {
      gui::label(ui, s.kind == StagedAttachment::Picture ? tr("Picture") + " " + std::to_string(s.picture.width) + "x" +
                                                               std::to_string(s.picture.height)
                                                         : s.path.filename().string());
    }
    const bool read_only = [&] {
      const ChatRow* row = chat_row(*open);
      return row && (row->read_only || row->left);
    }();
    if (read_only) {
      gui::label(ui, tr("You can't send messages to this chat"));
      screen.composer = {};
      return;
    }
    if (focus_composer) {
      ctx.request_focus(composer_id());
      focus_composer = false;
    }
    auto out = gui::TextEdit::singleline(composer.text)
                   .id(composer_id())
                   .hint_text(tr("Type a message"))
                   .desired_width_full()
                   .show(ui);
    screen.composer = out.response.rect;
    if (out.response.changed) actions.push_back(action::ComposerTyping{*open, !composer.text.empty()});
    const bool enter = ctx.input_mut([](auto& input) { return input.key_pressed(gui::Key::Enter); });
    if (out.response.lost_focus && enter) {
      if (!staged.empty()) {
        std::vector<std::pair<std::string, std::string>> mentions;
        for (const auto& m : composer.mentions) mentions.emplace_back(m.address, m.name);
        actions.push_back(action::SendStagedAttachments{account().id(), *open, composer.text, std::move(mentions)});
        composer = {};
      } else {
        actions.push_back(action::SendText{*open, composer.text, reply_to});
      }
      focus_composer = true;
    }
  });
}

}  // namespace velmora::app
