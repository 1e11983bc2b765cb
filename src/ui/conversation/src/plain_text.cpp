#include "velmora/ui/conversation/plain_text.h"

#include <ctime>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/gui/text/text_util.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;
namespace text = platform::gui::text;

constexpr std::size_t kReplyChars = 48;

bool has_card_image(const content::InteractiveCard& card) {
  if (card.image) return true;
  for (const auto& c : card.carousel)
    if (has_card_image(c)) return true;
  return false;
}

// Whether the run of marker characters at `pos` opens a span closed later on the same line.
bool word_edge(std::string_view s, std::size_t pos) {
  return pos >= s.size() || s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\t';
}

std::string strip_markers(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const bool fence = s.substr(i, 3) == "```";
    const char c = s[i];
    if (fence || c == '*' || c == '_' || c == '~') {
      const std::string_view mark = fence ? s.substr(i, 3) : s.substr(i, 1);
      const bool opens = (i == 0 || word_edge(s, i - 1) || fence) && i + mark.size() < s.size() &&
                         !word_edge(s, i + mark.size());
      if (opens) {
        const std::size_t close = s.find(mark, i + mark.size() + 1);
        const std::size_t line_end = s.find('\n', i);
        if (close != std::string_view::npos && (fence || close < line_end) && s[close - 1] != ' ' &&
            (fence || word_edge(s, close + 1) || s[close + 1] == '.' || s[close + 1] == ',' || s[close + 1] == '!' ||
             s[close + 1] == '?')) {
          out += strip_markers(s.substr(i + mark.size(), close - i - mark.size()));
          i = close + mark.size();
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> kind_marker(const content::Content& content) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, kind::Image>) {
          return "[photo]";
        } else if constexpr (std::is_same_v<T, kind::Video>) {
          return c.gif ? "[GIF]" : "[video]";
        } else if constexpr (std::is_same_v<T, kind::Audio>) {
          if (!c.voice_note) return "[audio]";
          if (!c.seconds) return "[voice message]";
          return fmt::format("[voice message, {}:{:02}]", *c.seconds / 60, *c.seconds % 60);
        } else if constexpr (std::is_same_v<T, kind::Document>) {
          return fmt::format("[document: {}]", c.file_name);
        } else if constexpr (std::is_same_v<T, kind::Sticker>) {
          return "[sticker]";
        } else if constexpr (std::is_same_v<T, kind::StickerPack>) {
          return fmt::format("[sticker pack: {}]", c.name);
        } else if constexpr (std::is_same_v<T, kind::Location>) {
          return "[location]";
        } else if constexpr (std::is_same_v<T, kind::LiveLocation>) {
          return c.ended ? "[live location ended]" : "[live location]";
        } else if constexpr (std::is_same_v<T, kind::Contact>) {
          return fmt::format("[contact: {}]", c.display_name);
        } else if constexpr (std::is_same_v<T, kind::Poll>) {
          return fmt::format("[poll: {}]", c.question);
        } else if constexpr (std::is_same_v<T, kind::Interactive>) {
          if (c.card && has_card_image(*c.card)) return "[photo]";
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      content);
}

std::string plain_date_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < -9999 || year > 9999) return {};
  return fmt::format("{}:{:02}, {}/{}/{}", tm.tm_hour, tm.tm_min, tm.tm_mon + 1, tm.tm_mday, year);
}

std::string markup_plain_text(std::string_view source, std::span<const content::MentionRef> mentions,
                              const ParticipantResolver& participant) {
  std::string named;
  std::size_t i = 0;
  while (i < source.size()) {
    bool replaced = false;
    if (source[i] == '@') {
      for (const auto& m : mentions) {
        if (m.user.empty() || source.substr(i + 1, m.user.size()) != m.user) continue;
        const std::size_t end = i + 1 + m.user.size();
        // "@123" must not name the start of "@1234".
        if (end < source.size() && source[end] >= '0' && source[end] <= '9') continue;
        named += "@" + participant(m.id);
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) named += source[i++];
  }
  return strip_markers(named);
}

MessagePlainText quote_plain_text(const archive::StoredMessage& m, std::string body,
                                  std::vector<std::string> placeholders, const SenderResolver& sender,
                                  const ParticipantResolver& participant) {
  MessagePlainText out;
  const std::string name = m.from_me ? participant(m.sender) : sender(m.sender, m.sender_name);
  out.head = fmt::format("[{}] {}: ", plain_date_time(m.timestamp), name);
  out.text = std::move(body);
  out.placeholders = std::move(placeholders);
  out.marker = kind_marker(m.content);
  if (!m.reactions.empty()) {
    std::string joined;
    for (const auto& r : m.reactions) {
      if (!joined.empty()) joined += ", ";
      joined += fmt::format("{} {}", r.emoji, sender(r.sender, std::nullopt));
    }
    out.reactions = fmt::format(" ({})", joined);
  }
  if (m.quoted) {
    const content::Quoted& q = *m.quoted;
    const std::string author = q.sender_name ? *q.sender_name : sender(q.sender, std::nullopt);
    const std::string plain = markup_plain_text(q.summary, q.mentions, participant);
    std::string kept(text::char_range(plain, 0, kReplyChars));
    if (text::char_count(plain) > kReplyChars) kept += "\u2026";
    out.reply = fmt::format("(replying to {}: \"{}\")", author, kept);
  }
  return out;
}

std::string transcript_line(const MessagePlainText& r, std::string_view body) {
  std::string out = r.head;
  if (r.reply) out += *r.reply + " ";
  if (r.marker) {
    out += *r.marker;
    if (!body.empty()) out += " ";
  }
  out += body;
  out += r.reactions;
  return out;
}

TriggerMatch trigger_before_cursor(std::string_view s, std::size_t caret, char32_t trigger) {
  const std::size_t at = text::byte_index_from_char_index(s, caret);
  if (at == 0) return {};
  const std::size_t chars = text::char_index_from_byte_index(s, at);
  const std::size_t trigger_at = text::byte_index_from_char_index(s, chars - 1);
  std::size_t pos = trigger_at;
  if (text::decode_utf8(s, pos) != trigger) return {};
  if (trigger_at == 0) return {true, 0};
  const std::size_t before_at = text::byte_index_from_char_index(s, chars - 2);
  pos = before_at;
  const auto before = static_cast<UChar32>(text::decode_utf8(s, pos));
  if (u_isUAlphabetic(before) || u_getIntPropertyValue(before, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return {};
  return {true, trigger_at};
}

}  // namespace velmora::ui::conversation
