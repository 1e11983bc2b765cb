#include "velmora/ui/conversation/bubble_context.h"

namespace velmora::ui::conversation {

namespace kind = content::kind;

const std::string& BubbleContext::chat_id() const {
  static const std::string kNone;
  return chat ? chat->id : kNone;
}

MediaDownload BubbleContext::download_of(const std::string& id) const {
  const auto it = downloads.find(id);
  return it == downloads.end() ? MediaDownload{} : it->second;
}

VoicePlayback BubbleContext::playback_of(const std::string& id) const {
  const auto it = playback.find(id);
  return it == playback.end() ? VoicePlayback{} : it->second;
}

std::string BubbleContext::display_name(std::string_view address, const std::optional<std::string>& push) const {
  if (name_of) return name_of(address, push);
  return push.value_or(std::string(address));
}

BubbleContext bubble_context(const app::App& app, const archive::ChatRow& chat, const tandrel::theme::Palette& palette,
                             std::int64_t now) {
  BubbleContext cx;
  const auto& acc = app.account();
  cx.chat = &chat;
  cx.palette = palette;
  if (const auto it = acc.starred_by_chat.find(chat.id); it != acc.starred_by_chat.end()) cx.starred = &it->second;
  if (const auto it = acc.pinned_ids.find(chat.id); it != acc.pinned_ids.end()) cx.pinned = &it->second;
  cx.now = now;
  cx.voice_speed = chat.voice_speed.value_or(app.settings.voice_speed);
  cx.connected = app.is_connected();
  cx.selecting = app.message_selection && app.message_selection->first == chat.id;
  cx.auto_download = app.settings.auto_download;
  for (const auto& [emoji, uses] : app.settings.reaction_emoji) cx.recent_reactions.push_back(emoji);
  cx.name_of = [&app](std::string_view address, const std::optional<std::string>& push) {
    return app.sender_label(address, push);
  };
  return cx;
}

platform::gui::Id bubble_id(const std::string& chat, const std::string& message_id) {
  return platform::gui::Id::make(std::string_view("bubble"), chat, message_id);
}

std::optional<float> download_progress(const std::map<std::string, std::uint8_t>& percent,
                                       const std::string& message_id) {
  const auto it = percent.find(message_id);
  if (it == percent.end()) return std::nullopt;
  return static_cast<float>(it->second) / 100.0f;
}

const content::Media* message_media(const content::Content& content) {
  if (const auto* c = std::get_if<kind::Image>(&content)) return &c->media;
  if (const auto* c = std::get_if<kind::Video>(&content)) return &c->media;
  if (const auto* c = std::get_if<kind::Audio>(&content)) return &c->media;
  if (const auto* c = std::get_if<kind::Document>(&content)) return &c->media;
  if (const auto* c = std::get_if<kind::Sticker>(&content)) return &c->media;
  if (const auto* c = std::get_if<kind::Interactive>(&content); c && c->card && c->card->image) return &*c->card->image;
  return nullptr;
}

}  // namespace velmora::ui::conversation
