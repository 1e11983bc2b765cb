// The commands the window sends to an account's worker: the ones the application state sends while it
// opens chats, edits the composer, sends and pages. Each carries owned values only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::backend {

// The message a send answers: its id and, when it lives in another chat, that chat.
struct ReplyContext {
  std::string message_id;
  std::optional<std::string> chat;
  friend bool operator==(const ReplyContext&, const ReplyContext&) = default;
};

// A decoded picture held in memory (a paste): RGBA rows, shared with the composer's preview.
struct HeldPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  friend bool operator==(const HeldPicture&, const HeldPicture&) = default;
};

// A loaded message as the window points at it: its time and id.
struct PageAnchor {
  std::int64_t timestamp = 0;
  std::string id;
  friend bool operator==(const PageAnchor&, const PageAnchor&) = default;
};

namespace command {
struct SendChatState {
  std::string chat;
  bool composing = false;
  friend bool operator==(const SendChatState&, const SendChatState&) = default;
};
struct SetAppUnlocked {
  bool unlocked = false;
  friend bool operator==(const SetAppUnlocked&, const SetAppUnlocked&) = default;
};
struct SaveDraft {
  std::string chat;
  std::string text;  // empty removes the stored draft
  friend bool operator==(const SaveDraft&, const SaveDraft&) = default;
};
struct MarkChatRead {
  std::string chat;
  bool send_receipts = true;
  friend bool operator==(const MarkChatRead&, const MarkChatRead&) = default;
};
struct OpenChat {
  std::string chat;
  std::optional<PageAnchor> anchor;
  friend bool operator==(const OpenChat&, const OpenChat&) = default;
};
struct LoadOlderMessages {
  std::string chat;
  bool explicit_request = false;  // the user asked (the phone is asked without back-off)
  friend bool operator==(const LoadOlderMessages&, const LoadOlderMessages&) = default;
};
struct SetPrefetchFocus {
  std::optional<std::string> chat;
  std::uint8_t setting = 0;
  friend bool operator==(const SetPrefetchFocus&, const SetPrefetchFocus&) = default;
};
struct LoadPinnedMessages {
  std::string chat;
  friend bool operator==(const LoadPinnedMessages&, const LoadPinnedMessages&) = default;
};
struct LoadQuotedMessage {
  std::string chat;
  std::string target;
  std::int64_t oldest_time = 0;
  std::string oldest_id;
  friend bool operator==(const LoadQuotedMessage&, const LoadQuotedMessage&) = default;
};
struct LoadViewerItems {
  std::string chat;
  std::optional<std::string> message_id;
  friend bool operator==(const LoadViewerItems&, const LoadViewerItems&) = default;
};
struct LoadCallLog {
  friend bool operator==(const LoadCallLog&, const LoadCallLog&) = default;
};
struct SendText {
  std::string chat;
  std::string text;
  std::vector<std::string> mentions;
  std::optional<ReplyContext> reply;
  friend bool operator==(const SendText&, const SendText&) = default;
};
struct EditMessage {
  std::string chat;
  std::string message_id;
  std::string text;
  std::vector<std::string> mentions;
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};
struct SendImage {
  std::string chat;
  HeldPicture picture;
  std::optional<std::string> caption;
  std::vector<std::string> mentions;
  std::optional<ReplyContext> reply;
  bool view_once = false;
  friend bool operator==(const SendImage&, const SendImage&) = default;
};
struct SendPhotoOrVideo {
  std::string chat;
  std::vector<std::filesystem::path> files;
  bool media = false;  // photos and videos picked as such; clear for other files
  std::optional<std::string> caption;
  std::vector<std::string> mentions;
  std::optional<ReplyContext> reply;
  bool view_once = false;
  friend bool operator==(const SendPhotoOrVideo&, const SendPhotoOrVideo&) = default;
};
struct ScaleStagedPicture {
  HeldPicture picture;
  std::uint64_t staged_id = 0;
  friend bool operator==(const ScaleStagedPicture&, const ScaleStagedPicture&) = default;
};
struct SendSticker {
  std::string chat;
  std::filesystem::path file;
  std::optional<ReplyContext> reply;
  friend bool operator==(const SendSticker&, const SendSticker&) = default;
};
struct SendReaction {
  std::string chat;
  std::string message_id;
  std::string emoji;  // empty removes the own reaction
  friend bool operator==(const SendReaction&, const SendReaction&) = default;
};
struct SearchGifs {
  std::string query;
  std::optional<std::string> key;
  std::uint64_t offset = 0;
  std::uint64_t request = 0;
  friend bool operator==(const SearchGifs&, const SearchGifs&) = default;
};
// A GIF travels as a short video.
struct SendVideo {
  std::string chat;
  std::string gif_id;
  std::string url;
  std::optional<ReplyContext> reply;
  friend bool operator==(const SendVideo&, const SendVideo&) = default;
};
struct ReloadChatList {
  std::string chat;
  std::string name;
  friend bool operator==(const ReloadChatList&, const ReloadChatList&) = default;
};
struct SearchMessages {
  std::string text;
  friend bool operator==(const SearchMessages&, const SearchMessages&) = default;
};
struct SendPresence {
  bool available = false;
  friend bool operator==(const SendPresence&, const SendPresence&) = default;
};
struct SetDownloadFolder {
  std::optional<std::filesystem::path> folder;
  friend bool operator==(const SetDownloadFolder&, const SetDownloadFolder&) = default;
};
struct SetKeepChatsArchived {
  bool keep = true;
  friend bool operator==(const SetKeepChatsArchived&, const SetKeepChatsArchived&) = default;
};
struct FetchLatestRelease {
  friend bool operator==(const FetchLatestRelease&, const FetchLatestRelease&) = default;
};
struct ReconnectAfterWake {
  friend bool operator==(const ReconnectAfterWake&, const ReconnectAfterWake&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace command

using WorkerCommand =
    std::variant<command::SendChatState, command::SetAppUnlocked, command::SaveDraft, command::MarkChatRead,
                 command::OpenChat, command::LoadOlderMessages, command::SetPrefetchFocus, command::LoadPinnedMessages,
                 command::LoadQuotedMessage, command::LoadViewerItems, command::LoadCallLog, command::SendText,
                 command::EditMessage, command::SendImage, command::SendPhotoOrVideo, command::ScaleStagedPicture,
                 command::SendSticker, command::SendReaction, command::SearchGifs, command::SendVideo,
                 command::ReloadChatList, command::SearchMessages, command::SendPresence, command::SetDownloadFolder,
                 command::SetKeepChatsArchived, command::FetchLatestRelease, command::ReconnectAfterWake,
                 command::Stop>;

}  // namespace velmora::backend
