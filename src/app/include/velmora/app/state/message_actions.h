// The actions a message's menu, its reactions, its media bodies and the selection bar queue. Payloads are
// owned values, as every UiAction's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora::app::action {

struct OpenChatAtMessage {
  std::string chat;
  std::string message_id;
};
struct ReplyPrivately {
  std::string chat;
  std::string message_id;
};
struct StarMessage {
  std::string chat;
  std::string message_id;
  bool star = false;
};
struct PinMessage {
  std::string chat;
  std::string message_id;
  bool pin = false;
};
struct SelectMessage {
  std::string message_id;
};
struct CancelSelection {};
struct OpenInViewer {
  std::optional<std::uint64_t> card;
  std::filesystem::path path;
  std::string chat;
  std::string message_id;
};
struct OpenFileExternally {
  std::filesystem::path path;
};
struct CopyImage {
  std::filesystem::path path;
};
struct SaveAttachmentAs {
  std::filesystem::path path;
  std::string suggested_name;
};
struct ShowInFolder {
  std::filesystem::path folder;
};
struct DownloadAttachment {
  std::optional<std::uint64_t> card;
  std::string chat;
  std::string message_id;
  bool explicit_request = false;
};
struct AddFavoriteSticker {
  std::filesystem::path path;
  bool animated = false;
};
struct RequestOlderHistory {
  std::string chat;
  std::string message_id;
};
struct StartVoiceCall {
  std::string chat;
};
struct StartVideoCall {
  std::string chat;
};
struct OpenChatInfo {
  std::string chat;
};
struct SetVoiceSpeed {
  float speed = 1;
};
struct SetChatVoiceSpeed {
  std::string chat;
  std::optional<float> speed;
};
struct ToggleVoicePlayback {
  std::string message_id;
  std::filesystem::path path;
};
struct SeekVoice {
  std::string message_id;
  std::filesystem::path path;
  float fraction = 0;
};
struct ToggleMotionPhoto {
  std::string chat;
  std::string message_id;
};
struct OpenReactionPicker {
  std::string chat;
  std::string message_id;
  bool from_menu = false;
  bool keep_open = false;
};
struct ClosePickerAndPopups {};

// Every action of this header, for the dispatcher's one entry to them.
template <class T>
concept MessageAction = std::is_same_v<T, OpenChatAtMessage> || std::is_same_v<T, ReplyPrivately> ||
    std::is_same_v<T, StarMessage> || std::is_same_v<T, PinMessage> || std::is_same_v<T, SelectMessage> ||
    std::is_same_v<T, CancelSelection> || std::is_same_v<T, OpenInViewer> || std::is_same_v<T, OpenFileExternally> ||
    std::is_same_v<T, CopyImage> || std::is_same_v<T, SaveAttachmentAs> || std::is_same_v<T, ShowInFolder> ||
    std::is_same_v<T, DownloadAttachment> || std::is_same_v<T, AddFavoriteSticker> ||
    std::is_same_v<T, RequestOlderHistory> || std::is_same_v<T, StartVoiceCall> || std::is_same_v<T, StartVideoCall> ||
    std::is_same_v<T, OpenChatInfo> || std::is_same_v<T, SetVoiceSpeed> || std::is_same_v<T, SetChatVoiceSpeed> ||
    std::is_same_v<T, ToggleVoicePlayback> || std::is_same_v<T, SeekVoice> || std::is_same_v<T, ToggleMotionPhoto> ||
    std::is_same_v<T, OpenReactionPicker> || std::is_same_v<T, ClosePickerAndPopups>;

}  // namespace velmora::app::action
