#include "velmora/ui/conversation/reactions.h"

#include <algorithm>

#include "platform/gui/layout/containers.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/conversation/context_menu.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/menu_rows.h"
#include "velmora/ui/derived_colors.h"
#include "velmora/ui/glass_region.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;

constexpr float kButton = 34;

// A round 34-point button with its glass region.
gui::Response round_slot(gui::Ui& ui) {
  auto [rect, r] = ui.allocate_exact_size({kButton, kButton}, gui::Sense::click_only());
  register_glass_region(ui, r.id, rect, kButton / 2, gui::Color32::transparent());
  return r;
}

bool chat_writable(const archive::ChatRow* chat) {
  return chat != nullptr && !chat->read_only && !chat->left && chat->kind.value != archive::ChatKind::Broadcast;
}

}  // namespace

void quick_reaction_row(gui::Ui& ui, const archive::StoredMessage& message, const BubbleContext& cx,
                        const std::optional<std::string>& own, std::vector<app::UiAction>& actions,
                        const std::string& chat) {
  const auto& p = cx.palette;
  ui.spacing_mut().item_spacing.x = 2;
  for (const auto& e : quick_reactions(cx.recent_reactions, message.reactions)) {
    const auto text = emoji::text_galley(ui, e, gui::FontId::proportional(20), p.text, 40, 1);
    auto r = round_slot(ui);
    const bool selected = own && *own == e;
    if (ui.is_rect_visible(r.rect)) {
      const auto c = r.rect.center();
      if (selected) {
        ui.painter().circle_filled(c, 17, p.surface_active);
        ui.painter().circle_stroke(c, 16, {1.5f, p.accent});
      } else if (r.hovered) {
        ui.painter().circle_filled(c, 17, p.surface_hover);
      }
      emoji::emoji_text(text, ui, c - text.size() / 2.0f, p.text);
    }
    pointing_hand_on_hover(ui, r);
    if (selected) gui::on_hover_text(r, cx.texts("Remove your reaction"));
    r.widget_info([&] { return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::Button, true, selected, e); });
    if (r.clicked) {
      actions.push_back(app::action::React{chat, message.id, selected ? std::string() : e});
      gui::close_enclosing_menu(ui);
    }
  }
  const std::string plus_label = cx.texts("React with any emoji");
  auto r = round_slot(ui);
  if (ui.is_rect_visible(r.rect)) {
    const auto c = r.rect.center();
    ui.painter().circle_filled(c, 17, r.hovered ? p.surface_hover : p.surface);
    ui.painter().circle_stroke(c, 16, {1, p.outline});
    paint_icon(ui, theme::Icon::Plus, r.rect, 16, p.secondary);
  }
  pointing_hand_on_hover(ui, r);
  gui::on_hover_text(r, plus_label);
  r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, plus_label); });
  if (r.clicked) actions.push_back(app::action::OpenReactionPicker{chat, message.id, true, false});
}

void reaction_picker_header(gui::Ui& ui, const Texts& texts, std::vector<app::UiAction>& actions, gui::Color32 text,
                            gui::Color32 secondary) {
  gui::Label(texts("React to message"))
      .font({13, gui::FontFamily::named("inter-semibold")})
      .color(text)
      .selectable(false)
      .show(ui);
  ui.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
    if (icon_button(right, theme::Icon::X, 14, secondary, text, texts("Close reactions")).clicked)
      actions.push_back(app::action::ClosePickerAndPopups{});
  });
}

void reaction_picked(const std::string& chat, const std::string& message_id,
                     const std::vector<archive::StoredMessage>* messages, const std::string& emoji,
                     std::vector<app::UiAction>& actions) {
  std::optional<std::string> own;
  if (messages != nullptr) {
    const auto it = std::find_if(messages->begin(), messages->end(),
                                 [&](const archive::StoredMessage& m) { return m.id == message_id; });
    if (it != messages->end()) own = own_reaction(it->reactions);
  }
  actions.push_back(app::action::React{chat, message_id, own && *own == emoji ? std::string() : emoji});
}

void reaction_list_row(gui::Ui& ui, const BubbleContext& cx, const content::Reaction& reaction,
                       std::vector<app::UiAction>& actions, const archive::StoredMessage& message) {
  const auto& p = cx.palette;
  // The avatar: the photo when there is one, else a disc in the person's hue.
  auto [rect, r] = ui.allocate_exact_size({28, 28}, gui::Sense::hover());
  (void)r;
  std::optional<std::string> photo;
  if (reaction.from_me) {
    photo = cx.own_photo;
  } else if (const auto it = cx.avatar_photos.find(reaction.sender); it != cx.avatar_photos.end()) {
    photo = it->second;
  }
  if (ui.is_rect_visible(rect)) {
    ui.painter().circle_filled(rect.center(), 14, avatar_hue_colour(p, sender_hue(reaction.sender)));
    if (photo) {
      if (const auto tex = file_image(ui, *photo).load_for_size(ui.ctx(), rect.size()))
        ui.painter().image(tex->first, rect, {{0, 0}, {1, 1}}, gui::Color32::white());
    }
  }
  if (reaction.from_me) {
    const bool writable = chat_writable(cx.chat);
    ui.add_enabled_ui(writable, [&](gui::Ui& inner) {
      auto you = gui::Label(cx.texts("You")).sense(gui::Sense::click_only()).selectable(false).show(inner);
      gui::on_hover_text(you, cx.texts("Remove reaction"));
      if (writable) pointing_hand_on_hover(inner, you);
      if (writable && you.clicked) {
        actions.push_back(app::action::React{cx.chat_id(), message.id, ""});
        gui::close_popup(inner.ctx());
      }
    });
  } else {
    emoji::label(ui, cx.display_name(reaction.sender, std::nullopt), gui::FontId::proportional(13), p.text);
  }
  emoji::label(ui, reaction.emoji, gui::FontId::proportional(16), p.text);
}

}  // namespace velmora::ui::conversation
