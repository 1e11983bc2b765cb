#include "zadazi/iq/message_words.h"

#include <array>
#include <optional>

#include "internal/word_table.h"
#include "zadazi/base/error.h"

namespace zadazi::iq {

namespace {

constexpr std::array<std::string_view, 20> kAttrNames = {"id",
                                                         "from",
                                                         "addressing_mode",
                                                         "participant",
                                                         "participant_pn",
                                                         "participant_lid",
                                                         "recipient",
                                                         "sender_pn",
                                                         "sender_lid",
                                                         "category",
                                                         "type",
                                                         "server_id",
                                                         "offline",
                                                         "sts",
                                                         "verified_level",
                                                         "verified_name",
                                                         "peer_recipient_pn",
                                                         "notify",
                                                         "t",
                                                         "edit"};
constexpr std::array<std::string_view, 20> kAttrDebug = {"Id",
                                                         "From",
                                                         "AddressingMode",
                                                         "Participant",
                                                         "ParticipantPn",
                                                         "ParticipantLid",
                                                         "Recipient",
                                                         "SenderPn",
                                                         "SenderLid",
                                                         "Category",
                                                         "Type",
                                                         "ServerId",
                                                         "Offline",
                                                         "Sts",
                                                         "VerifiedLevel",
                                                         "VerifiedName",
                                                         "PeerRecipientPn",
                                                         "Notify",
                                                         "T",
                                                         "Edit"};

constexpr std::array<std::string_view, 7> kTypeTexts = {"text", "media",    "medianotify", "pay",
                                                        "poll", "reaction", "event"};
constexpr std::array<std::string_view, 8> kTypeDebug = {"Text", "Media",    "MediaNotify", "Pay",
                                                        "Poll", "Reaction", "Event",       "Other"};

constexpr std::array<std::string_view, 5> kPollTexts = {"creation", "quiz_creation", "vote", "result_snapshot", "edit"};
constexpr std::array<std::string_view, 5> kPollDebug = {"Creation", "QuizCreation", "Vote", "ResultSnapshot", "Edit"};

constexpr std::array<std::string_view, 3> kBotEditTexts = {"first", "inner", "last"};
constexpr std::array<std::string_view, 3> kBotEditDebug = {"First", "Inner", "Last"};

}  // namespace

std::expected<MessageAttr, base::DynError> parse_message_attr(std::string_view name) {
  if (auto i = iq_internal::word_index<std::size_t>(kAttrNames, name)) return static_cast<MessageAttr>(*i);
  return std::unexpected(base::make_error("unknown MessageAttr: {}", name));
}

std::string_view wire_name(MessageAttr attr) noexcept { return kAttrNames[static_cast<std::size_t>(attr)]; }
std::string_view debug_name(MessageAttr attr) noexcept { return kAttrDebug[static_cast<std::size_t>(attr)]; }

MessageType MessageType::parse(std::string_view text) {
  if (auto i = iq_internal::word_index<std::size_t>(kTypeTexts, text)) return MessageType{static_cast<Kind>(*i), {}};
  return MessageType{Kind::Other, std::string(text)};
}

std::string_view MessageType::text() const noexcept {
  if (kind == Kind::Other) return other;
  return kTypeTexts[static_cast<std::size_t>(kind)];
}

std::string MessageType::debug_string() const {
  if (kind != Kind::Other) return std::string(kTypeDebug[static_cast<std::size_t>(kind)]);
  return "Other(" + base::quoted(other) + ")";
}

std::expected<PollType, base::DynError> parse_poll_type(std::string_view text) {
  if (auto i = iq_internal::word_index<std::size_t>(kPollTexts, text)) return static_cast<PollType>(*i);
  return std::unexpected(base::make_error("unknown PollType: {}", text));
}

std::string_view wire_name(PollType type) noexcept { return kPollTexts[static_cast<std::size_t>(type)]; }
std::string_view debug_name(PollType type) noexcept { return kPollDebug[static_cast<std::size_t>(type)]; }

std::expected<BotEditType, base::DynError> parse_bot_edit_type(std::string_view text) {
  if (auto i = iq_internal::word_index<std::size_t>(kBotEditTexts, text)) return static_cast<BotEditType>(*i);
  return std::unexpected(base::make_error("unknown BotEditType: {}", text));
}

std::string_view wire_name(BotEditType type) noexcept { return kBotEditTexts[static_cast<std::size_t>(type)]; }
std::string_view debug_name(BotEditType type) noexcept { return kBotEditDebug[static_cast<std::size_t>(type)]; }

namespace {

constexpr std::array<std::string_view, 10> kBulletins{"dirty",
                                                      "edge_routing",
                                                      "offline",
                                                      "offline_preview",
                                                      "tos",
                                                      "thread_metadata",
                                                      "client_expiration",
                                                      "priority_offline_complete",
                                                      "recovery_nonce",
                                                      "unknown"};

constexpr std::array<std::string_view, 33> kMediaTypes{"image",
                                                       "instant_image",
                                                       "video",
                                                       "ptv",
                                                       "audio",
                                                       "ptt",
                                                       "location",
                                                       "vcard",
                                                       "document",
                                                       "url",
                                                       "call",
                                                       "gif",
                                                       "future",
                                                       "contact_array",
                                                       "livelocation",
                                                       "profile_pic",
                                                       "sticker",
                                                       "sticker_pack",
                                                       "hsm",
                                                       "product_image",
                                                       "template",
                                                       "md_app_state",
                                                       "md_history_sync",
                                                       "list",
                                                       "list_response",
                                                       "button",
                                                       "button_response",
                                                       "order",
                                                       "product",
                                                       "native_flow_response",
                                                       "group_history",
                                                       "music",
                                                       "collection"};

}  // namespace

std::expected<InfoBulletinType, base::DynError> parse_info_bulletin_type(std::string_view text) {
  if (auto i = iq_internal::word_index<InfoBulletinType>(kBulletins, text)) return *i;
  return std::unexpected(base::make_error("unknown InfoBulletinType: {}", text));
}

MessageMediaType MessageMediaType::parse(std::string_view text) {
  if (auto k = iq_internal::word_index<Kind>(kMediaTypes, text)) return MessageMediaType{*k, {}};
  return MessageMediaType{Kind::Other, std::string(text)};
}

std::string_view MessageMediaType::text() const noexcept {
  if (kind == Kind::Other) return other;
  return kMediaTypes[static_cast<std::size_t>(kind)];
}

}  // namespace zadazi::iq
