#include "orvalis/receive/receipt.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/persistence/persistence_manager.h"
#include "zadazi/binary/attr_parser.h"

namespace orvalis::receive {

namespace {

constexpr std::string_view kLog = "orvalis::receipt";
// Seconds at and past which a "t" is no date any more (2,146,764,485 days after the epoch).
constexpr std::uint64_t kLastRepresentableSeconds = 185'480'451'504'000ULL;

using client::Receipt;
using client::ReceiptType;
using zadazi::binary::AttrParser;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;
using Kind = ReceiptType::Kind;

bool user_like(const Jid& j) {
  return !j.user.empty() && (j.server == JidServer::Pn || j.server == JidServer::Lid || j.server == JidServer::Hosted ||
                             j.server == JidServer::HostedLid);
}

bool status_broadcast(const Jid& j) { return j.server == JidServer::Broadcast && j.user.view() == "status"; }

// The identity namespace of a server: hosted addresses count with their non-hosted kind.
JidServer identity_kind(JidServer s) {
  if (s == JidServer::Hosted) return JidServer::Pn;
  if (s == JidServer::HostedLid) return JidServer::Lid;
  return s;
}

std::string text_of(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  return v == nullptr ? std::string() : std::string(v->as_str().view());
}

std::optional<std::string> optional_text(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v->as_str().view());
}

std::optional<Jid> optional_jid(const Node& node, std::string_view key) {
  AttrParser p(node);
  return p.optional_jid(key, false);  // an unreadable address counts as absent
}

Millis time_of(const Node& node, Millis fallback) {
  const auto* v = node.attr("t");
  if (v == nullptr) return fallback;
  auto seconds = zadazi::binary::parse_decimal_u64(v->as_str().view());
  if (!seconds || *seconds >= kLastRepresentableSeconds) return fallback;
  return Millis(std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
}

// A delivery whose error says the peer cannot take LID addressing is only sent.
ReceiptType adjusted(ReceiptType type, const Node& stanza) {
  if (type.kind() != Kind::Delivered) return type;
  const Node* error = stanza.child_by_tag("error");
  if (error != nullptr && text_of(*error, "reason") == "lid" && optional_text(*error, "type") == "feature-incapable")
    return ReceiptType(Kind::Sent);
  return type;
}

std::optional<Jid> alternative(const Jid& issuer, const std::optional<Jid>& pn) {
  const bool lid = (issuer.server == JidServer::Lid || issuer.server == JidServer::HostedLid) && !issuer.user.empty();
  if (!lid || !pn || pn->user.empty() || (pn->server != JidServer::Pn && pn->server != JidServer::Hosted))
    return std::nullopt;
  return pn;
}

void aggregated(const Node& stanza, const Node& participants, const Jid& from, ReceiptType stanza_type,
                Millis stanza_time, bool offline, const OwnAccount& own, std::vector<Receipt>& out) {
  const auto message_id = optional_text(participants, "message_id");
  const auto key = optional_text(participants, "key");
  const std::string id = message_id ? *message_id : key ? *key : text_of(stanza, "id");
  std::size_t users = 0;
  if (const auto* children = participants.children()) {
    for (const Node& user : *children) {
      if (user.tag.view() != "user") continue;
      auto jid = optional_jid(user, "jid");
      if (!jid) continue;
      ++users;
      Receipt r;
      r.message_ids = {id};
      const auto user_type = optional_text(user, "type");
      r.receipt_type = user_type ? adjusted(parse_receipt_type(*user_type), stanza) : stanza_type;
      r.timestamp = time_of(user, stanza_time);
      r.sender = *jid;
      r.sender_alt = alternative(*jid, optional_jid(user, "participant_pn"));
      if (status_broadcast(from)) {
        auto c = classify_receipt(from, std::nullopt, r.receipt_type, false, own.is_own(*jid));
        r.receipt_type = std::move(c.receipt_type);
        r.chat = std::move(c.chat);
        r.peer_recipient = std::move(c.peer_recipient);
        r.is_from_me = c.is_from_me;
      } else {
        r.chat = from;
      }
      r.offline = offline;
      out.push_back(std::move(r));
    }
  }
  platform::log::debug(kLog, "Aggregated receipt from {}: stanza={} message_id={} key={} users={}", from.to_string(),
                       text_of(stanza, "id"), message_id.value_or(""), key.value_or(""), users);
}

}  // namespace

bool OwnAccount::is_own(const Jid& address) const noexcept {
  auto same = [&](const std::optional<Jid>& mine) {
    return mine && !mine->user.empty() && mine->user.view() == address.user.view() &&
           identity_kind(mine->server) == identity_kind(address.server);
  };
  return same(pn) || same(lid);
}

ReceiptType parse_receipt_type(std::string_view wire) {
  if (wire.empty()) return ReceiptType(Kind::Delivered);
  return ReceiptType::from_wire_name(wire);
}

ClassifiedReceipt classify_receipt(const Jid& from, const std::optional<Jid>& recipient, ReceiptType type,
                                   bool from_group, bool issuer_own) {
  const auto k = type.kind();
  auto as_self = [](ReceiptType t) {
    if (t.kind() == Kind::Read) return ReceiptType(Kind::ReadSelf);
    if (t.kind() == Kind::Played) return ReceiptType(Kind::PlayedSelf);
    return t;
  };
  if (status_broadcast(from)) {
    std::optional<Jid> peer;
    if (recipient && user_like(*recipient)) peer = recipient;
    if (issuer_own && (k == Kind::Read || k == Kind::Played)) return {as_self(std::move(type)), from, peer, true};
    return {std::move(type), from, peer, issuer_own};
  }
  const bool read_or_played = k == Kind::Read || k == Kind::ReadSelf || k == Kind::Played || k == Kind::PlayedSelf;
  if (!issuer_own || !read_or_played) return {std::move(type), from, std::nullopt, false};
  if (from_group) return {as_self(std::move(type)), from, std::nullopt, true};
  if (!recipient) {
    platform::log::warn(kLog, "Own-account receipt from {} names no peer thread; leaving it unclassified",
                        from.to_string());
    return {std::move(type), from, std::nullopt, false};
  }
  if (recipient->server == JidServer::Group || recipient->server == JidServer::Newsletter ||
      status_broadcast(*recipient)) {
    platform::log::warn(kLog, "Own-account receipt from {} names {} as its peer thread; leaving it unclassified",
                        from.to_string(), recipient->to_string());
    return {std::move(type), from, std::nullopt, false};
  }
  return {as_self(std::move(type)), recipient->to_non_ad(), recipient, true};
}

std::optional<ParsedReceipt> parse_receipt(const Node& stanza, const OwnAccount& own, Millis now) {
  const auto raw_type = optional_text(stanza, "type").value_or("delivery");
  const auto id = optional_text(stanza, "id");
  if (!id) {
    platform::log::warn(kLog, "Receipt stanza missing required 'id' attribute");
    return std::nullopt;
  }
  const Jid from = optional_jid(stanza, "from").value_or(Jid());
  const auto participant = optional_jid(stanza, "participant");
  const auto recipient = optional_jid(stanza, "recipient");
  const auto participant_pn = optional_jid(stanza, "participant_pn");
  const bool offline = stanza.attr("offline") != nullptr;
  const Millis timestamp = time_of(stanza, now);
  const ReceiptType type = adjusted(parse_receipt_type(raw_type), stanza);
  const bool from_group = from.server == JidServer::Group;

  Jid sender = from;
  if (from_group && participant) {
    sender = *participant;
  } else if (status_broadcast(from) && participant && user_like(*participant)) {
    sender = *participant;
  }

  ParsedReceipt out;
  if (const Node* participants = stanza.child_by_tag("participants")) {
    aggregated(stanza, *participants, from, type, timestamp, offline, own, out.receipts);
    return out;
  }
  Receipt r;
  const bool view = raw_type == "view";
  if (const Node* list = stanza.child_by_tag("list"); list != nullptr && list->children() != nullptr) {
    for (const Node& item : *list->children()) {
      if (item.tag.view() != "item") continue;
      if (auto item_id = optional_text(item, view ? "server_id" : "id")) r.message_ids.push_back(std::move(*item_id));
    }
  }
  if (!view) r.message_ids.push_back(*id);
  platform::log::debug(kLog, "Received receipt type '{}' for {} message(s) from {}", type.debug_string(),
                       r.message_ids.size(), from.to_string());
  auto c = classify_receipt(from, recipient, type, from_group, own.is_own(sender));
  r.receipt_type = std::move(c.receipt_type);
  r.chat = std::move(c.chat);
  r.peer_recipient = std::move(c.peer_recipient);
  r.is_from_me = c.is_from_me;
  r.sender_alt = alternative(sender, participant_pn);
  r.sender = std::move(sender);
  r.timestamp = timestamp;
  r.offline = offline;
  out.retry = r.receipt_type.kind() == Kind::Retry;
  out.receipts.push_back(std::move(r));
  return out;
}

namespace {

std::uint8_t rekey_count(const Node& rekey) {
  std::string_view text;
  const auto owned = text_of(rekey, "count");
  text = owned;
  auto n = zadazi::binary::parse_decimal_u64(text);
  if (!n || *n > 255) return 1;
  return static_cast<std::uint8_t>(*n);
}

zadazi::runtime::Task<void> retry_receipt_task(std::shared_ptr<client::Client> client,
                                               std::shared_ptr<const Receipt> receipt,
                                               std::shared_ptr<const Node> stanza) {
  auto body = client->routing().hooks.retry_receipt.get();
  if (!body) {
    platform::log::debug(kLog, "No retry handling installed; retry receipt for {} left unanswered",
                         receipt->message_ids.empty() ? std::string() : receipt->message_ids.front());
    co_return;
  }
  auto handled = co_await (*body)(client, receipt, std::move(stanza));
  if (!handled)
    platform::log::warn(kLog, "Failed to handle retry receipt for {}: {}",
                        receipt->message_ids.empty() ? std::string() : receipt->message_ids.front(), handled.error());
}

}  // namespace

void handle_receipt(client::Client& client, std::shared_ptr<const Node> stanza) {
  if (!stanza) return;
  const auto raw_type = optional_text(*stanza, "type").value_or("delivery");
  if (stanza->attr("id") == nullptr) {
    platform::log::warn(kLog, "Receipt stanza missing required 'id' attribute");
    return;
  }
  const bool retry = raw_type == "retry";
  if (!retry && !client.event_bus().wants(client::event_kind_index(client::EventType::Receipt))) return;
  const auto snapshot = client.persistence().device_snapshot();
  const OwnAccount own{snapshot->row.pn, snapshot->row.lid};
  auto parsed = parse_receipt(*stanza, own, Millis(std::chrono::milliseconds(client.wall_clock_ms())));
  if (!parsed) return;
  if (parsed->retry) {
    auto receipt = std::make_shared<const Receipt>(std::move(parsed->receipts.front()));
    client.runtime()->spawn_detached(retry_receipt_task(client.shared_from_this(), std::move(receipt), stanza));
    return;
  }
  for (auto& r : parsed->receipts) {
    if (r.receipt_type.kind() == Kind::EncRekeyRetry && platform::log::level_admitted(platform::log::Level::Debug)) {
      const Node* rekey = stanza->child_by_tag("enc_rekey");
      const Node empty("enc_rekey");
      const Node& n = rekey != nullptr ? *rekey : empty;
      platform::log::debug(kLog,
                           "Received enc_rekey_retry receipt for call-id={} from {} (call-creator={}, count={}). VoIP "
                           "not implemented, forwarding as event.",
                           text_of(n, "call-id"), text_of(*stanza, "from"), text_of(n, "call-creator"), rekey_count(n));
    }
    client.event_bus().dispatch(client::ClientEvent{
        client::EventType::Receipt, client::ReceiptEvent{std::make_shared<const Receipt>(std::move(r))}});
  }
}

void install_receipt_handling(client::Client& client) {
  client.routing().hooks.receipt.set(
      [](std::shared_ptr<client::Client> c, client::SharedNode stanza) -> zadazi::runtime::Task<void> {
        handle_receipt(*c, std::move(stanza));
        co_return;
      });
}

}  // namespace orvalis::receive
