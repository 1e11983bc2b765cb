// The records the archive files and hands back: a stored message, a chat of the chat list, the status of a
// message and the kind of a chat. The archive's columns and these fields correspond one to one.
#pragma once

#include <cstdint>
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

// The one-line previews of a chat's latest message; the interface's wording replaces these where it has its own.
[[nodiscard]] std::string content_preview(const content::Content& content);
[[nodiscard]] std::string content_preview_with_caption(const content::Content& content);

}  // namespace velmora::archive
