// WorkerCommand: the one request that reaches an account's worker, from the window or from the worker's own
// tasks. Every command has its number (0 to 205, `WorkerCommand::Kind`), which is its identity wherever
// commands are compared, and owns its payload. The payload types below are the commands whose arms are
// built; every other number travels as `WorkerCommand::Unbuilt` (its kind only) until its arm exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/archive/records.h"
#include "velmora/content/content.h"

namespace velmora::backend {

// A decoded picture held in memory (a paste): RGBA rows, shared with the composer's preview.
struct HeldPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  friend bool operator==(const HeldPicture&, const HeldPicture&) = default;
};

// The message a send answers: its id and, when it lives in another chat, that chat.
struct ReplyContext {
  std::string message_id;
  std::optional<std::string> chat;
  friend bool operator==(const ReplyContext&, const ReplyContext&) = default;
};

// A loaded message as the window points at it: its time and id.
struct PageAnchor {
  std::int64_t timestamp = 0;
  std::string id;
  friend bool operator==(const PageAnchor&, const PageAnchor&) = default;
};

// A media download's result: the final path of the file, or the sentence for the user.
using DownloadOutcome = std::expected<std::filesystem::path, std::string>;

// The hold of one cancellable media send on its chat's order and its cancel state (the worker's media sends
// define it).
struct MediaSendTicket;

// A link preview as the composer shows it and a send carries it.
struct FetchedLinkPreview {
  std::string url;  // normalised
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::uint8_t>> thumbnail;  // JPEG
  friend bool operator==(const FetchedLinkPreview&, const FetchedLinkPreview&) = default;
};

struct WorkerCommand {
  enum class Kind : std::uint8_t {
    // block list, polls, sending
    RefreshBlocklist = 0,
    SetContactBlocked,
    BlocklistFetched,
    BlockStateChanged,
    RequestPollRecovery,
    PollRecoveryTimer,
    CreatePoll,
    PollSent,
    VotePoll,
    VoteSent,
    DecryptPollVote,
    SendText,
    FetchLinkPreview,
    SendLocation,
    SendInteractiveReply,
    ForwardMessages,
    CheckForwardLimit,
    SendChatState,
    // export, drafts, read state
    SetExportsAllowed = 18,
    ExportChat,
    CancelExport,
    ExportArchive,
    ExportArchiveProgress,
    ExportArchiveDone,
    SaveDraft,
    MarkChatRead,
    MarkChatUnread,
    LoadMessageReceipts,
    ReadStateSynced,
    UnreadMarkSynced,
    // chat opening, loading, search, stars
    OpenChat = 30,
    LoadPinnedMessages,
    LoadOlderMessages,
    LoadMessageContext,
    SetPrefetchState,
    LoadViewerItems,
    DownloadAttachment,
    DownloadMotionClip,
    FetchChatPictures,
    LoadQuotedMessage,
    SearchMessages,
    SearchChatMessages,
    StarMessages,
    ListStarredMessages,
    StoreStars,
    ListChatDocuments,
    CreateChat,
    OlderMessagesRequested,
    OlderMessagesFailed,
    GroupMetadataFetched,
    // edits, deletions, media, chat preferences, labels
    EditMessage = 50,
    UpdateMessageText,
    DeleteForEveryone,
    DeleteForMe,
    DeleteForMeSynced,
    PickFilesToSend,
    SendPhotoOrVideo,
    SendImage,
    SetChatMuted,
    SetChatLocked,
    CreateLabel,
    EditLabel,
    DeleteLabel,
    SetChatLabels,
    SendVoiceMessage,
    // calls
    StartCall = 65,
    JoinCallLink,
    AnswerCall,
    RejectCall,
    DeclineCall,
    SetCallMuted,
    SetCallVideo,
    CallMediaEvent,
    CallSessionEvent,
    SwitchCallCamera,
    RefreshCallDevices,
    LoadCallLog,
    SendPlayedReceipt = 77,
    SendAttachment = 78,
    // favourite stickers and one-time recoveries
    AddFavoriteSticker = 79,
    SyncFavoriteSticker,
    SyncFavoriteStickers,
    FavoriteStickersRecovered,
    ContactNamesRecovered,
    StarsRecovered,
    FavoriteStickerFetched,
    RemoveRecentSticker = 86,
    RemoveFavoriteSticker,
    ImportSignalStickerPack,
    ImportStickerPackFile,
    // sounds, timers, pickers, wallpaper, profile
    PickNotificationSound = 90,
    SetChatNotificationSound,
    PickChatNotificationSound,
    SetChatVoiceSpeed,
    SetDisappearingTimer,
    DisappearingTimerChanged,
    PickDownloadFolder,
    PickWallpaperImage,
    RemoveWallpaperImage,
    SetProfileName,
    PickProfilePicture,
    SetProfilePicture,
    // groups
    RenameGroup = 102,
    SetGroupDescription,
    PickGroupPhoto,
    SetGroupPhoto,
    PickNewGroupPhoto,
    CreateGroup,
    FileNewGroup,
    GetGroupInviteLink,
    AddGroupMembers,
    ChangeGroupSetting,
    ChangeGroupParticipants,
    GroupAdminResult,
    GroupRequestResult,
    OwnProfileChanged = 115,
    SetDownloadFolder = 116,
    SetKeepChatsArchived,
    ReconnectAfterWake,
    SaveAttachmentAs,
    ReloadMessage,
    OpenWithSystem,
    SaveAlbumAttachments,
    DecodeImage,
    // sticker packs and pictures
    DeleteStickerPack = 124,
    StickerImportResult,
    OpenStickerPackMessage,
    StickerPackDownloadResult,
    InstallStickerPack,
    SendStickerPack,
    PickStickerPicture,
    StickerPicturePicked,
    MakeStickerFromPicture,
    SendMadeSticker,
    ProcessPicture,
    PictureProcessed,
    ReadPicture,
    PictureReadFailed,
    EditPicture,
    PictureDecoded,
    CreateStickerPack,
    EditStickerPack,
    // contacts, number checks, GIFs, reactions, archive, phone chat actions, pins, favourites
    SaveContact = 142,
    SaveContactResult,
    CheckNumberOnWhatsApp,
    NumberCheckResult,
    SendVideo,
    SearchGifs,
    DownloadGif,
    ListPhoneStickers,
    SendReaction,
    ArchiveChat,
    ArchiveSynced,
    LeaveGroup,
    DeleteChatOnPhone,
    ChatDeletedOnPhone,
    ClearChatOnPhone,
    ChatClearedOnPhone,
    SetChatPinned,
    PinMessage,
    PinMessageResult,
    SetChatFavorite,
    FavoritesSynced,
    // connection and lifecycle
    LinkWithPhoneNumber = 163,
    Unlink,
    UnlinkRemovedAccount,
    ReconnectNow,
    RestartConnection,
    SetProxy,
    StartOverWithNewArchive,
    SendPresence,
    Stop,
    // task results
    SendOutcome = 172,
    DownloadFinished,
    MotionClipFetched,
    StickerFetched,
    AvatarFetched,
    PictureFetchFailed,
    OwnAboutFetched,
    GifSearchResults,
    GifFetched,
    MeasureAttachmentCache,
    ClearAttachmentCache,
    AttachmentCacheScanned,
    FilesPicked,
    FileSentMessage,
    IdMappingsLearned,
    GroupMessageAudience,
    GroupInfoFetched,
    // pairing code, privacy, channels, invites
    PairingCodeResult = 189,
    ReadReceiptsSetting,
    PrivacySettingsFetched,
    RefreshPrivacySettings,
    SetPrivacySetting,
    PrivacySettingChanged,
    PrivacySettingFailed,
    ChannelMuteStates,
    FollowedChannels,
    ChannelPictures,
    GetInviteInfo,
    JoinGroupByInvite,
    GroupJoined,
    // updates
    CheckForUpdate = 202,
    CheckUpdateSupport,
    DownloadUpdate,
    InstallUpdate,
  };
  static constexpr unsigned kKindCount = 206;

  // The text message of a send: its text, the message it answers (`reply`, or the id and chat of `quoted`),
  // the mentioned addresses and the link preview the composer shows.
  struct TextMessage {
    std::string text;
    std::optional<content::Quoted> quoted;
    std::vector<std::string> mentions;  // address texts; may hold "mention-all"
    std::optional<ReplyContext> reply;
    std::optional<FetchedLinkPreview> preview;
  };

  struct SendText {
    std::string chat;
    TextMessage message;
  };
  // A preview of the link in the composer; reported as `WorkerReport::LinkPreview` with the same text.
  struct FetchLinkPreview {
    std::string link;
  };
  struct SendChatState {
    static constexpr std::uint8_t kTyping = 0, kRecording = 1, kIdle = 2;
    std::string chat;
    std::uint8_t state = kTyping;
  };
  struct SaveDraft {
    std::string chat;
    std::string text;
  };
  struct MarkChatRead {
    std::string chat;
    bool push = true;  // send read receipts (the account's setting)
  };
  struct MarkChatUnread {
    std::string chat;
  };
  struct OpenChat {
    std::string chat;
    std::optional<PageAnchor> anchor;  // where the message list points
  };
  struct SearchMessages {
    std::string query;
  };
  struct CreateChat {
    std::string chat;
    std::optional<std::string> name;
  };
  struct EditMessage {
    std::string chat;
    std::string id;
    std::string text;
    std::vector<std::string> mentions;  // address texts
  };
  struct DeleteForEveryone {
    std::string chat;
    std::string id;
  };
  struct DeleteForMe {
    std::string chat;
    std::vector<std::string> ids;
  };
  struct SetChatMuted {
    std::string chat;
    std::optional<std::int64_t> muted_until;  // none: not muted; -1: always
  };
  struct SetChatLocked {
    std::string chat;
    bool locked = false;
  };
  struct SendReaction {
    std::string chat;
    std::string id;
    std::string emoji;  // empty removes the reaction
  };
  struct ArchiveChat {
    std::string chat;
    bool archived = false;
  };
  struct SetChatPinned {
    std::string chat;
    bool pinned = false;
  };
  struct SetKeepChatsArchived {
    bool keep = true;
  };
  struct LinkWithPhoneNumber {
    std::string phone;
  };
  struct Unlink {};
  struct UnlinkRemovedAccount {};
  struct ReconnectNow {};
  struct RestartConnection {};
  struct StartOverWithNewArchive {};
  struct SendPresence {
    bool available = false;
  };
  struct Stop {};
  // The answer of a send task: the message's chat and id, and the error text when the send failed.
  struct SendOutcome {
    std::string chat;
    std::string id;
    std::optional<std::string> error;
  };
  struct SetExportsAllowed {
    bool allowed = false;  // the app is unlocked
  };
  struct LoadOlderMessages {
    std::string chat;
    bool explicit_request = false;  // the user asked (the phone is asked without back-off)
  };
  struct SetPrefetchState {
    std::uint8_t setting = 0;
    std::optional<std::string> chat;  // the open chat
  };
  struct LoadPinnedMessages {
    std::string chat;
  };
  struct SearchChatMessages {
    std::string chat;
    std::string query;
    std::optional<std::int64_t> from;  // inclusive
    std::optional<std::int64_t> to;    // exclusive
  };
  // A group send's recipients, recorded before the message goes out; the task waits for `reply`.
  struct GroupMessageAudience {
    std::string chat;
    std::string id;
    std::vector<std::string> recipients;
    std::vector<std::pair<std::string, std::string>> lid_pairs;  // (LID user, phone-number user)
    std::shared_ptr<std::function<void(bool)>> reply;
  };
  struct LoadQuotedMessage {
    std::string chat;
    std::string target;
    std::int64_t oldest_time = 0;
    std::string oldest_id;
  };
  struct LoadViewerItems {
    std::string chat;
    std::optional<std::string> message_id;
  };
  struct LoadCallLog {};
  struct SendImage {
    std::string chat;
    HeldPicture picture;
    std::optional<std::string> caption;
    std::vector<std::string> mentions;
    std::optional<ReplyContext> reply;
    bool view_once = false;
  };
  struct SendPhotoOrVideo {
    std::string chat;
    std::vector<std::filesystem::path> files;
    bool media = false;  // photos and videos picked as such; clear for other files
    std::optional<std::string> caption;
    std::vector<std::string> mentions;
    std::optional<ReplyContext> reply;
    bool view_once = false;
  };
  // A large staged picture to scale down for its preview.
  struct ProcessPicture {
    HeldPicture picture;
    std::uint64_t staged_id = 0;
  };
  // A sticker file (or why it could not be made) to send to the chat.
  struct SendMadeSticker {
    std::variant<std::filesystem::path, std::string> outcome;
    std::optional<std::string> chat;
    std::optional<ReplyContext> reply;
  };
  struct SearchGifs {
    std::string query;
    std::optional<std::string> key;
    std::uint64_t offset = 0;
    std::uint64_t request = 0;
  };
  // A GIF travels as a short video.
  struct SendVideo {
    std::string chat;
    std::string gif_id;
    std::string url;
    std::optional<ReplyContext> reply;
  };
  struct SetDownloadFolder {
    std::optional<std::filesystem::path> folder;
  };
  struct ReconnectAfterWake {};
  struct CheckForUpdate {};
  // An attachment to fetch; `user_asked` lifts the automatic size limit.
  struct DownloadAttachment {
    std::optional<std::uint64_t> card;
    std::string chat;
    std::string id;
    bool user_asked = false;
  };
  // Kind DownloadFinished: what an attachment download task found.
  struct AttachmentDownloaded {
    std::optional<std::uint64_t> card;
    std::string chat;
    std::string id;
    DownloadOutcome outcome;
  };
  // Kind FileSentMessage: an uploaded media message, ready to be filed and sent.
  struct MessagePrepared {
    std::string chat;
    std::vector<std::uint8_t> raw;
    std::shared_ptr<archive::StoredMessage> stored;
    std::shared_ptr<MediaSendTicket> registration;  // none for sends that cannot be cancelled
  };
  // Kind SendPlayedReceipt: a received voice message was played.
  struct SendPlayedReceipt {
    std::string chat;
    std::string sender;  // the voice message's sender key
    std::string id;
  };
  struct PinMessage {
    std::string chat;
    std::string id;
    bool pin = false;  // false removes the pin
  };
  // The outcome of a pin request; only the request's current number of its message is applied.
  struct PinMessageResult {
    std::string chat;
    std::string id;
    std::optional<std::string> error;
    std::int64_t pinned_at = 0;
    std::uint64_t request = 0;
    std::uint64_t generation = 0;
    std::int64_t expires_at = 0;
    bool pin = false;
  };
  struct StarMessages {
    std::string chat;
    std::string id;
    bool star = false;
  };
  // Kind StoreStars: the outcome of a star request.
  struct StoreStars {
    std::string chat;
    std::string id;
    std::optional<std::string> error;
    std::uint64_t request = 0;
    std::uint64_t generation = 0;
    bool star = false;
  };
  // What a successful edit stores: the new content and its mention entries.
  struct EditedText {
    content::Content content;
    std::vector<content::MentionRef> mentions;
  };
  // The outcome of an edit send: what to store, or the sentence for the user.
  struct UpdateMessageText {
    std::string chat;
    std::string id;
    std::expected<EditedText, std::string> outcome;
    std::uint64_t request = 0;
  };
  // Kind ReadReceiptsSetting: true when the account does not share read receipts with everybody.
  struct ReadReceiptsPrivacy {
    bool withheld = false;
  };
  // A command whose arm is not built yet: its kind only.
  struct Unbuilt {
    Kind kind = Kind::RefreshBlocklist;
  };

  using Payload =
      std::variant<SendText, SendChatState, SaveDraft, MarkChatRead, MarkChatUnread, OpenChat, SearchMessages,
                   CreateChat, EditMessage, DeleteForEveryone, DeleteForMe, SetChatMuted, SetChatLocked, SendReaction,
                   ArchiveChat, SetChatPinned, SetKeepChatsArchived, LinkWithPhoneNumber, Unlink, UnlinkRemovedAccount,
                   ReconnectNow, RestartConnection, StartOverWithNewArchive, SendPresence, Stop, SendOutcome,
                   SetExportsAllowed, LoadOlderMessages, SetPrefetchState, LoadPinnedMessages, LoadQuotedMessage,
                   LoadViewerItems, LoadCallLog, SendImage, SendPhotoOrVideo, ProcessPicture, SendMadeSticker,
                   SearchGifs, SendVideo, SetDownloadFolder, ReconnectAfterWake, CheckForUpdate,
                   DownloadAttachment, AttachmentDownloaded, MessagePrepared,
                   SearchChatMessages, GroupMessageAudience, SendPlayedReceipt, PinMessage, PinMessageResult,
                   StarMessages, StoreStars, UpdateMessageText, ReadReceiptsPrivacy, FetchLinkPreview, Unbuilt>;
  Payload payload;

  [[nodiscard]] Kind kind() const noexcept;
  template <typename T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(payload);
  }
};

}  // namespace velmora::backend
