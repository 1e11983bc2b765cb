#include "velmora/ui/conversation/context_menu.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "tandrel/emoji/data.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;

constexpr std::array<std::string_view, 24> kLabels{"Reply",
                                                   "Reply privately",
                                                   "Star",
                                                   "Unstar",
                                                   "Pin message",
                                                   "Unpin message",
                                                   "Forward",
                                                   "Open in the viewer",
                                                   "Select",
                                                   "Copy text",
                                                   "Edit",
                                                   "Delete for everyone",
                                                   "Delete for me",
                                                   "Add to favorites",
                                                   "Open in system player",
                                                   "Open file",
                                                   "Copy image",
                                                   "Save as…",
                                                   "Show in folder",
                                                   "Downloading…",
                                                   "Download",
                                                   "Message info",
                                                   "Reload earlier messages",
                                                   "Copy message ID"};

constexpr std::array<std::string_view, 6> kDefaultReactions{"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
                                                            "\U0001F62E", "\U0001F622",   "\U0001F64F"};

// The table's data set (15.0) is older than the 18.0 limit, so every entry in it qualifies.
bool known_emoji(std::string_view e) {
  const auto table = tandrel::emoji::emoji_table();
  return std::any_of(table.begin(), table.end(),
                     [&](const auto& entry) { return !entry.component && entry.text == e; });
}

}  // namespace

std::vector<std::string> context_menu_labels(const Texts& texts) {
  std::vector<std::string> out;
  out.reserve(kLabels.size());
  for (auto l : kLabels) out.push_back(texts(l));
  return out;
}

std::optional<std::string> own_reaction(std::span<const content::Reaction> reactions) {
  for (const auto& r : reactions)
    if (r.from_me) return r.emoji;
  return std::nullopt;
}

std::vector<std::string> quick_reactions(std::span<const std::string> recent,
                                         std::span<const content::Reaction> reactions) {
  std::vector<std::string> out;
  auto take = [&](std::string_view e) {
    if (out.size() >= 6 || !known_emoji(e)) return;
    if (std::find(out.begin(), out.end(), e) != out.end()) return;
    out.emplace_back(e);
  };
  for (const auto& e : recent) take(e);
  for (auto e : kDefaultReactions) take(e);
  if (auto own = own_reaction(reactions); own && std::find(out.begin(), out.end(), *own) == out.end())
    out.push_back(std::move(*own));
  return out;
}

std::string shortest_decimal(double value) {
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string out(buf.data(), res.ptr);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

std::optional<std::string> copyable_text(const content::Content& content) {
  if (const auto* c = std::get_if<kind::Text>(&content)) return c->text;
  if (const auto* c = std::get_if<kind::Interactive>(&content)) return c->text;
  if (const auto* c = std::get_if<kind::Image>(&content)) return c->caption;
  if (const auto* c = std::get_if<kind::Video>(&content)) return c->caption;
  if (const auto* c = std::get_if<kind::Document>(&content)) return c->caption;
  if (const auto* c = std::get_if<kind::Location>(&content))
    return shortest_decimal(c->latitude) + "," + shortest_decimal(c->longitude);
  if (const auto* c = std::get_if<kind::LiveLocation>(&content))
    return shortest_decimal(c->latitude) + "," + shortest_decimal(c->longitude);
  if (const auto* c = std::get_if<kind::Contact>(&content)) return c->vcard;
  return std::nullopt;
}

std::string save_as_file_name(const content::Content& content, const std::filesystem::path& stored) {
  std::string name;
  const auto* doc = std::get_if<kind::Document>(&content);
  if (doc && doc->file_name.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    name = doc->file_name;
  } else if (stored.has_filename()) {
    name = stored.filename().string();
  } else {
    name = "attachment";
  }
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

app::UiAction forward_dialog_action(const std::string& chat, const std::string& message_id) {
  return app::action::OpenDialog{app::Dialog{app::Dialog::Forward, chat, {message_id}}};
}

void reply_on_double_click(const platform::gui::Response& response, const archive::StoredMessage& message,
                           std::vector<app::UiAction>& actions) {
  if (!response.clicked || !response.double_clicked) return;
  if (std::holds_alternative<kind::Revoked>(message.content) || std::holds_alternative<kind::Call>(message.content))
    return;
  actions.push_back(app::action::StartReply{message.id});
}

platform::gui::Rect hover_button_rect(platform::gui::Rect bubble, platform::gui::Rect visible, bool own_message) {
  constexpr float kSide = 26;
  const float right = bubble.max.x + 6;
  const float left = bubble.min.x - 6 - kSide;
  const float preferred = own_message ? left : right;
  const float fallback = own_message ? right : left;
  auto fits = [&](float x) { return x >= visible.min.x && x + kSide <= visible.max.x; };
  float x = 0;
  if (fits(preferred)) {
    x = preferred;
  } else if (fits(fallback)) {
    x = fallback;
  } else {
    x = std::clamp(preferred, visible.min.x, std::max(visible.min.x, visible.max.x - kSide));
  }
  const float y =
      std::clamp((bubble.min.y + bubble.max.y) / 2 - 13, visible.min.y, std::max(visible.min.y, visible.max.y - kSide));
  return platform::gui::Rect::from_min_size({x, y}, {kSide, kSide});
}

}  // namespace velmora::ui::conversation
