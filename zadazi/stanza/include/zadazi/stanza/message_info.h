// MessageInfo: the envelope of an incoming "message" (or "status") stanza: who sent it, in which chat,
// when, under which id, with which protocol attributes and side records. parse_message_stanza reads it
// once per stanza before any decryption; it is pure (no store, no clock but the fallback of an
// out-of-range "t"). Only a missing or unreadable id, sender or chat address fails the parse; every
// other attribute that does not read is left empty.
#pragma once

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/message_words.h"
#include "zadazi/types/verified_name.h"

namespace zadazi::stanza {

using base::SmallString;
using iq::BotEditType;
using iq::MessageType;
using iq::PollType;

// A UTC point in time to the millisecond (the protocol core's clock resolution).
using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// A record held on the heap so that an envelope without it stays small; copies are deep.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  [[nodiscard]] bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }
  T* get() const noexcept { return p_.get(); }
  // The record, made empty first when absent.
  T& get_or_emplace() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

enum class AddressingMode : std::uint8_t { Pn, Lid };

// "category": absent or empty, "peer" (between the account's own devices), or any other text.
struct MessageCategory {
  enum class Kind : std::uint8_t { None, Peer, Other };
  Kind kind = Kind::None;
  SmallString other;  // Other only

  [[nodiscard]] static MessageCategory parse(std::string_view text);
  [[nodiscard]] bool is_peer() const noexcept { return kind == Kind::Peer; }
  friend bool operator==(const MessageCategory&, const MessageCategory&) = default;
};

// "edit": absent or empty, one of the five known one-character values, or any other text.
struct EditAttribute {
  enum class Kind : std::uint8_t {
    None,
    MessageEdit,   // "1"
    PinInChat,     // "2"
    AdminEdit,     // "3"
    SenderRevoke,  // "7"
    AdminRevoke,   // "8"
    Other,
  };
  Kind kind = Kind::None;
  SmallString other;  // Other only

  [[nodiscard]] static EditAttribute parse(std::string_view text);
  friend bool operator==(const EditAttribute&, const EditAttribute&) = default;
};

// Reporting tags and tokens are short; up to 20 bytes stay inline.
using ReportingBytes = boost::container::small_vector<std::uint8_t, 20>;

// From the "bot" child of a streamed bot message.
struct MsgBotInfo {
  std::optional<BotEditType> edit_type;
  std::optional<SmallString> edit_target_id;
  std::optional<UtcTime> edit_sender_timestamp;
  friend bool operator==(const MsgBotInfo&, const MsgBotInfo&) = default;
};

// From the "meta" and "reporting" children.
struct MsgMetaInfo {
  std::optional<ReportingBytes> reporting_tag;
  std::optional<ReportingBytes> reporting_token;
  std::optional<std::uint64_t> reporting_token_version;
  std::optional<binary::Jid> target_sender_jid;
  std::optional<binary::Jid> target_chat_jid;
  std::optional<binary::Jid> thread_msg_sender_jid;
  std::optional<SmallString> session_scope;  // "pq", "status" or "default" only
  std::optional<SmallString> target_id;
  std::optional<SmallString> thread_msg_id;
  std::optional<SmallString> content_type;
  std::optional<SmallString> appdata;
  bool is_group_status = false;
  // Set by the receive path's classification of status messages, never by the parser.
  bool status_nack_allowed = false;
  std::optional<PollType> poll_type;  // poll messages only
  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
};

struct MessageInfo {
  binary::Jid chat;
  binary::Jid sender;  // device included
  bool is_from_me = false;
  bool is_group = false;  // group and broadcast chats
  std::optional<AddressingMode> addressing_mode;
  std::optional<binary::Jid> sender_alt;
  std::optional<binary::Jid> recipient;      // own direct messages only
  std::optional<binary::Jid> recipient_alt;  // own direct messages to a LID chat: the peer's phone number
  std::optional<binary::Jid> broadcast_list_owner;
  std::vector<binary::Jid> broadcast_recipients;
  SmallString id;                          // never empty
  std::optional<std::uint64_t> server_id;  // newsletter chats only
  std::uint32_t server_id_u32 = 0;
  std::optional<MessageType> message_type;
  SmallString push_name;
  UtcTime timestamp{};
  MessageCategory category;
  EditAttribute edit;
  bool is_offline = false;
  std::optional<std::int64_t> sts;
  std::optional<SmallString> verified_level;
  std::optional<std::int64_t> verified_name_number;
  Boxed<types::VerifiedName> verified_name;
  Boxed<MsgBotInfo> bot_info;
  Boxed<MsgMetaInfo> meta_info;
  bool is_status = false;  // arrived as a "status" stanza outside a newsletter
  // Filled by the receive path from the enc child, never by the parser.
  std::optional<SmallString> media_type;

  // A message from a bot in a chat that is not itself a bot.
  [[nodiscard]] bool involves_bot() const noexcept;
  // Whether the message is owed a delivery receipt: never in groups, the status broadcast or channels;
  // an own message only when it is a peer message or went to a known recipient.
  [[nodiscard]] bool wants_delivery_receipt() const noexcept;
  // The chat is the status broadcast, or the meta record marks a group status.
  [[nodiscard]] bool is_status_like() const noexcept;

  friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

// The status broadcast: "status" on the broadcast server.
[[nodiscard]] bool is_status_broadcast(const binary::Jid& chat) noexcept;

// Reads the envelope. `own_pn` is the account's phone-number address (empty user when not known yet),
// `own_lid` its LID address when known. Fails with "Missing required attribute: {}" (id, from, and the
// participant of group and broadcast messages), "message stanza has an empty required 'id' attribute" or
// "JID parsing error: {}" (from, participant, and the recipient of own direct messages).
[[nodiscard]] std::expected<MessageInfo, base::DynError> parse_message_stanza(
    const binary::Node& node, const binary::Jid& own_pn, const std::optional<binary::Jid>& own_lid);

}  // namespace zadazi::stanza
