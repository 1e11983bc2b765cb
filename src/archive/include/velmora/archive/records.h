// The records the archive files and hands back: a stored message, a chat of the chat list, the status of a
// message and the kind of a chat. The archive's columns and these fields correspond one to one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/content/content.h"
#include "velmora/content/group_settings.h"
#include "velmora/settings/enums.h"

namespace velmora::archive {

// 0 to 5 only rise; Failed is written whatever was stored and then stays.
enum class MessageStatus : std::uint8_t {
  None = 0,
  Pending = 1,
  Sent = 2,
  Delivered = 3,
  Read = 4,
  Played = 5,
  Failed = 6
};
// A stored value outside 0 to 6 reads as None.
[[nodiscard]] MessageStatus status_from_stored(std::int64_t value) noexcept;

struct ChatKind {
  enum Value : std::uint8_t { Direct, Group, Broadcast };
  Value value = Direct;

  // The part after the last '@' decides: "g.us" is a group, "newsletter" and "broadcast" are broadcast.
  [[nodiscard]] static ChatKind for_chat_id(std::string_view chat) noexcept;
  // "group" and "broadcast"; any other text is direct.
  [[nodiscard]] static ChatKind from_text(std::string_view text) noexcept;
  [[nodiscard]] std::string_view text() const noexcept;
  friend bool operator==(const ChatKind&, const ChatKind&) = default;
};

struct StoredMessage {
  std::string chat;
  std::string id;
  std::string sender;
  std::optional<std::string> sender_name;
  bool from_me = false;
  std::int64_t timestamp = 0;
  content::Content content = content::kind::Text{};
  MessageStatus status = MessageStatus::None;
  std::optional<content::Quoted> quoted;
  std::vector<content::Reaction> reactions;
  bool edited = false;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::vector<content::MentionRef> mentions;
  bool forwarded = false;
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> read_at;
  std::optional<std::int64_t> history_order;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// The position of a message already loaded, as the interface knows it.
struct MessageCursor {
  std::int64_t timestamp = 0;
  std::string id;
};

struct LatestMessage {
  bool from_me = false;
  std::optional<std::string> sender;
  std::optional<std::string> sender_name;
  MessageStatus status = MessageStatus::None;
  std::string preview;
  std::string preview_with_caption;
  bool non_text = false;
  friend bool operator==(const LatestMessage&, const LatestMessage&) = default;
};

struct ChatRow {
  std::string id;
  std::string name;
  ChatKind kind;
  std::int64_t last_activity = 0;
  std::uint32_t unread = 0;
  bool archived = false;
  bool pinned = false;
  std::int64_t pinned_at = 0;
  std::optional<std::int64_t> muted_until;
  std::vector<std::string> participants;
  bool read_only = false;
  std::optional<std::uint32_t> ephemeral_expiration;
  bool locked = false;
  bool group_subject_known = false;
  std::optional<settings::NotificationSound> notification_sound;
  bool marked_unread = false;
  bool favorite = false;
  std::uint32_t favorite_position = 0;
  bool left = false;
  std::optional<bool> info_locked;
  bool group_admin = false;
  std::optional<std::string> group_description;
  std::optional<float> voice_speed;
  std::optional<content::GroupSettings> group_settings;
  std::optional<LatestMessage> latest;
  // Filled by the worker, not by the archive.
  std::vector<std::string> labels;
  std::optional<std::string> unread_mention;
  friend bool operator==(const ChatRow&, const ChatRow&) = default;
};

struct ContactRow {
  std::string id;
  std::optional<std::string> full_name;
  std::optional<std::string> first_name;
  std::optional<std::string> push_name;
  friend bool operator==(const ContactRow&, const ContactRow&) = default;
};

// One entry of a chat view's pinned list: the pin's times and author with its message's preview and time.
struct PinnedMessageRow {
  std::string chat;
  std::string id;
  std::int64_t pinned_at = 0;
  std::int64_t expires_at = 0;
  std::string preview;
  bool from_me = false;
  std::int64_t timestamp = 0;
  bool by_me = false;
  std::string sender;
  friend bool operator==(const PinnedMessageRow&, const PinnedMessageRow&) = default;
};

// One member's receipts of a group message, for the message information view.
struct MemberReceipt {
  std::string recipient;
  bool expected = false;
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> read_at;
  std::optional<std::int64_t> played_at;
  friend bool operator==(const MemberReceipt&, const MemberReceipt&) = default;
};

// One member's receipt as merged: the member's key, the status (3, 4 or 5) and its time.
struct ReceiptUpdate {
  std::string recipient;
  MessageStatus status = MessageStatus::None;
  std::int64_t time = 0;
};

// A voter's latest vote on a poll: with its choices once decrypted (own votes always), else encrypted.
struct PollVote {
  std::string chat;
  std::string poll;
  std::string voter;
  std::string sender;
  std::string update_id;
  std::int64_t at = 0;  // milliseconds
  bool from_me = false;
  std::optional<std::vector<std::uint32_t>> choices;
  std::optional<std::vector<std::uint8_t>> encrypted;
  friend bool operator==(const PollVote&, const PollVote&) = default;
};

// The message after a given one in (timestamp, id) order; an empty id when there is none.
struct MessageAnchor {
  std::string id;
  bool from_me = false;
  std::int64_t timestamp = 0;
  friend bool operator==(const MessageAnchor&, const MessageAnchor&) = default;
};

// One of the user's own chat labels, kept only in this computer's archive.
struct LocalLabel {
  std::string id;
  std::string name;
  std::string color;
  std::int64_t created_at = 0;
  friend bool operator==(const LocalLabel&, const LocalLabel&) = default;
};

// "#" and six lower-case hex digits; a colour that cannot be read is "#3b82f6".
[[nodiscard]] std::string normalize_label_color(std::string_view color);

// A recent sticker as the phone reported it: its entry, last use (seconds) and local file once fetched.
struct RecentSticker {
  std::string hash;
  std::vector<std::uint8_t> raw;
  std::int64_t last_used = 0;
  std::optional<std::string> path;
  friend bool operator==(const RecentSticker&, const RecentSticker&) = default;
};

// A sticker's favourite state and whether the phone agrees with it (`hash` filled where a list returns it).
struct FavoriteStickerState {
  std::string hash;
  bool favorite = false;
  std::int64_t updated_at = 0;  // milliseconds
  std::optional<std::vector<std::uint8_t>> action;
  bool pushed = false;
  friend bool operator==(const FavoriteStickerState&, const FavoriteStickerState&) = default;
};

// A local sticker file of sent or received messages, with its newest message's time and raw payload.
struct StickerFile {
  std::string path;
  std::int64_t timestamp = 0;
  std::optional<std::vector<std::uint8_t>> raw;
  friend bool operator==(const StickerFile&, const StickerFile&) = default;
};

// A message's raw protocol bytes.
struct RawPayload {
  std::string chat;
  std::string id;
  std::vector<std::uint8_t> raw;
  friend bool operator==(const RawPayload&, const RawPayload&) = default;
};

// A local file named by a message: its chat, id and path.
struct MediaPathRecord {
  std::string chat;
  std::string id;
  std::string path;
  friend bool operator==(const MediaPathRecord&, const MediaPathRecord&) = default;
};

// A carousel card's image file: the message, the card's index and the path.
struct CarouselImagePath {
  std::string chat;
  std::string id;
  std::uint32_t card = 0;
  std::string path;
  friend bool operator==(const CarouselImagePath&, const CarouselImagePath&) = default;
};

// One chat's copy of a message as read for reconciling two chats' copies.
struct MessageCopy {
  std::string chat;
  std::string content_text;
  std::optional<content::Content> content;  // none when the stored text does not parse
  bool edited = false;
  std::vector<content::Reaction> reactions;  // empty when the stored text does not parse
};
// A message id held by two chats, with the source chat's copy and the target chat's.
struct CopyPair {
  std::string id;
  MessageCopy source;
  MessageCopy target;
};
// One sender of a broadcast-list chat whose messages move into the sender's direct chat.
struct BroadcastMove {
  std::string sender;
  std::string chat;
  std::string name;  // for the direct chat's row when it must be created
};

// One entry of the media viewer: an image or video message, or one card image of an interactive message.
struct ViewerItem {
  std::optional<std::uint32_t> card;  // the carousel position; none for the message's own media or card
  std::string id;
  std::optional<std::filesystem::path> path;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::int64_t timestamp = 0;
  bool is_video = false;
  friend bool operator==(const ViewerItem&, const ViewerItem&) = default;
};
// What a file's extension names, as the interface's media rules decide it.
enum class FileKind : std::uint8_t { Image, Video, Other };

// The one-line previews of a chat's latest message; the interface's wording replaces these where it has its own.
[[nodiscard]] std::string content_preview(const content::Content& content);
[[nodiscard]] std::string content_preview_with_caption(const content::Content& content);

}  // namespace velmora::archive
