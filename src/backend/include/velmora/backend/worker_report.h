// The updates the backend worker sends to the window (`WorkerReport`: a numbered kind with its payload), and
// the progress callback of one media upload, which turns the tracker's percentages into upload-progress
// reports. A callback's state never changes after it is made, so it may be called from any thread any
// number of times. Reports are plain values with owned texts and records; the window keeps its own copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/archive/records.h"
#include "velmora/backend/link_state.h"
#include "velmora/backend/worker_command.h"

namespace velmora::backend {

// A release of the application on its feed.
struct Release {
  std::string version;
  std::string download;
  std::optional<std::string> checksums;
  friend bool operator==(const Release&, const Release&) = default;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kUploadCancelled = "Upload cancelled";

struct UploadProgress {
  std::uint8_t percent = 0;  // whole percent done, rounded down
  std::uint64_t transfer_id = 0;
  CancelFlag cancel;                       // the upload's own flag
  std::optional<std::uint32_t> remaining;  // seconds left, rounded up; none while there is no estimate
  std::string chat_key;
  std::string file_name;  // empty when the upload has no file name
};

// Why a send was refused (the reason byte of `WorkerReport::SendRefused`).
enum class SendRefusal : std::uint8_t { Blocked = 0, NotConnected = 1, ReplyUnavailable = 2, ViewOnceOnePhoto = 3 };

struct WorkerReport {
  // The kinds by their numbers; the payloads below exist for the kinds the worker sends today.
  enum class Kind : std::uint8_t {
    BlockList = 0,
    Batch = 1,
    AccountMeta = 2,
    LinkPreview = 3,
    InteractiveReplyState = 4,
    PollSendState = 5,
    ForwardLimit = 6,
    PollVoteState = 7,
    LinkState = 8,
    OwnProfile = 9,
    Chats = 10,
    Labels = 11,
    Drafts = 12,
    ChatOpened = 13,
    StarsChanged = 14,
    StarredMessages = 15,
    ChatSearchResults = 16,
    ChatMediaList = 17,
    ChatMediaChanged = 18,
    ViewerItems = 19,
    ChatUpdated = 20,
    PinnedMessages = 21,
    MessagePinChanged = 22,
    ChatMessagesChanged = 23,
    QuotedMessage = 24,
    MessageUpdated = 25,
    ExportProgress = 26,
    ExportFinished = 27,
    MediaCacheCleared = 28,
    FilesPicked = 29,
    ChatActivity = 30,
    ContactsChanged = 31,
    SearchResults = 32,
    ChatState = 33,
    Presence = 34,
    AvatarChanged = 35,
    MessageRemoved = 36,
    ChatDeleted = 37,
    ChatCleared = 38,
    GifSearchResults = 39,
    GifFetched = 40,
    Relayed41 = 41,
    Relayed42 = 42,
    OperationFailed = 43,
    Relayed44 = 44,
    Relayed45 = 45,
    DownloadFinished = 47,
    DownloadStatus = 48,
    UploadProgress = 49,
    TaskFinished = 50,
    MotionClip = 51,
    HistoryStatus = 52,
    HistoryProgress = 53,
    MessagesLoaded = 54,
    ReadReceiptsSetting = 55,
    PrivacySettings = 56,
    PrivacySettingChanged = 57,
    PrivacySettingFailed = 58,
    PinnedChatLimit = 59,
    MessageReceipts = 60,
    InviteInfo = 65,
    JoinResult = 66,
    GroupCreated = 72,
    NumberCheck = 73,
    NumberCheckFound = 74,
    CallDevices = 77,
    Toast = 80,
    SendRefused = 87,
    RemovedAccountUnlinked = 88,
    ClipboardImage = 81,
    UpdateAvailable = 82,
    ArchiveFailed = 89,
    Notice = 90,
    GroupPending = 91,
  };

  struct BlockList {
    std::optional<std::vector<std::string>> blocked;  // none while the list was never fetched
    std::uint64_t generation = 0;
    bool loading = false;
    bool fetch_failed = false;
    bool change_running = false;
    std::uint8_t failure = 2;  // a change that failed: 0 not connected, 1 refused, 2 none
  };
  struct Batch {
    std::string old_key;
    std::string new_key;
    std::vector<archive::ChatRow> chats;
    std::vector<std::string> blocked;
    std::uint64_t generation = 0;
    bool loading = false;
    bool fetch_failed = false;
  };
  struct AccountMeta {
    bool link_previews_disabled = true;
  };
  struct PollSendState {
    std::string chat;
    std::optional<std::string> error;  // none: sent
  };
  struct PollVoteState {
    std::string chat;
    std::string poll;
    std::optional<std::string> error;
  };
  struct LinkState {
    backend::LinkState state;
  };
  struct OwnProfile {
    std::optional<std::string> address;  // the own phone-number address's text
    std::optional<std::string> name;
    std::optional<std::string> about;
    std::string chat_key;
  };
  struct Chats {
    std::vector<archive::ChatRow> chats;
  };
  struct Labels {
    std::vector<archive::LocalLabel> labels;
  };
  struct Drafts {
    std::vector<std::pair<std::string, std::string>> drafts;  // (chat, text)
  };
  struct ChatMediaChanged {
    std::string chat;
  };
  struct ChatUpdated {
    archive::ChatRow chat;
  };
  struct ChatOpened {
    std::string chat;
    std::vector<std::string> starred;  // ids of the chat's starred messages
  };
  struct StarredMessages {
    std::vector<std::pair<archive::StoredMessage, std::int64_t>> messages;  // with the star's time, newest first
  };
  struct ChatSearchResults {
    std::string chat;
    std::string query;
    std::vector<archive::StoredMessage> messages;  // newest first, at most 80
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    bool more = false;
  };
  struct PinnedMessages {
    std::string chat;
    std::vector<archive::PinnedMessageRow> pins;
  };
  // The composer's link as the command gave it, and its preview when one was found.
  struct LinkPreview {
    std::string link;
    std::optional<FetchedLinkPreview> preview;
  };
  struct HistoryProgress {
    std::uint32_t percent = 0;  // at most 100
  };
  struct ChatMessagesChanged {
    std::string chat;
    std::vector<archive::StoredMessage> messages;
    bool older = false;              // an older page
    bool archive_exhausted = false;  // the archive holds nothing older
  };
  struct MessageUpdated {
    archive::StoredMessage message;
  };
  struct ChatActivity {
    archive::StoredMessage message;
    std::string chat;
  };
  struct ContactsChanged {
    std::vector<archive::ContactRow> contacts;
  };
  struct SearchResults {
    std::string query;
    std::vector<archive::StoredMessage> messages;
  };
  struct MessageRemoved {
    std::string chat;
    std::string id;
  };
  struct ChatDeleted {
    std::string chat;
  };
  struct StarsChanged {
    std::string chat;
    std::string id;
    bool starred = false;
    bool show = false;  // the user starred it here: confirm it
  };
  struct MessagePinChanged {
    std::string chat;
    std::string id;
    bool pinned = false;
  };
  // The quoted message is not in the archive: the notice to show.
  struct QuotedMessage {
    std::string chat;
    std::string notice;
  };
  struct ChatState {
    std::string chat;
    std::string member;
    std::uint8_t activity = 0;  // 2 paused
  };
  struct ChatCleared {
    std::string chat;
    std::int64_t up_to = 0;
  };
  struct ClipboardImage {
    std::variant<HeldPicture, std::string> result;  // the picture, or why it could not be decoded
  };
  struct UpdateAvailable {
    Release release;
  };
  struct ArchiveFailed {
    std::uint8_t failure = 0;  // 1 could not read the chat, 2 not confirmed, 3 not saved, other not connected
    bool archiving = true;
  };
  struct HistoryStatus {
    bool loading = false;
  };
  struct MessagesLoaded {
    std::string chat;
    bool more_available = false;
    bool background = false;
    bool got_messages = false;       // messages arrived
    bool archive_has_older = false;  // the archive holds older messages again
  };
  struct Toast {
    std::string text;
  };
  struct SendRefused {
    std::uint8_t reason = 0;  // a SendRefusal
    std::string chat;
    std::optional<std::string> reply;
    std::string pending;  // what the message would have carried
    std::string text;     // the sentence shown
  };
  struct RemovedAccountUnlinked {};
  struct Notice {
    std::string text;
  };
  using UploadProgress = backend::UploadProgress;
  // An attachment download's outcome, success or failure.
  struct DownloadFinished {
    std::optional<std::uint64_t> card;
    std::string chat;
    std::string id;
    DownloadOutcome outcome;
  };
  // A running upload or download left the window's task list.
  struct TaskFinished {
    std::uint64_t transfer_id = 0;
  };

  // Kind ReadReceiptsSetting: 1 when the account does not share read receipts with everybody, else 0.
  struct ReadReceiptsSetting {
    std::uint8_t flag = 0;
  };

  using Payload =
      std::variant<BlockList, Batch, AccountMeta, PollSendState, PollVoteState, LinkState, OwnProfile, Chats, Labels,
                   Drafts, ChatMediaChanged, ChatUpdated, ChatMessagesChanged, MessageUpdated, ChatActivity,
                   ContactsChanged, SearchResults, MessageRemoved, ChatDeleted, UploadProgress, HistoryStatus,
                   MessagesLoaded, Toast, SendRefused, RemovedAccountUnlinked, Notice, StarsChanged, MessagePinChanged,
                   QuotedMessage, ChatState, ChatCleared, ClipboardImage, UpdateAvailable, ArchiveFailed,
                   DownloadFinished, TaskFinished, ChatOpened,
                   StarredMessages, ChatSearchResults, PinnedMessages, HistoryProgress, ReadReceiptsSetting, LinkPreview>;
  Payload payload;

  [[nodiscard]] Kind kind() const noexcept;
  // The kinds that could show a chat or its content: held back (dropped) until the worker knows which chats
  // are locked and has published the account's whole state.
  [[nodiscard]] bool held_until_published() const noexcept;
  // The kinds about chats and messages that a rolled-back archive batch withdraws.
  [[nodiscard]] bool about_chats() const noexcept;
};

class UploadProgressCallback {
 public:
  // A new upload: the next transfer id of the process (the first is 1) and a clear cancel flag. The file name
  // is the last component of `file_path` (empty for none).
  [[nodiscard]] static std::shared_ptr<const UploadProgressCallback> create(std::string chat_key,
                                                                            std::string_view file_path);

  // One report with the arguments unchanged and copies of the upload's texts.
  [[nodiscard]] WorkerReport operator()(std::uint8_t percent, std::optional<std::uint32_t> remaining) const;

  [[nodiscard]] std::uint64_t transfer_id() const noexcept { return transfer_id_; }
  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  [[nodiscard]] const std::string& chat_key() const noexcept { return chat_key_; }
  [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }

 private:
  UploadProgressCallback(std::string chat_key, std::string file_name, std::uint64_t transfer_id)
      : chat_key_(std::move(chat_key)), file_name_(std::move(file_name)), transfer_id_(transfer_id) {}

  std::string chat_key_;
  std::string file_name_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t transfer_id_;
};

}  // namespace velmora::backend
