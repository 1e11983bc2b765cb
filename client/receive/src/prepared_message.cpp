#include "orvalis/receive/prepared_message.h"

#include <platform/log/log.h>

#include <algorithm>
#include <charconv>

#include "zadazi/binary/error.h"

namespace orvalis::receive {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::stanza::MessageInfo;
using zadazi::stanza::MessageType;

constexpr std::string_view kClassifyLog = "orvalis::message::receive";

// Owned: an address value's text is formatted on the fly.
std::string attr_text(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  return v == nullptr ? std::string() : std::string(v->as_str().view());
}

// "count": decimal with an optional leading "+"; anything else counts as none.
std::uint8_t retry_count_of(const Node& enc) {
  const std::string owned = attr_text(enc, "count");
  std::string_view text = owned;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(n, kMaxRetryCount));
}

// The "enc" children: the stanza's own, and those addressed to this account in a "participants" list.
std::vector<const Node*> gather_enc(const Node& stanza, const Jid& own_pn) {
  std::vector<const Node*> out;
  const auto* children = stanza.children();
  if (children == nullptr) return out;
  for (const Node& c : *children)
    if (c.tag.view() == "enc") out.push_back(&c);
  const Node* list = stanza.child_by_tag("participants");
  if (list == nullptr || list->children() == nullptr || own_pn.user.empty()) return out;
  for (const Node& to : *list->children()) {
    if (to.tag.view() != "to" || to.children() == nullptr) continue;
    const auto* jid = to.attr("jid");
    if (jid == nullptr) continue;
    auto parsed = jid->to_jid();
    if (!parsed || !(*parsed == own_pn)) continue;
    for (const Node& c : *to.children())
      if (c.tag.view() == "enc") out.push_back(&c);
  }
  return out;
}

bool is_status_chat(const MessageInfo& info) {
  return info.is_status || zadazi::stanza::is_status_broadcast(info.chat);
}

// Whether a status message's refusal may be a nack rather than a plain acknowledgement.
bool status_nack_allowed(const MessageInfo& info, const std::vector<const Node*>& encs) {
  if (!info.message_type) return false;
  bool hide = false;
  for (const Node* e : encs) {
    if (attr_text(*e, "decrypt-fail") == "hide") {
      hide = true;
      break;
    }
  }
  const auto kind = info.message_type->kind;
  if (!hide) {
    return kind == MessageType::Kind::Text || kind == MessageType::Kind::Media ||
           kind == MessageType::Kind::MediaNotify || kind == MessageType::Kind::Poll;
  }
  if (kind == MessageType::Kind::Reaction) return true;
  return kind == MessageType::Kind::Poll && info.meta_info && info.meta_info->poll_type &&
         *info.meta_info->poll_type == zadazi::stanza::PollType::Vote;
}

bool sender_server_ok(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid ||
         s == JidServer::Bot;
}

// The addresses of a status stanza: a sender and "from" of the kinds a status comes from, and a
// "recipient" only on the account's own.
bool status_addresses_ok(const Node& stanza, const MessageInfo& info) {
  if (info.sender.user.empty() || !sender_server_ok(info.sender.server)) return false;
  const auto* from = stanza.attr("from");
  if (from == nullptr) return false;
  auto from_jid = from->to_jid();
  if (!from_jid || from_jid->user.empty() ||
      !(sender_server_ok(from_jid->server) || from_jid->server == JidServer::Group ||
        from_jid->server == JidServer::Broadcast))
    return false;
  if (const auto* r = stanza.attr("recipient")) {
    if (!info.is_from_me) return false;
    auto recipient = r->to_jid();
    if (!recipient || recipient->user.empty() || !sender_server_ok(recipient->server)) return false;
  }
  return true;
}

// "t": unsigned decimal with an optional leading "+".
bool unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool hosted(const Jid& sender) {
  return sender.device == 99 || sender.server == JidServer::Hosted || sender.server == JidServer::HostedLid;
}

Finished finished(Finished::Kind kind, std::string log, std::shared_ptr<MessageInfo> info = nullptr,
                  NackReason reason = NackReason::Kind::ParsingError) {
  return Finished{kind, reason, std::move(log), std::move(info), {}, {}};
}

}  // namespace

std::string_view enc_type_name(EncType type) noexcept {
  switch (type) {
    case EncType::PkMsg:
      return "pkmsg";
    case EncType::Msg:
      return "msg";
    case EncType::SkMsg:
      return "skmsg";
    case EncType::MsMsg:
      break;
  }
  return "msmsg";
}

Classified classify_message(const Node& stanza, const Jid& own_pn, const std::optional<Jid>& own_lid) {
  const auto encs = gather_enc(stanza, own_pn);
  auto parsed = zadazi::stanza::parse_message_stanza(stanza, own_pn, own_lid);
  if (!parsed) {
    return finished(Finished::Kind::Nack, "Failed to parse message info: " + parsed.error().message() + "; " +
                                              zadazi::binary::node_log_summary(zadazi::binary::NodeView(stanza)));
  }
  auto info = std::make_shared<MessageInfo>(std::move(*parsed));
  for (const Node* e : encs) {
    if (const auto* media = e->attr("mediatype")) {
      info->media_type = media->as_str().to_owned();
      break;
    }
  }
  if (is_status_chat(*info)) info->meta_info.get_or_emplace().status_nack_allowed = status_nack_allowed(*info, encs);
  if (info->is_status) {
    if (stanza.child_by_tag("plaintext") != nullptr || (encs.empty() && stanza.child_by_tag("unavailable") == nullptr))
      return finished(Finished::Kind::Nack, "malformed status stanza", info);
    bool bad_enc = false;
    for (const Node* e : encs) bad_enc = bad_enc || !zadazi::store::enc_type_from_text(attr_text(*e, "type"));
    if (!status_addresses_ok(stanza, *info) || bad_enc)
      return finished(Finished::Kind::Nack, "status stanza with a bad sender or enc child", info);
    if (!info->message_type || info->message_type->kind == MessageType::Kind::Other)
      return finished(Finished::Kind::Nack, "status stanza of no known type", info,
                      NackReason::Kind::UnrecognizedStanzaType);
    if (!unsigned_decimal(attr_text(stanza, "t")))
      return finished(Finished::Kind::Nack, "status stanza without a valid time", info);
  }
  if (hosted(info->sender) && (zadazi::stanza::is_status_broadcast(info->chat) || (info->is_status && info->is_group)))
    return finished(Finished::Kind::Nack, "status from a hosted sender", info,
                    NackReason::Kind::InvalidHostedCompanionStanza);
  if (info->chat.server == JidServer::Newsletter) {
    const Node* plain = stanza.child_by_tag("plaintext");
    if (plain == nullptr || plain->bytes() == nullptr || plain->bytes()->empty())
      return finished(Finished::Kind::Drop, "newsletter message without plaintext", info);
    auto out = finished(Finished::Kind::Newsletter, "newsletter plaintext", info);
    out.plaintext = zadazi::base::Bytes::copy_from(*plain->bytes());
    return out;
  }

  PreparedMessage out;
  out.sender = info->sender;
  if (!info->recipient) {
    if (const auto* r = stanza.attr("recipient")) {
      if (auto j = r->to_jid()) out.recipient = std::move(*j);
    }
  }
  std::uint32_t position = 0;
  for (const Node* e : encs) {
    const std::uint32_t here = position++;
    out.retry_count = std::max(out.retry_count, retry_count_of(*e));
    if (attr_text(*e, "decrypt-fail") == "hide") out.report_failures = false;
    const auto* type_attr = e->attr("type");
    const std::string type_text = attr_text(*e, "type");
    if (type_attr == nullptr) {
      platform::log::warn(kClassifyLog, "Enc node missing 'type' attribute, skipping");
      out.skipped.push_back(SkippedEnc{here, std::nullopt, EncFailure::MissingType});
      continue;
    }
    const auto type = zadazi::store::enc_type_from_text(type_text);
    if (!type) {
      platform::log::warn(kClassifyLog, "Enc node has unknown type: {}", type_text);
      out.skipped.push_back(SkippedEnc{here, type_text, EncFailure::UnknownType});
      continue;
    }
    const auto* bytes = e->bytes();
    if (bytes == nullptr || bytes->empty() || bytes->size() > kMaxEncBytes) {
      platform::log::warn(kClassifyLog, "Enc node {} has no content", type_text);
      out.skipped.push_back(SkippedEnc{here, type_text, EncFailure::MissingType});
      continue;
    }
    EncNode node{*type, here, zadazi::base::Bytes::copy_from(*bytes)};
    switch (*type) {
      case EncType::PkMsg:
      case EncType::Msg:
        out.session_nodes.push_back(std::move(node));
        break;
      case EncType::SkMsg:
        out.group_nodes.push_back(std::move(node));
        break;
      case EncType::MsMsg:
        out.secret_nodes.push_back(std::move(node));
        break;
    }
  }
  const bool none = out.session_nodes.empty() && out.group_nodes.empty() && out.secret_nodes.empty();
  if (!out.session_nodes.empty() && !out.group_nodes.empty() && !encs.empty() &&
      attr_text(*encs.front(), "type") == "skmsg")
    platform::log::error(kClassifyLog,
                         "[msg:{}] Protocol violation: skmsg is first in multi-enc message from {}. Expected "
                         "pkmsg/msg first (containing SKDM).",
                         zadazi::binary::redacted_id(info->id.view()), info->sender.to_string());
  if (none && !encs.empty()) {
    auto done = finished(Finished::Kind::Ack,
                         "All enc payloads unrecognized; transport-acking to drop from offline queue", info);
    done.skipped = std::move(out.skipped);
    return done;
  }
  if (encs.empty()) {
    if (stanza.child_by_tag("unavailable") != nullptr)
      return finished(Finished::Kind::Ack, "Message has <unavailable> child", info);
    if (zadazi::stanza::is_status_broadcast(info->chat) && !info->is_status)
      return finished(Finished::Kind::Nack, "status message without <enc> child", info);
    return finished(Finished::Kind::Drop, "Received non-newsletter message without <enc> child", info);
  }
  if (zadazi::stanza::is_status_broadcast(info->chat) && out.session_nodes.empty() && out.group_nodes.empty() &&
      out.secret_nodes.empty() && !info->is_status)
    return finished(Finished::Kind::Ack, "status message with nothing to decrypt", info);
  if (const Node* identity = stanza.child_by_tag("device-identity"); identity && identity->bytes())
    out.device_identity = zadazi::base::Bytes::copy_from(*identity->bytes());
  out.info = std::move(info);
  return out;
}

}  // namespace orvalis::receive
