#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "internal/composer_layout.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/icons.h"
#include "velmora/util/util.h"
#include "zadazi/crypto/siphash.h"

namespace velmora::ui::conversation {
namespace {

using theme::Icon;

float snap_area(float v) { return std::round(v * 32.0f) / 32.0f; }

using conversation_internal::regular;

constexpr gui::Margin kCard{14, 10, 6, 6};

// A column centred in the area holding the banner's label.
void banner(gui::Ui& ui, const Palette& palette, std::string_view text) {
  ui.with_layout(gui::Layout::top_down(gui::Align::Center),
                 [&](gui::Ui& column) { emoji::label(column, text, regular(13.5f), palette.secondary); });
}

void admins_only_line(gui::Ui& ui, const Palette& palette) {
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(snap_area(std::max((row.available_width() - 230) / 2, 0.0f)));
    emoji::label(row, "Only", regular(13.5f), palette.secondary);
    emoji::label(row, "admins", {13.5f, gui::FontFamily::named("inter-semibold")}, palette.accent);
    emoji::label(row, "can send messages", regular(13.5f), palette.secondary);
  });
}

// The banner that replaces writing in a channel, a chat the user left or a read-only group; none otherwise.
bool read_only_banner(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette) {
  if (chat.kind.value == archive::ChatKind::Broadcast) {
    banner(ui, palette, app.tr(chat.left ? "You left this channel" : "Channels are read-only in Velmora"));
    return true;
  }
  if (!chat.left && !chat.read_only) return false;
  ui.add_space(8);
  bool admins_only = false;
  if (!chat.left) {
    std::vector<std::string> own;
    if (app.account().me_pn) own.push_back(*app.account().me_pn);
    const auto& p = chat.participants;
    admins_only = own.empty() || p.empty() || std::any_of(own.begin(), own.end(), [&](const std::string& o) {
                    return std::find(p.begin(), p.end(), o) != p.end();
                  });
  }
  if (admins_only) {
    admins_only_line(ui, palette);
  } else {
    banner(ui, palette, app.tr("You left this group"));
  }
  ui.add_space(8);
  return true;
}

// Takes the send keys out of the frame's input, so the field does not break the line for them.
bool take_send_keys(gui::Context& ctx, bool enter_sends) { return take_send_key(ctx, enter_sends); }

void send(app::App& app, const archive::ChatRow& chat, bool voice_pending) {
  const std::string_view trimmed = util::trim_white_space(app.composer.text);
  if (!trimmed.empty() || !app.staged.empty()) {
    std::string text = std::exchange(app.composer.text, {});
    if (!app.staged.empty()) {
      std::vector<std::pair<std::string, std::string>> mentions;
      for (const auto& m : app.composer.mentions) mentions.emplace_back(m.address, m.name);
      app.actions.push_back(
          app::action::SendStagedAttachments{app.account().id(), chat.id, std::move(text), std::move(mentions)});
    } else {
      app.actions.push_back(app::action::SendText{chat.id, std::move(text), app.reply_to});
    }
  } else if (voice_pending && !app.editing) {
    app.actions.push_back(app::action::SendVoiceRecording{});
  } else {
    return;
  }
  app.follow_newest[0] = true;
  app.focus_composer = true;
}

// The field's state belongs to one account, chat, edited message and generation; a new key resets it.
void keep_field_key(app::App& app, gui::Context& ctx) {
  const gui::Id key_id = app::App::composer_id().with("key");
  const std::string key = fmt::format("{}\n{}\n{}\n{}", app.account().id(), app.account().open_chat().value_or(""),
                                      app.editing.value_or(""), app.composer_generation);
  if (ctx.get_temp<std::string>(key_id) == key) return;
  ctx.insert_temp(key_id, key);
  gui::TextEditState{}.store(ctx, app::App::composer_id());
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The recording bar in the composer row's card style: radius 24, margin 2, the mixed card fill.
void recording_card(app::App& app, gui::Ui& ui, const Palette& palette) {
  gui::Frame frame;
  frame.inner_margin = gui::Margin::same(2);
  frame.corner_radius = gui::CornerRadius::same(24);
  frame.fill = composer_card_fill(palette, palette.bubble_in);
  frame.show(ui, [&](gui::Ui& card) { recording_bar(app, card, palette); });
}

}  // namespace

std::string preview_thumbnail_id(std::string_view link) {
  return fmt::format("composer-preview-{:016x}", zadazi::crypto::siphash13_text({0, 0}, link));
}

void link_preview_loading_row(gui::Ui& ui, const Palette& palette, std::string_view text) {
  ui.allocate_ui_with_layout({std::max(ui.available_width(), 0.0f), 18}, gui::Layout::left_to_right(gui::Align::Center),
                             [&](gui::Ui& row) {
                               auto [bar, r] = row.allocate_exact_size({3, 18}, gui::Sense::hover());
                               (void)r;
                               row.painter().rect_filled(bar, gui::CornerRadius::same(2), palette.accent);
                               emoji::label(row, text, regular(12.5f), palette.secondary);
                             });
}

void link_preview_row(gui::Ui& ui, const app::App& app, const Palette& palette,
                      const backend::FetchedLinkPreview& preview, bool& dismiss) {
  ui.horizontal([&](gui::Ui& row) {
    row.spacing_mut().item_spacing.x = 10;
    auto [bar, r] = row.allocate_exact_size({3, 0}, gui::Sense::hover());
    (void)r;
    const gui::ShapeIdx bar_shape = row.painter().add_noop();
    const float width = std::max(row.available_width() - 46, 0.0f);
    float body_height = 0;
    row.allocate_ui_with_layout({width, 0}, gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& body) {
      body.set_width(width);
      // The thumbnail's bytes go to the image loader once per link, under the link's own image source.
      if (preview.thumbnail && !preview.thumbnail->empty() && width > 58) {
        const std::string uri = "bytes://" + preview_thumbnail_id(preview.url);
        const gui::Id registered = gui::Id::make(uri);
        if (!body.ctx().get_temp<bool>(registered)) {
          gui::image_loader(body.ctx())->include_bytes(uri, *preview.thumbnail);
          body.ctx().insert_temp(registered, true);
        }
        gui::Image::from_uri(uri).fit_to_exact_size({48, 48}).corner_radius(gui::CornerRadius::same(4)).show(body);
      }
      conversation_internal::region(body, gui::Layout::top_down(gui::Align::Min), "texts", [&](gui::Ui& texts) {
        texts.spacing_mut().item_spacing.y = 1;
        if (preview.title)
          emoji::label(texts, *preview.title, {13, gui::FontFamily::named("inter-semibold")}, palette.text);
        if (preview.description) emoji::label(texts, *preview.description, regular(12.5f), palette.secondary);
        emoji::label(texts, preview.url, regular(12), palette.link);
      });
      body_height = body.min_rect().height();
    });
    row.painter().set(bar_shape, gui::Shape::rect_filled(gui::Rect::from_min_size(bar.min, {3, body_height}),
                                                         gui::CornerRadius::same(2), palette.accent));
    conversation_internal::region(row, gui::Layout::right_to_left(gui::Align::Center), "remove", [&](gui::Ui& right) {
      if (icon_button(right, Icon::X, 16, palette.secondary, palette.text, app.tr("Remove link preview")).clicked)
        dismiss = true;
    });
  });
}

void composer_area(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette,
                   std::uint8_t mode) {
  auto& acc = app.account();
  gui::Context& ctx = ui.ctx();
  // 1. Upload cards of this chat, above everything.
  std::optional<std::uint64_t> cancel;
  for (const auto& upload : acc.uploads) {
    if (upload.chat_key != chat.id) continue;
    const auto texts = upload_card_texts(app, upload);
    composer_card(ui, palette, kCard, [&](gui::Ui& card) { upload_card(card, palette, texts, upload, cancel); });
  }
  if (cancel) app.actions.push_back(app::action::CancelSending{*cancel});
  // 2. Selection in this chat: its bar is drawn by the selection's owner.
  if (app.message_selection && app.message_selection->first == chat.id) return;
  // 3. Blocked contact.
  if (acc.blocked.contains(chat.id)) {
    if (app.voice_recorder) recording_card(app, ui, palette);
    ui.with_layout(gui::Layout::top_down(gui::Align::Center), [&](gui::Ui& column) {
      emoji::label(column, app.tr("You blocked this contact"), regular(13.5f), palette.secondary);
    });
    return;
  }
  // 4. Read-only chats.
  if (read_only_banner(app, ui, chat, palette)) return;
  // 5. A voice note kept unsent.
  const bool voice_pending = app.unsent_voice && app.unsent_voice->chat == chat.id;
  if (voice_pending && !app.editing) {
    std::string title = app.tr("Voice message ({duration}) not sent");
    if (auto at = title.find("{duration}"); at != std::string::npos)
      title.replace(at, 10, voice_note_length(app.unsent_voice->samples));
    const std::string tip = app.tr("Discard voice message");
    composer_card(ui, palette, kCard, [&](gui::Ui& card) { unsent_voice_bar(card, palette, title, tip, app.actions); });
  }
  // 6. Editing.
  if (app.editing) composer_card(ui, palette, kCard, [&](gui::Ui& card) { editing_bar(card, palette, app.actions); });
  // 7. Replying.
  if (app.reply_to) {
    const std::string& target_chat = app.reply_to->chat.value_or(chat.id);
    const app::StoredMessage* quoted = nullptr;
    if (auto page = acc.pages.find(target_chat); page != acc.pages.end())
      quoted = page->second.find(app.reply_to->message_id);
    if (quoted) {
      const std::string sender =
          quoted->from_me ? app.tr("You") : app.sender_label(quoted->sender, quoted->sender_name);
      std::string snippet;
      if (const auto* text = std::get_if<content::kind::Text>(&quoted->content)) {
        snippet = app.render_mentions(text->text);
      } else {
        snippet = app.tr(archive::content_preview(quoted->content));
      }
      composer_card(ui, palette, kCard, [&](gui::Ui& card) { reply_bar(card, palette, sender, snippet, app.actions); });
    } else if (app.reply_to->chat) {
      composer_card(ui, palette, kCard, [&](gui::Ui& card) { reply_unavailable_bar(card, app, palette, app.actions); });
    } else {
      app.reply_to.reset();
    }
  }
  // 8. Link preview.
  if (app.staged.empty() && !app.voice_recorder) {
    if (const auto* state = app.composer_link_preview(app.composer.text)) {
      if (state->phase == app::LinkPreviewState::Phase::Loading) {
        composer_card(ui, palette, kCard,
                      [&](gui::Ui& card) { link_preview_loading_row(card, palette, app.tr("Loading preview\u2026")); });
      } else if (state->phase == app::LinkPreviewState::Phase::Ready) {
        bool dismiss = false;
        composer_card(ui, palette, gui::Margin::same(10),
                      [&](gui::Ui& card) { link_preview_row(card, app, palette, state->preview, dismiss); });
        if (dismiss) app.actions.push_back(app::action::DismissLinkPreview{});
      }
    }
  }
  // 9. Recording.
  if (app.voice_recorder) {
    recording_card(app, ui, palette);
    return;
  }
  // 10. Suggestions at the cursor.
  keep_field_key(app, ctx);
  const auto state = gui::TextEditState::load(ctx, app::App::composer_id());
  const std::size_t cursor =
      state && state->cursor_range ? state->cursor_range->primary.index : char_count(app.composer.text);
  suggestion_lists(app, ui, palette, chat, cursor);
  // 11. The composer row; the send key leaves the input before the field could break the line for it.
  bool send_asked = ctx.has_focus(app::App::composer_id()) && take_send_keys(ctx, app.settings.enter_sends);
  ComposerRowInputs in;
  in.control_height = composer_control_height(ui);
  in.line_height = composer_row_height(ui);
  const float measured = ctx.get_temp<float>(app::App::composer_id().with("text-height")).value_or(in.line_height);
  in.text_height = std::clamp(measured, in.line_height, 6 * in.line_height);
  const float pad = std::round((in.control_height - in.line_height) / 2);
  in.row_height = std::max(2 * pad + in.text_height, in.control_height);
  in.mode = mode;
  in.send_width = mode == 2 ? in.control_height : 0;
  in.view_once_applies = !app.editing && (app::view_once_allowed(app.staged) || app.view_once);
  in.view_once_width = in.view_once_applies ? 36 + ui.spacing().item_spacing.x : 0;
  in.voice_pending = voice_pending;
  const gui::ShapeIdx bg = ui.painter().add_noop();
  const gui::Rect avail = ui.available_rect_before_wrap();
  // The row is exactly R high, so its centred controls line up with the text's first line.
  const gui::Rect row_rect = gui::Rect::from_min_size(avail.min, gui::Vec2{avail.width(), in.row_height + 4});
  gui::Ui row = ui.child_ui(gui::Margin::same(2).shrink_rect(row_rect), gui::Layout::left_to_right(gui::Align::Center));
  send_asked = composer_row(app, row, palette, chat, in) || send_asked;
  gui::Rect rect = gui::Margin::same(2).expand_rect(row.min_rect());
  rect.max.x = avail.max.x;
  ui.allocate_rect(rect, gui::Sense::hover());
  ui.painter().set(bg, gui::Shape::rect_filled(rect.translate({0, -1}), gui::CornerRadius::same(24),
                                               composer_card_fill(palette, palette.bubble_in)));
  // 12. Sending.
  if (send_asked || mode == 1) send(app, chat, voice_pending);
  // 13. The hint line.
  if (app.settings.show_shortcut_hints && mode == 2) hint_line(app, ui, palette);
}

void composer_panel(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette,
                    std::uint8_t mode) {
  const gui::Id id = gui::Id::make("velmora-composer-panel");
  const float before = ui.min_rect().height();
  composer_area(app, ui, chat, palette, mode);
  const float height = ui.min_rect().height() - before;
  const float last = ui.ctx().get_temp<float>(id).value_or(height);
  if (std::abs(height - last) > 0.5f) ui.ctx().request_repaint();
  ui.ctx().insert_temp(id, height);
}

}  // namespace velmora::ui::conversation
