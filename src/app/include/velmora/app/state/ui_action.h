// What a screen asks of the application state: one value per user action, queued on the App and performed
// by the dispatcher after the reports of the frame. Payloads are owned values; nothing refers to a queued
// action. The numbers are the actions' tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/app/state/message_actions.h"
#include "velmora/backend/worker_command.h"

namespace velmora::app {

using ReplyTarget = backend::ReplyContext;

// The one modal dialog shown: its kind and the chat (and messages) it belongs to, when it belongs to one.
struct Dialog {
  enum Kind : std::uint8_t {
    LinkWithPhone = 5,
    NewChat = 6,
    LockedChats = 8,
    DeleteChat = 13,
    ClearChat = 14,
    DeleteMessage = 17,
    DeleteSelected = 19,
    Forward = 20,
    CreatePoll = 21,
    SendLocation = 22,
    StartOver = 26,
    StickerPackPreview = 40,
    MessageInfo = 41,
  };
  std::uint8_t kind = 0;
  std::optional<std::string> chat;
  std::vector<std::string> message_ids;
  bool for_everyone = false;  // the delete dialogs
  friend bool operator==(const Dialog&, const Dialog&) = default;
  // The kinds that act on one chat: they close when that chat goes.
  [[nodiscard]] bool bound_to_chat() const noexcept {
    return kind == DeleteChat || kind == ClearChat || kind == DeleteMessage || kind == DeleteSelected ||
           kind == Forward || kind == CreatePoll || kind == SendLocation;
  }
};

namespace action {
struct ShowSection {  // 2: 0 chats, 1 calls, 2 settings
  std::uint8_t section = 0;
};
struct NavigateBack {};         // 4
struct NavigateForward {};      // 5
struct OpenChatAtFirstUnread {  // 6
  std::string chat;
};
struct OpenChat {  // 22
  std::string chat;
  std::string name;
  bool close_dialog = false;
};
struct FillComposer {  // 23
  std::string chat;
  std::string text;
};
struct JumpToMessage {  // 24
  std::string chat;
  std::string message_id;
};
struct CloseChat {};  // 34
struct JumpToNewest {};  // the list follows its newest message again
struct SendText {     // 35
  std::string chat;
  std::string text;
  std::optional<ReplyTarget> reply;
};
struct ComposerTyping {  // 41
  std::string chat;
  bool typing = false;
};
struct MarkChatRead {  // 42
  std::string chat;
};
struct LoadOlderMessages {  // 44
  std::string chat;
  bool explicit_request = false;
};
struct CopyText {  // 85
  std::string text;
};
struct DismissToast {  // 87
  std::size_t index = 0;
};
struct StartReply {  // 88
  std::string message_id;
};
struct CancelReply {};  // 89
struct StartEdit {      // 90
  std::string message_id;
};
struct CancelEdit {};        // 92
struct InsertIntoComposer {  // 110
  std::string text;
};
struct SetViewOnce {  // 113
  bool on = false;
};
struct ToggleComposerPanel {  // 114: 0 emoji, 1 GIF, 2 stickers
  std::uint8_t panel = 0;
};
struct CloseComposerPanel {};  // 115
struct AttachFiles {           // 118
  std::vector<std::filesystem::path> files;
};
struct SendSticker {  // 121
  std::filesystem::path file;
};
struct SearchGifs {  // 139
  std::string query;
};
struct LoadMoreGifs {};  // 140
struct SendGif {         // 143
  std::string gif_id;
  std::string url;
};
struct React {  // 144: an empty emoji removes the own reaction
  std::string chat;
  std::string message_id;
  std::string emoji;
};
struct OpenDialog {  // 152
  Dialog dialog;
};
struct CloseDialog {};          // 153
struct LinkWithPhoneNumber {  // 243: the number as typed
  std::string phone;
};
struct UnlockApp {};         // 246
struct SetLockScreenStep {  // 247: 0 password, 1 unlink confirmation, 2 unlinking
  std::uint8_t mode = 0;
};
struct ResetLockedApp {};  // 248
struct ReconnectNow {};    // 252
struct Quit {};                 // 254
struct KeepInUnreadFilter {  // chat id: stays listed under Unread once read
  std::string chat;
};
struct OpenLockedChats {};  // the search text is the chat-lock code
struct MessageYourself {};
struct SendStagedAttachments {  // 267
  std::string account;
  std::string chat;
  std::string caption;
  std::vector<std::pair<std::string, std::string>> mentions;  // member address, display name
};
// The composer area's own requests.
struct SetAttachMenuOpen {
  bool open = false;
};
struct PickFilesToSend {
  bool as_document = false;
};
struct StartVoiceRecording {};
struct DiscardVoiceRecording {};
struct SendVoiceRecording {};
struct DiscardUnsentVoiceNote {};
struct DismissLinkPreview {};
struct CancelSending {  // an upload's transfer id
  std::uint64_t id = 0;
};
struct InsertEmoji {  // replaces the byte range [start, end) of the composer text
  std::string emoji;
  std::size_t start = 0;
  std::size_t end = 0;
};
struct InsertMention {  // member address or "mention-all"; the "@" query's byte range
  std::string member;
  std::string label;
  std::size_t start = 0;
  std::size_t end = 0;
};
struct SetShortcutHints {
  bool on = false;
};
struct RemoveAttachment {  // a staged attachment's id
  std::uint64_t id = 0;
};
struct EditAttachmentPicture {
  std::uint64_t id = 0;
};
struct DiscardComposerDraft {};
}  // namespace action

using UiAction =
    std::variant<action::ShowSection, action::NavigateBack, action::NavigateForward, action::OpenChatAtFirstUnread,
                 action::OpenChat, action::FillComposer, action::JumpToMessage, action::CloseChat, action::SendText,
                 action::ComposerTyping, action::MarkChatRead, action::LoadOlderMessages, action::DismissToast,
                 action::StartReply, action::CancelReply, action::StartEdit, action::CancelEdit,
                 action::InsertIntoComposer, action::SetViewOnce, action::ToggleComposerPanel,
                 action::CloseComposerPanel, action::AttachFiles, action::SendSticker, action::SearchGifs,
                 action::LoadMoreGifs, action::SendGif, action::React, action::OpenDialog, action::CloseDialog,
                 action::Quit, action::SendStagedAttachments, action::CopyText, action::LinkWithPhoneNumber,
                 action::UnlockApp, action::SetLockScreenStep, action::ResetLockedApp, action::ReconnectNow,
                 action::KeepInUnreadFilter, action::OpenLockedChats, action::MessageYourself,
                 action::JumpToNewest,
                 // On a message, its media and the selection (message_actions.h).
                 action::OpenChatAtMessage, action::ReplyPrivately, action::StarMessage, action::PinMessage,
                 action::SelectMessage, action::CancelSelection, action::OpenInViewer, action::OpenFileExternally,
                 action::CopyImage, action::SaveAttachmentAs, action::ShowInFolder, action::DownloadAttachment,
                 action::AddFavoriteSticker, action::RequestOlderHistory, action::StartVoiceCall,
                 action::StartVideoCall, action::OpenChatInfo, action::SetVoiceSpeed, action::SetChatVoiceSpeed,
                 action::ToggleVoicePlayback, action::SeekVoice, action::ToggleMotionPhoto,
                 action::OpenReactionPicker, action::ClosePickerAndPopups,
                 action::SetAttachMenuOpen, action::PickFilesToSend,
                 action::StartVoiceRecording, action::DiscardVoiceRecording, action::SendVoiceRecording,
                 action::DiscardUnsentVoiceNote, action::DismissLinkPreview, action::CancelSending,
                 action::InsertEmoji, action::InsertMention, action::SetShortcutHints, action::RemoveAttachment,
                 action::EditAttachmentPicture, action::DiscardComposerDraft>;

}  // namespace velmora::app
