#include "velmora/ui/conversation/actions_menu.h"

#include <filesystem>
#include <system_error>

#include "platform/gui/layout/containers.h"
#include "velmora/ui/conversation/context_menu.h"
#include "velmora/ui/conversation/kind_preview.h"
#include "velmora/ui/conversation/menu_rows.h"
#include "velmora/ui/conversation/message_description.h"
#include "velmora/ui/conversation/reactions.h"
#include "velmora/ui/conversation/voice_bubble.h"
#include "zadazi/binary/jid.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
namespace kind = content::kind;
using Icon = theme::Icon;
using zadazi::binary::jid_server_name;
using zadazi::binary::JidServer;

std::string_view server_of(std::string_view address) {
  const auto at = address.find('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

bool forwardable(const content::Content& c) {
  return std::holds_alternative<kind::Text>(c) || std::holds_alternative<kind::Image>(c) ||
         std::holds_alternative<kind::Video>(c) || std::holds_alternative<kind::Audio>(c) ||
         std::holds_alternative<kind::Document>(c) || std::holds_alternative<kind::Sticker>(c) ||
         std::holds_alternative<kind::StickerPack>(c) || std::holds_alternative<kind::Location>(c) ||
         std::holds_alternative<kind::LiveLocation>(c) || std::holds_alternative<kind::Contact>(c);
}

bool names_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The viewer takes local pictures and videos that are not GIFs.
std::optional<std::filesystem::path> viewer_path(const content::Content& c) {
  const content::Media* media = nullptr;
  if (const auto* i = std::get_if<kind::Image>(&c)) media = &i->media;
  if (const auto* v = std::get_if<kind::Video>(&c); v && !v->gif) media = &v->media;
  if (media == nullptr || !media->path) return std::nullopt;
  if (!media_kind_from_extension(media->path->string())) return std::nullopt;
  if (!names_regular_file(*media->path)) return std::nullopt;
  return media->path;
}

struct MenuState {
  const BubbleContext& cx;
  const archive::StoredMessage& m;
  bool from_search;
  std::vector<app::UiAction>& actions;
  std::optional<gui::Id> first;
  const std::string& chat() const { return cx.chat_id(); }
  std::string t(std::string_view english) const { return cx.texts(english); }
  void open_first() {
    if (from_search) actions.push_back(app::action::OpenChatAtMessage{chat(), m.id});
  }
};

void store_first_row(gui::Ui& ui, const MenuState& s, gui::Id fallback) {
  ui.ctx().insert_temp(bubble_id(s.chat(), s.m.id), MenuFirstRow{s.first.value_or(fallback)});
}

void call_rows(gui::Ui& ui, MenuState& s, const kind::Call& call) {
  const auto k = s.cx.chat ? s.cx.chat->kind.value : 0;
  const auto& p = s.cx.palette;
  if (k == 1 || (k == 0 && !call.group)) {
    const auto r = menu_item(ui, p, Icon::Phone, s.t("Voice call"), s.t("Voice call"), true, true);
    if (r.clicked) s.actions.push_back(app::action::StartVoiceCall{s.chat()});
    store_first_row(ui, s, r.id);
    if (menu_item_clicked(ui, p, Icon::Video, s.t("Video call"), true))
      s.actions.push_back(app::action::StartVideoCall{s.chat()});
    return;
  }
  const auto r = menu_item(ui, p, Icon::Phone, s.t("Group calls happen on the phone"),
                           s.t("Group calls happen on the phone"), false, true);
  store_first_row(ui, s, r.id);
}

void extra_rows(gui::Ui& ui, MenuState& s, const std::vector<ExtraMenuOption>& extra) {
  if (!s.cx.keyboard_navigation || extra.empty()) return;
  const auto& p = s.cx.palette;
  menu_separator(ui, p);
  for (const auto& o : extra) {
    const std::string label = s.t(o.label);
    std::string accessible = label;
    std::optional<std::string> reason;
    if (o.unavailable) reason = unavailable_reason_text(s.cx.texts, *o.unavailable);
    if (reason && !o.enabled) {
      const std::pair<std::string_view, std::string_view> pairs[] = {{"option", label}, {"reason", *reason}};
      accessible = a11y::fill_placeholders(s.t("{option}, unavailable: {reason}"), pairs);
    }
    const auto r = menu_item(ui, p, o.icon, label, accessible, o.enabled, true);
    if (reason) gui::on_hover_text(r, *reason);
    if (o.enabled && !s.first) s.first = r.id;
    if (r.clicked && o.action) s.actions.push_back(*o.action);
  }
  menu_separator(ui, p);
}

void media_rows(gui::Ui& ui, MenuState& s, const content::Media& media) {
  const auto& p = s.cx.palette;
  if (!media.path) {
    const bool downloading = s.cx.download_of(s.m.id).state == MediaDownload::State::Downloading;
    if (menu_item_clicked(ui, p, Icon::Download, downloading ? s.t("Downloading…") : s.t("Download"), !downloading))
      s.actions.push_back(app::action::DownloadAttachment{std::nullopt, s.chat(), s.m.id, true});
    return;
  }
  const auto* video = std::get_if<kind::Video>(&s.m.content);
  const bool player = video != nullptr && !video->gif;
  if (menu_item_clicked(ui, p, Icon::ExternalLink, player ? s.t("Open in system player") : s.t("Open file"), true))
    s.actions.push_back(app::action::OpenFileExternally{*media.path});
  if (std::holds_alternative<kind::Image>(s.m.content) && menu_item_clicked(ui, p, Icon::Copy, s.t("Copy image"), true))
    s.actions.push_back(app::action::CopyImage{*media.path});
  if (menu_item_clicked(ui, p, Icon::Download, s.t("Save as…"), true))
    s.actions.push_back(app::action::SaveAttachmentAs{*media.path, save_as_file_name(s.m.content, *media.path)});
  if (media.path->has_parent_path() && menu_item_clicked(ui, p, Icon::FileText, s.t("Show in folder"), true))
    s.actions.push_back(app::action::ShowInFolder{media.path->parent_path()});
}

void speed_row(gui::Ui& ui, MenuState& s) {
  menu_separator(ui, s.cx.palette);
  const float width = std::max(ui.available_width(), 0.0f);
  ui.allocate_ui_with_layout({width, 28}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    row.spacing_mut().item_spacing.x = 4;
    row.add_space(6 - 4);
    for (float speed : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
      const bool active = speed == s.cx.voice_speed;
      const bool preparing = active && speed_preparing(s.cx.voice_player, s.m.id);
      if (speed_chip(row, s.cx, 44, 24, speed, active, preparing).clicked) {
        s.actions.push_back(voice_speed_action(s.cx.chat, speed));
        gui::close_enclosing_menu(row);
      }
    }
  });
}

}  // namespace

std::optional<std::string> private_reply_target(const archive::StoredMessage& m) {
  if (m.from_me || std::holds_alternative<kind::Revoked>(m.content)) return std::nullopt;
  if (server_of(m.chat) != jid_server_name(JidServer::Group)) return std::nullopt;
  const auto sender = server_of(m.sender);
  if (sender == jid_server_name(JidServer::Pn) || sender == jid_server_name(JidServer::Lid)) return m.sender;
  return std::nullopt;
}

std::string unavailable_reason_text(const Texts& texts, std::uint8_t reason) {
  switch (reason) {
    case 0:
      return texts("Sending reply…");
    case 1:
      return texts("Connect to WhatsApp to reply");
    case 2:
      return texts("This conversation is read-only");
    case 3:
      return texts("Reply options are for the recipient");
    default:
      return texts("Open this option in RovivAdi Ruz or on your phone");
  }
}

std::string markup_plain_text(std::string_view text, const std::vector<std::pair<std::string, std::string>>& mentions) {
  std::string out(text);
  for (const auto& [id, name] : mentions) {
    if (id.empty()) continue;
    const std::string key = "@" + id;
    const std::string with = "@" + name;
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + with.size()))
      out.replace(at, key.size(), with);
  }
  return out;
}

void message_actions_menu(gui::Ui& ui, const BubbleContext& cx, const archive::StoredMessage& m, bool from_search,
                          std::vector<app::UiAction>& actions, const std::vector<ExtraMenuOption>& extra) {
  MenuState s{cx, m, from_search, actions, std::nullopt};
  if (const auto* call = std::get_if<kind::Call>(&m.content)) {
    call_rows(ui, s, *call);
    return;
  }
  const auto& p = cx.palette;
  const bool revoked = std::holds_alternative<kind::Revoked>(m.content);
  const std::int64_t age = cx.now - m.timestamp;
  const std::string& chat = s.chat();

  const float width = std::max(ui.available_width(), 0.0f);
  ui.allocate_ui_with_layout({width, 34}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    quick_reaction_row(row, m, cx, own_reaction(m.reactions), actions, chat);
  });
  menu_separator(ui, p);

  if (!revoked && tracked_menu_row(s.first, ui, p, Icon::Reply, s.t("Reply"))) {
    s.open_first();
    actions.push_back(app::action::StartReply{m.id});
  }
  if (!from_search && private_reply_target(m) && tracked_menu_row(s.first, ui, p, Icon::Reply, s.t("Reply privately")))
    actions.push_back(app::action::ReplyPrivately{chat, m.id});
  if (!revoked) {
    const bool starred = cx.is_starred(m.id);
    if (tracked_menu_row(s.first, ui, p, Icon::Star, starred ? s.t("Unstar") : s.t("Star")))
      actions.push_back(app::action::StarMessage{chat, m.id, !starred});
    const bool pinned = cx.is_pinned(m.id);
    if (tracked_menu_row(s.first, ui, p, Icon::Pin, pinned ? s.t("Unpin message") : s.t("Pin message")))
      actions.push_back(app::action::PinMessage{chat, m.id, !pinned});
  }
  const bool can_forward = forwardable(m.content);
  if (can_forward && tracked_menu_row(s.first, ui, p, Icon::Forward, s.t("Forward")))
    actions.push_back(forward_dialog_action(chat, m.id));
  if (const auto path = viewer_path(m.content);
      path && tracked_menu_row(s.first, ui, p, Icon::Maximize2, s.t("Open in the viewer")))
    actions.push_back(app::action::OpenInViewer{std::nullopt, *path, chat, m.id});
  if (can_forward && tracked_menu_row(s.first, ui, p, Icon::Check, s.t("Select"))) {
    s.open_first();
    actions.push_back(app::action::SelectMessage{m.id});
  }
  extra_rows(ui, s, extra);
  if (const auto text = copyable_text(m.content);
      text && menu_item_clicked(ui, p, Icon::Copy, s.t("Copy text"), true)) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& mention : m.mentions) names.emplace_back(mention.id, cx.display_name(mention.user, std::nullopt));
    actions.push_back(app::action::CopyText{markup_plain_text(*text, names)});
  }
  if (m.from_me && std::holds_alternative<kind::Text>(m.content) && age < 901 &&
      menu_item_clicked(ui, p, Icon::Pencil, s.t("Edit"), true)) {
    s.open_first();
    actions.push_back(app::action::StartEdit{m.id});
  }
  if (m.from_me && !revoked && age < 172801 && menu_item_clicked(ui, p, Icon::Trash2, s.t("Delete for everyone"), true))
    actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::DeleteMessage, chat, {m.id}, true}});
  const auto delete_row = menu_item(ui, p, Icon::EyeOff, s.t("Delete for me"), s.t("Delete for me"), true, true);
  if (delete_row.clicked)
    actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::DeleteMessage, chat, {m.id}, false}});
  store_first_row(ui, s, delete_row.id);
  if (const auto* sticker = std::get_if<kind::Sticker>(&m.content); sticker && sticker->media.path) {
    const auto& path = *sticker->media.path;
    if (path.has_filename() && path.extension() != ".was" &&
        menu_item_clicked(ui, p, Icon::Star, s.t("Add to favorites"), true))
      actions.push_back(app::action::AddFavoriteSticker{path, sticker->animated});
  }
  if (const content::Media* media = message_media(m.content)) media_rows(ui, s, *media);
  if (const auto* audio = std::get_if<kind::Audio>(&m.content); audio && audio->media.path) speed_row(ui, s);
  menu_separator(ui, p);
  const bool delivered = m.status == archive::MessageStatus::Sent || m.status == archive::MessageStatus::Delivered ||
                         m.status == archive::MessageStatus::Read || m.status == archive::MessageStatus::Played;
  if (m.from_me && !revoked && delivered && menu_item_clicked(ui, p, Icon::Info, s.t("Message info"), true))
    actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::MessageInfo, chat, {m.id}}});
  const bool settled = m.status != archive::MessageStatus::Pending && m.status != archive::MessageStatus::Failed;
  if (menu_item_clicked(ui, p, Icon::RefreshCw, s.t("Reload earlier messages"), cx.connected && settled))
    actions.push_back(app::action::RequestOlderHistory{chat, m.id});
  if (menu_item_clicked(ui, p, Icon::Copy, s.t("Copy message ID"), true))
    actions.push_back(app::action::CopyText{m.id});
}

}  // namespace velmora::ui::conversation
