#include <algorithm>

#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

// The worker's text message: the reply travels as the quoted message's id and chat, which the worker completes.
backend::WorkerCommand::TextMessage text_message(std::string text, std::vector<std::string> mentions,
                                                 std::optional<backend::ReplyContext> reply) {
  backend::WorkerCommand::TextMessage m;
  m.text = std::move(text);
  m.mentions = std::move(mentions);
  if (reply) {
    content::Quoted q;
    q.chat = std::move(reply->chat);
    q.id = std::move(reply->message_id);
    m.quoted = std::move(q);
  }
  return m;
}

constexpr std::size_t kRecentEmojiLimit = 36;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The byte offset of character `index` (the end for an index past the last character).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == index) return i;
    ++chars;
  }
  return text.size();
}

// The code points of the text (malformed bytes stand for themselves).
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void App::insert_at_cursor(std::string_view text) {
  const std::size_t count = char_count(composer.text);
  const std::size_t caret = std::min(composer.cursor.value_or(count), count);
  composer.text.insert(byte_offset(composer.text, caret), text);
  composer.cursor = caret + char_count(text);
}

void App::remember_recent_emoji(const std::string& emoji) {
  auto& list = settings.recent_emoji;
  std::erase(list, emoji);
  list.insert(list.begin(), emoji);
  if (list.size() > kRecentEmojiLimit) list.resize(kRecentEmojiLimit);
  settings_dirty = true;
}

std::optional<std::pair<std::size_t, std::size_t>> App::apply_markup(std::uint8_t kind, std::size_t start,
                                                                     std::size_t end) {
  if (!account().open_chat() || start >= end || kind > 3) return std::nullopt;
  if (const ChatRow* row = current_chat(); row && (row->kind.value == archive::ChatKind::Broadcast || row->read_only))
    return std::nullopt;
  const auto chars = decode(composer.text);
  if (chars.size() < end) return std::nullopt;
  static constexpr std::string_view kMarkers[] = {"*", "_", "~", "```"};
  const std::string_view marker = kMarkers[kind];
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  auto add_trimmed = [&](std::size_t a, std::size_t b) {
    while (a < b && is_white_space(chars[a])) ++a;
    while (b > a && is_white_space(chars[b - 1])) --b;
    if (a < b) ranges.emplace_back(a, b);
  };
  if (kind == 3) {
    add_trimmed(start, end);
  } else {
    std::size_t line = start;
    for (std::size_t i = start; i < end; ++i) {
      if (chars[i] == U'\n') {
        add_trimmed(line, i);
        line = i + 1;
      }
    }
    add_trimmed(line, end);
  }
  if (ranges.empty()) return std::nullopt;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    composer.text.insert(byte_offset(composer.text, it->second), marker);
    composer.text.insert(byte_offset(composer.text, it->first), marker);
  }
  const std::size_t n = char_count(marker), k = ranges.size();
  focus_composer = true;
  return std::make_pair(ranges.front().first + n, ranges.back().second + n * (2 * k - 1));
}

void App::request_composer_focus() {
  if (view > 1 || dialog || popup_open || composer_panel || !account().open_chat() ||
      !util::trim_white_space(account().search_text).empty()) {
    return;
  }
  focus_composer = true;
}

void App::composer_edited() {
  const auto& chat = account().open_chat();
  if (!chat) return;
  if (composer.text.empty()) {
    stop_typing(*chat);
  } else {
    start_typing();
  }
}

void App::send_text(const std::string& chat, std::string_view text, std::optional<ReplyTarget> reply) {
  const std::string trimmed(util::trim_white_space(text));
  if (trimmed.empty()) return;
  if (composer_panel == 0) composer_panel.reset();
  auto [outgoing, mentioned] = resolve_mentions(chat, trimmed);
  composer.cursor.reset();
  if (typing) {
    typing = false;
    send(backend::WorkerCommand::SendChatState{chat, kIdle});
  }
  last_keystroke.reset();
  if (auto target = std::exchange(editing, std::nullopt)) {
    if (auto it = account().pages.find(chat); it != account().pages.end()) {
      if (StoredMessage* m = it->second.find(*target)) {
        m->content = content::kind::Text{outgoing, std::nullopt};
        m->edited = true;
      }
    }
    send(backend::WorkerCommand::EditMessage{chat, *target, std::move(outgoing), std::move(mentioned)});
    return;
  }
  save_draft(chat, "");
  auto message = text_message(std::move(outgoing), std::move(mentioned), std::move(reply));
  // The preview the composer showed for the text's link goes with it.
  if (const auto* shown = composer_link_preview(text);
      shown && shown->chat == chat && shown->phase == LinkPreviewState::Phase::Ready)
    message.preview = shown->preview;
  send(backend::WorkerCommand::SendText{chat, std::move(message)});
  if (!favourites_order()) after_send_mark = true;
  follow_newest[0] = true;
}

}  // namespace velmora::app
