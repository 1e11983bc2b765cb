#include "velmora/ui/conversation/kind_preview.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "platform/utf8/utf8.h"
#include "zadazi/binary/jid.h"

namespace velmora::ui::conversation {
namespace {

constexpr std::array<std::string_view, 26> kKindWords{"Photo",
                                                      "Video",
                                                      "GIF",
                                                      "Video message",
                                                      "Voice message",
                                                      "Audio",
                                                      "Document",
                                                      "Sticker",
                                                      "Sticker pack",
                                                      "Location",
                                                      "Live location",
                                                      "Live location ended",
                                                      "Contact",
                                                      "Poll",
                                                      "This message was deleted",
                                                      "Unsupported message",
                                                      "View once photo",
                                                      "View once video",
                                                      "View once voice message",
                                                      "View once audio",
                                                      "View once message",
                                                      "Message on your phone",
                                                      "Missed voice call",
                                                      "Missed video call",
                                                      "Voice call",
                                                      "Video call"};

bool word_matches(std::string_view text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  const std::string_view rest = text.substr(word.size());
  return rest.empty() || rest.starts_with(": ") || rest.starts_with(" (");
}

bool query_char(UChar32 c) {
  if (c == '+' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

MaybeOwned message_kind_preview(const Texts& texts, std::string_view preview) {
  std::string_view best;
  for (std::string_view word : kKindWords)
    if (word.size() > best.size() && word_matches(preview, word)) best = word;
  if (best.empty() || texts.table == nullptr) return preview;
  std::string translated = texts(best);
  if (translated == best) return preview;
  translated.append(preview.substr(best.size()));
  return translated;
}

std::optional<ExtensionMediaKind> media_kind_from_extension(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !platform::utf8::is_valid(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view e : {"jpeg", "jpg", "png", "webp"})
    if (lower == e) return ExtensionMediaKind::Image;
  for (std::string_view e : {"mp4", "m4v", "mov", "mkv", "webm", "3gp", "3gpp"})
    if (lower == e) return ExtensionMediaKind::Video;
  return std::nullopt;
}

std::optional<std::string_view> phone_number_of_jid(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (address.substr(at + 1) != zadazi::binary::jid_server_name(zadazi::binary::JidServer::Pn)) return std::nullopt;
  const std::string_view user = address.substr(0, at);
  for (char c : user)
    if (c < '0' || c > '9') return std::nullopt;
  return user;
}

std::optional<std::pair<std::size_t, std::string_view>> emoji_query_at_cursor(std::string_view text,
                                                                              std::optional<std::size_t> colon,
                                                                              std::size_t cursor_chars) {
  if (!colon || *colon >= text.size() || text[*colon] != ':') return std::nullopt;
  // ':' is ASCII, so a byte equal to it always starts a character.
  std::size_t cursor = 0;
  for (std::size_t n = 0; n < cursor_chars && cursor < text.size(); ++n) {
    ++cursor;
    while (cursor < text.size() && (static_cast<unsigned char>(text[cursor]) & 0xC0) == 0x80) ++cursor;
  }
  const std::size_t start = *colon + 1;
  if (cursor < start) return std::nullopt;
  const std::string_view query = text.substr(start, cursor - start);
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(query.size());
  while (i < len) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(query.data()), i, len, c);
    if (c < 0 || !query_char(c)) return std::nullopt;
  }
  return std::pair{cursor, query};
}

}  // namespace velmora::ui::conversation
