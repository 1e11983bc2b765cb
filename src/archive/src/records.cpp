#include "velmora/archive/records.h"

#include <type_traits>

namespace velmora::archive {

MessageStatus status_from_stored(std::int64_t value) noexcept {
  if (value < 0 || value > 6) return MessageStatus::None;
  return static_cast<MessageStatus>(value);
}

ChatKind ChatKind::for_chat_id(std::string_view chat) noexcept {
  const auto at = chat.rfind('@');
  const std::string_view server = at == std::string_view::npos ? chat : chat.substr(at + 1);
  if (server == "g.us") return {Group};
  if (server == "newsletter" || server == "broadcast") return {Broadcast};
  return {Direct};
}

ChatKind ChatKind::from_text(std::string_view text) noexcept {
  if (text == "group") return {Group};
  if (text == "broadcast") return {Broadcast};
  return {Direct};
}

std::string_view ChatKind::text() const noexcept {
  switch (value) {
    case Group:
      return "group";
    case Broadcast:
      return "broadcast";
    case Direct:
      break;
  }
  return "direct";
}

namespace {

std::string with_caption(std::string_view label, const std::optional<std::string>& caption) {
  if (!caption || caption->empty()) return std::string(label);
  return std::string(label) + ": " + *caption;
}

}  // namespace

std::string content_preview(const content::Content& content) {
  namespace k = content::kind;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, k::Text> || std::is_same_v<T, k::Interactive>) return c.text;
        if constexpr (std::is_same_v<T, k::Image>) return "Photo";
        if constexpr (std::is_same_v<T, k::Video>) return c.gif ? "GIF" : "Video";
        if constexpr (std::is_same_v<T, k::Audio>) return c.voice_note ? "Voice message" : "Audio";
        if constexpr (std::is_same_v<T, k::Document>) return c.file_name.empty() ? "Document" : c.file_name;
        if constexpr (std::is_same_v<T, k::Sticker>) return "Sticker";
        if constexpr (std::is_same_v<T, k::StickerPack>) return "Sticker pack";
        if constexpr (std::is_same_v<T, k::Location>) return "Location";
        if constexpr (std::is_same_v<T, k::LiveLocation>) return "Live location";
        if constexpr (std::is_same_v<T, k::Contact>) return c.display_name;
        if constexpr (std::is_same_v<T, k::Poll>) return c.question;
        if constexpr (std::is_same_v<T, k::Revoked>) return "This message was deleted";
        if constexpr (std::is_same_v<T, k::DisappearingTimer>) return "Disappearing messages timer changed";
        if constexpr (std::is_same_v<T, k::Unsupported>) return "Unsupported message: " + c.what;
        if constexpr (std::is_same_v<T, k::PhoneOnly>) return "Open this message on your phone";
        if constexpr (std::is_same_v<T, k::Call>) return c.video ? "Video call" : "Voice call";
        return {};
      },
      content);
}

std::string content_preview_with_caption(const content::Content& content) {
  namespace k = content::kind;
  if (const auto* image = std::get_if<k::Image>(&content)) return with_caption("Photo", image->caption);
  if (const auto* video = std::get_if<k::Video>(&content))
    return with_caption(video->gif ? "GIF" : "Video", video->caption);
  if (const auto* doc = std::get_if<k::Document>(&content)) {
    return with_caption(doc->file_name.empty() ? "Document" : doc->file_name, doc->caption);
  }
  return content_preview(content);
}

}  // namespace velmora::archive
