// The fixed words of a "message" stanza: the attribute names the message parser reads, the values of its
// "type" attribute, the kinds of poll and the parts of a streamed bot message. Words match on their exact bytes (no
// case folding, no trimming); a miss is an "unknown <Type>: <text>" error, except for the message type, which keeps any
// other text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"

namespace zadazi::iq {

enum class MessageAttr : std::uint8_t {
  Id,
  From,
  AddressingMode,
  Participant,
  ParticipantPn,
  ParticipantLid,
  Recipient,
  SenderPn,
  SenderLid,
  Category,
  Type,
  ServerId,
  Offline,
  Sts,
  VerifiedLevel,
  VerifiedName,
  PeerRecipientPn,
  Notify,
  T,
  Edit,
};

// "unknown MessageAttr: <name>" for a name outside the table.
[[nodiscard]] std::expected<MessageAttr, base::DynError> parse_message_attr(std::string_view name);
// "id", "from", "addressing_mode", ...
[[nodiscard]] std::string_view wire_name(MessageAttr attr) noexcept;
// "Id", "From", "AddressingMode", ...
[[nodiscard]] std::string_view debug_name(MessageAttr attr) noexcept;

// A message stanza's "type": one of the known words, or Other with the text as it came.
struct MessageType {
  enum class Kind : std::uint8_t { Text, Media, MediaNotify, Pay, Poll, Reaction, Event, Other };
  Kind kind = Kind::Text;
  std::string other;  // Other only

  // Never fails: an unknown text (also an empty one) is Other.
  [[nodiscard]] static MessageType parse(std::string_view text);
  // The wire text: the known word, or the kept text of Other.
  [[nodiscard]] std::string_view text() const noexcept;
  // Text, ..., Other("quiz")
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

enum class PollType : std::uint8_t { Creation, QuizCreation, Vote, ResultSnapshot, Edit };

// "unknown PollType: <text>" for any other text.
[[nodiscard]] std::expected<PollType, base::DynError> parse_poll_type(std::string_view text);
// "creation", "quiz_creation", "vote", "result_snapshot", "edit"
[[nodiscard]] std::string_view wire_name(PollType type) noexcept;
// "Creation", ...
[[nodiscard]] std::string_view debug_name(PollType type) noexcept;

// Where a streamed bot message's part sits: the first, one in between, or the last.
enum class BotEditType : std::uint8_t { First, Inner, Last };

// "unknown BotEditType: <text>" for any other text.
[[nodiscard]] std::expected<BotEditType, base::DynError> parse_bot_edit_type(std::string_view text);
// "first", "inner", "last"
[[nodiscard]] std::string_view wire_name(BotEditType type) noexcept;
// "First", "Inner", "Last"
[[nodiscard]] std::string_view debug_name(BotEditType type) noexcept;

// The kind of a child of an incoming "ib" stanza.
enum class InfoBulletinType : std::uint8_t {
  Dirty,
  EdgeRouting,
  Offline,
  OfflinePreview,
  Tos,
  ThreadMetadata,
  ClientExpiration,
  PriorityOfflineComplete,
  RecoveryNonce,
  Unknown,
};

// "unknown InfoBulletinType: <text>" for any other text ("unknown" itself is a kind).
[[nodiscard]] std::expected<InfoBulletinType, base::DynError> parse_info_bulletin_type(std::string_view text);

// The "mediatype" attribute of an encrypted message element: 33 known words, or Other with the text kept.
struct MessageMediaType {
  enum class Kind : std::uint8_t {
    Image,
    InstantImage,
    Video,
    Ptv,
    Audio,
    Ptt,
    Location,
    Vcard,
    Document,
    Url,
    Call,
    Gif,
    Future,
    ContactArray,
    Livelocation,
    ProfilePic,
    Sticker,
    StickerPack,
    Hsm,
    ProductImage,
    Template,
    MdAppState,
    MdHistorySync,
    List,
    ListResponse,
    Button,
    ButtonResponse,
    Order,
    Product,
    NativeFlowResponse,
    GroupHistory,
    Music,
    Collection,
    Other,
  };
  Kind kind = Kind::Other;
  std::string other;  // Other only

  // Never fails: any other text (also an empty one) is Other.
  [[nodiscard]] static MessageMediaType parse(std::string_view text);
  [[nodiscard]] std::string_view text() const noexcept;
  friend bool operator==(const MessageMediaType&, const MessageMediaType&) = default;
};

}  // namespace zadazi::iq
