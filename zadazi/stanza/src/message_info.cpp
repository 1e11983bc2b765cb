#include "zadazi/stanza/message_info.h"

#include <array>
#include <limits>

#include "zadazi/binary/attr_parser.h"
#include "zadazi/binary/error.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/node_attrs.h"
#include "zadazi/send/padding.h"

namespace zadazi::stanza {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeValue;
using iq::MessageAttr;

namespace {

constexpr std::size_t kAttrCount = 20;
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kServerIdU32Min = 99;
constexpr std::uint64_t kServerIdU32Max = 2'147'476'647;
constexpr std::uint64_t kMaxBotTimestampMs = 185'480'451'503'999'999;

// The known attributes of the stanza, each the first occurrence of its key.
class AttrTable {
 public:
  explicit AttrTable(const Node& node) {
    for (const auto& a : node.attrs) {
      auto which = iq::parse_message_attr(a.key.view());
      if (!which) continue;
      const NodeValue*& slot = slots_[static_cast<std::size_t>(*which)];
      if (slot == nullptr) slot = &a.value;
    }
  }
  [[nodiscard]] const NodeValue* get(MessageAttr a) const noexcept { return slots_[static_cast<std::size_t>(a)]; }
  [[nodiscard]] bool has(MessageAttr a) const noexcept { return get(a) != nullptr; }
  [[nodiscard]] std::optional<SmallString> text(MessageAttr a) const {
    const NodeValue* v = get(a);
    if (v == nullptr) return std::nullopt;
    return v->as_str().to_owned();
  }
  // An optional address: absent or unreadable gives none.
  [[nodiscard]] std::optional<Jid> jid(MessageAttr a) const {
    const NodeValue* v = get(a);
    if (v == nullptr) return std::nullopt;
    auto j = v->to_jid();
    if (!j) return std::nullopt;
    return std::move(*j);
  }
  [[nodiscard]] std::optional<std::uint64_t> u64(MessageAttr a) const {
    const NodeValue* v = get(a);
    if (v == nullptr) return std::nullopt;
    auto n = binary::parse_decimal_u64(v->as_str().view());
    if (!n) return std::nullopt;
    return *n;
  }

 private:
  std::array<const NodeValue*, kAttrCount> slots_{};
};

base::DynError missing(std::string_view name) {
  return base::DynError(binary::BinaryError::missing_attr(std::string(name)));
}

// A required address: absent or unreadable fails the parse.
std::expected<Jid, base::DynError> required_jid(const AttrTable& t, MessageAttr a) {
  const NodeValue* v = t.get(a);
  if (v == nullptr) return std::unexpected(missing(iq::wire_name(a)));
  auto j = v->to_jid();
  if (!j) return std::unexpected(base::DynError(binary::BinaryError::jid(std::move(j.error()))));
  return std::move(*j);
}

std::optional<std::int64_t> signed_from(std::optional<std::uint64_t> n) {
  if (!n || *n > kI64Max) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Phone-number and LID identities, with their hosted forms; newsletters, bots and groups are neither.
enum class Identity : std::uint8_t { None, Pn, Lid };
Identity identity_of(JidServer server) noexcept {
  switch (server) {
    case JidServer::Pn:
    case JidServer::Hosted:
      return Identity::Pn;
    case JidServer::Lid:
    case JidServer::HostedLid:
      return Identity::Lid;
    default:
      return Identity::None;
  }
}

bool same_user(const Jid& address, const Jid& own) noexcept {
  const Identity kind = identity_of(address.server);
  return kind != Identity::None && kind == identity_of(own.server) && !own.user.empty() &&
         address.user.view() == own.user.view();
}

// The account's own user under either identity: the same user text under the same kind of server, so that a
// newsletter, bot or LID whose digits equal the account's number is not taken for the account. An own address
// not known yet matches nothing.
bool is_own_user(const Jid& address, const Jid& own_pn, const std::optional<Jid>& own_lid) noexcept {
  return same_user(address, own_pn) || (own_lid && same_user(address, *own_lid));
}

std::optional<SmallString> node_text(const Node& node, std::string_view key) {
  const NodeValue* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().to_owned();
}

std::optional<std::uint64_t> node_u64(const Node& node, std::string_view key) {
  const NodeValue* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  auto n = binary::parse_decimal_u64(v->as_str().view());
  if (!n) return std::nullopt;
  return *n;
}

std::optional<ReportingBytes> byte_content(const Node& node) {
  const auto* bytes = node.bytes();
  if (bytes == nullptr) return std::nullopt;
  return ReportingBytes(bytes->begin(), bytes->end());
}

UtcTime timestamp_from_seconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (seconds <= kLimit && seconds >= -kLimit) {
    if (auto t = iq::utc_from_unix_millis(seconds * 1000)) return *t;
  }
  // A day outside the calendar: the time of arrival stands in.
  return iq::zadazi_time_now_utc();
}

void read_meta(const Node& meta, MessageInfo& info) {
  MsgMetaInfo& m = info.meta_info.get_or_emplace();
  if (const NodeValue* v = meta.attr("is_group_status"); v != nullptr && v->as_str().view() == "true")
    m.is_group_status = true;
  m.session_scope = node_text(meta, "session_scope");
  if (m.session_scope) {
    const std::string_view s = m.session_scope->view();
    if (s != "pq" && s != "status" && s != "default") m.session_scope.reset();
  }
  m.content_type = node_text(meta, "content_type");
  m.appdata = node_text(meta, "appdata");
  m.target_id = node_text(meta, "target_id");
  m.target_sender_jid = iq::jid_attr(meta, "target_sender_jid");
  m.target_chat_jid = iq::jid_attr(meta, "target_chat_jid");
  m.thread_msg_id = node_text(meta, "thread_msg_id");
  m.thread_msg_sender_jid = iq::jid_attr(meta, "thread_msg_sender_jid");
  if (info.message_type && info.message_type->kind == MessageType::Kind::Poll) {
    m.poll_type.reset();
    if (auto text = node_text(meta, "polltype")) {
      if (auto p = iq::parse_poll_type(text->view())) m.poll_type = *p;
    }
  }
}

void read_reporting(const Node& reporting, MessageInfo& info) {
  if (reporting.children() == nullptr) return;
  if (const Node* tag = reporting.child_by_tag("reporting_tag")) {
    info.meta_info.get_or_emplace().reporting_tag = byte_content(*tag);
  }
  if (const Node* token = reporting.child_by_tag("reporting_token")) {
    MsgMetaInfo& m = info.meta_info.get_or_emplace();
    m.reporting_token = byte_content(*token);
    auto v = node_u64(*token, "v");
    m.reporting_token_version = (v && *v <= kI64Max) ? *v : 1;
  }
}

MsgBotInfo read_bot(const Node& bot) {
  MsgBotInfo b;
  if (auto edit = node_text(bot, "edit")) {
    if (auto t = iq::parse_bot_edit_type(edit->view())) b.edit_type = *t;
  }
  b.edit_target_id = node_text(bot, "edit_target_id");
  if (auto ms = node_u64(bot, "sender_timestamp_ms"); ms && *ms <= kMaxBotTimestampMs) {
    b.edit_sender_timestamp = iq::utc_from_unix_millis(static_cast<std::int64_t>(*ms));
  }
  return b;
}

void read_children(const Node& node, MessageInfo& info) {
  if (node.children() == nullptr) return;
  if (const Node* vn = node.child_by_tag("verified_name")) info.verified_name = Boxed(types::parse_verified_name(*vn));
  if (const Node* meta = node.child_by_tag("meta")) read_meta(*meta, info);
  if (const Node* reporting = node.child_by_tag("reporting")) read_reporting(*reporting, info);
  if (const Node* bot = node.child_by_tag("bot")) info.bot_info = Boxed(read_bot(*bot));
}

// The group and broadcast source: the participant is the sender.
std::expected<void, base::DynError> read_group_source(const Node& node, const AttrTable& t, Jid from, const Jid& own_pn,
                                                      const std::optional<Jid>& own_lid, MessageInfo& info) {
  auto participant = required_jid(t, MessageAttr::Participant);
  if (!participant) return std::unexpected(std::move(participant.error()));
  info.is_from_me = is_own_user(*participant, own_pn, own_lid);
  info.is_group = true;
  if (from.server == JidServer::Group) {
    if (info.addressing_mode == AddressingMode::Lid) info.sender_alt = t.jid(MessageAttr::ParticipantPn);
    if (info.addressing_mode == AddressingMode::Pn) info.sender_alt = t.jid(MessageAttr::ParticipantLid);
  } else {
    switch (participant->server) {
      case JidServer::Pn:
      case JidServer::Hosted:
        info.sender_alt = t.jid(MessageAttr::ParticipantLid);
        break;
      case JidServer::Lid:
      case JidServer::HostedLid:
        info.sender_alt = t.jid(MessageAttr::ParticipantPn);
        break;
      default:
        break;
    }
    if (from.user.view() != "status") info.broadcast_list_owner = *participant;
    if (const Node* list = node.child_by_tag("participants"); list != nullptr && list->children() != nullptr) {
      for (const Node& to : *list->children()) {
        if (to.tag.view() != "to") continue;
        if (auto jid = iq::jid_attr(to, "jid")) info.broadcast_recipients.push_back(std::move(*jid));
      }
    }
  }
  info.chat = std::move(from);
  info.sender = std::move(*participant);
  return {};
}

// Every other source: the account's own message to a recipient, or a message from the address itself.
std::expected<void, base::DynError> read_direct_source(const AttrTable& t, Jid from, const Jid& own_pn,
                                                       const std::optional<Jid>& own_lid, MessageInfo& info) {
  if (is_own_user(from, own_pn, own_lid)) {
    std::optional<Jid> recipient;
    if (const NodeValue* v = t.get(MessageAttr::Recipient)) {
      auto j = v->to_jid();
      if (!j) return std::unexpected(base::DynError(binary::BinaryError::jid(std::move(j.error()))));
      recipient = std::move(*j);
    }
    info.chat = (recipient ? *recipient : from).to_non_ad();
    info.is_from_me = true;
    if (recipient && (recipient->server == JidServer::Lid || recipient->server == JidServer::HostedLid) &&
        !recipient->user.empty()) {
      auto peer_pn = t.jid(MessageAttr::PeerRecipientPn);
      if (peer_pn && (peer_pn->server == JidServer::Pn || peer_pn->server == JidServer::Hosted) &&
          !peer_pn->user.empty())
        info.recipient_alt = std::move(*peer_pn);
    }
    if (from.server == JidServer::Lid && !own_pn.user.empty()) info.sender_alt = own_pn;
    if (from.server == JidServer::Pn && own_lid) info.sender_alt = *own_lid;
    info.recipient = std::move(recipient);
  } else {
    info.chat = from.to_non_ad();
    info.is_from_me = false;
    info.sender_alt = t.jid(from.server == JidServer::Lid ? MessageAttr::SenderPn : MessageAttr::SenderLid);
  }
  info.sender = std::move(from);
  return {};
}

}  // namespace

MessageCategory MessageCategory::parse(std::string_view text) {
  if (text.empty()) return {};
  if (text == "peer") return {Kind::Peer, {}};
  return {Kind::Other, SmallString(text)};
}

EditAttribute EditAttribute::parse(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() == 1) {
    switch (text[0]) {
      case '1':
        return {Kind::MessageEdit, {}};
      case '2':
        return {Kind::PinInChat, {}};
      case '3':
        return {Kind::AdminEdit, {}};
      case '7':
        return {Kind::SenderRevoke, {}};
      case '8':
        return {Kind::AdminRevoke, {}};
      default:
        break;
    }
  }
  return {Kind::Other, SmallString(text)};
}

bool is_status_broadcast(const Jid& chat) noexcept {
  return chat.server == JidServer::Broadcast && chat.user.view() == "status";
}

bool MessageInfo::involves_bot() const noexcept { return send::involves_bot(chat, sender); }

bool MessageInfo::is_status_like() const noexcept {
  return is_status_broadcast(chat) || (meta_info && meta_info->is_group_status);
}

bool MessageInfo::wants_delivery_receipt() const noexcept {
  if (chat.server == JidServer::Group || chat.server == JidServer::Newsletter || is_status_broadcast(chat))
    return false;
  if (category.is_peer() || !is_from_me) return true;
  // Own messages only as one-to-one messages to a known recipient.
  return recipient.has_value() && !is_group;
}

std::expected<MessageInfo, base::DynError> parse_message_stanza(const Node& node, const Jid& own_pn,
                                                                const std::optional<Jid>& own_lid) {
  const AttrTable t(node);
  MessageInfo info;

  const NodeValue* id = t.get(MessageAttr::Id);
  if (id == nullptr) return std::unexpected(missing("id"));
  info.id = id->as_str().to_owned();
  if (info.id.empty()) return std::unexpected(base::make_error("message stanza has an empty required 'id' attribute"));

  auto from = required_jid(t, MessageAttr::From);
  if (!from) return std::unexpected(std::move(from.error()));

  if (auto mode = t.text(MessageAttr::AddressingMode)) {
    if (mode->view() == "pn") info.addressing_mode = AddressingMode::Pn;
    if (mode->view() == "lid") info.addressing_mode = AddressingMode::Lid;
  }

  const bool grouped = from->server == JidServer::Group || from->server == JidServer::Broadcast;
  auto source = grouped ? read_group_source(node, t, std::move(*from), own_pn, own_lid, info)
                        : read_direct_source(t, std::move(*from), own_pn, own_lid, info);
  if (!source) return std::unexpected(std::move(source.error()));

  if (auto category = t.text(MessageAttr::Category)) info.category = MessageCategory::parse(category->view());
  if (auto type = t.text(MessageAttr::Type)) info.message_type = MessageType::parse(type->view());

  if (auto server_id = t.u64(MessageAttr::ServerId)) {
    if (info.chat.server == JidServer::Newsletter) info.server_id = *server_id;
    if (*server_id >= kServerIdU32Min && *server_id <= kServerIdU32Max)
      info.server_id_u32 = static_cast<std::uint32_t>(*server_id);
  }
  info.is_offline = t.has(MessageAttr::Offline);
  info.sts = signed_from(t.u64(MessageAttr::Sts));
  info.verified_name_number = signed_from(t.u64(MessageAttr::VerifiedName));
  info.verified_level = t.text(MessageAttr::VerifiedLevel);

  if (node.tag.view() == "status") {
    if (info.chat.server == JidServer::Group) {
      info.meta_info.get_or_emplace().is_group_status = true;
      info.is_status = true;
    } else {
      info.is_status = info.chat.server != JidServer::Newsletter;
    }
  }
  read_children(node, info);

  if (auto notify = t.text(MessageAttr::Notify)) info.push_name = std::move(*notify);

  std::int64_t seconds = 0;
  if (const NodeValue* v = t.get(MessageAttr::T)) {
    if (auto n = binary::parse_decimal_i64(v->as_str().view())) seconds = *n;
  }
  info.timestamp = timestamp_from_seconds(seconds);

  if (auto edit = t.text(MessageAttr::Edit)) info.edit = EditAttribute::parse(edit->view());
  return info;
}

}  // namespace zadazi::stanza
