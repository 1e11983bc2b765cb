#include "velmora/ui/conversation/album_notices.h"

#include <algorithm>
#include <unordered_set>

#include "velmora/app/state/app.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/conversation/plain_text.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;

// The text a copied message stands for before it is made plain.
std::optional<std::string> copy_body(const content::Content& c) {
  if (const auto* t = std::get_if<kind::Text>(&c)) return t->text;
  if (const auto* t = std::get_if<kind::Interactive>(&c)) return t->text;
  if (const auto* t = std::get_if<kind::Image>(&c)) return t->caption;
  if (const auto* t = std::get_if<kind::Video>(&c)) return t->caption;
  if (const auto* t = std::get_if<kind::Document>(&c)) return t->caption;
  if (const auto* t = std::get_if<kind::StickerPack>(&c)) return t->caption;
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> album_group_starts(std::span<const archive::StoredMessage> messages, bool selection_mode) {
  std::vector<std::size_t> starts;
  starts.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (selection_mode || !album_joins_previous(messages, i)) starts.push_back(i);
  return starts;
}

std::string pinned_notice_text(const archive::PinnedMessageRow& pin, const Translate& translate,
                               const NameLookup& name) {
  if (pin.by_me) return translate("You pinned a message");
  if (!pin.sender.empty()) {
    std::string text = translate("{} pinned a message");
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name(pin.sender));
    return text;
  }
  return translate("A message was pinned");
}

std::optional<std::string> selected_messages_text(const app::App& app) {
  if (!app.message_selection) return std::nullopt;
  const auto& [chat, ids] = *app.message_selection;
  const auto& open = app.account().open_chat();
  if (!open || *open != chat) return std::nullopt;
  const auto page = app.account().pages.find(chat);
  if (page == app.account().pages.end() || page->second.messages.empty()) return std::nullopt;
  const std::unordered_set<std::string_view> selected(ids.begin(), ids.end());
  const SenderResolver sender = [&](std::string_view a, const std::optional<std::string>& push) {
    return app.sender_label(a, push);
  };
  const ParticipantResolver participant = [&](std::string_view a) { return app.mention_label(a); };
  std::string out;
  bool any = false;
  for (const auto& m : page->second.messages) {
    if (!selected.contains(m.id)) continue;
    const auto body = copy_body(m.content);
    std::string plain = body ? markup_plain_text(*body, m.mentions, participant) : std::string();
    MessagePlainText record = quote_plain_text(m, plain, {}, sender, participant);
    if (record.text.empty() && !record.marker) record.text = archive::content_preview_with_caption(m.content);
    const std::string line = transcript_line(record, record.text);
    if (line.empty()) continue;
    if (any) out += "\n";
    out += line;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace velmora::ui::conversation
