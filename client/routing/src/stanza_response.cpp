#include "orvalis/routing/stanza_response.h"

#include <fmt/format.h>

#include "orvalis/handlers/stanza_tag.h"
#include "zadazi/binary/encoder.h"

namespace orvalis::client {

using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeValue;


namespace {

// The attribute when present and not empty (an address counts as empty when its text form is).
const NodeValue* required(const Node& stanza, std::string_view key) {
  const auto* v = stanza.attr(key);
  if (!v) return nullptr;
  if (v->is_text() ? v->text_view().empty() : v->as_str().view().empty()) return nullptr;
  return v;
}

bool agentless(JidServer s) noexcept {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

}  // namespace

bool same_participant(const NodeValue& a, const NodeValue& b) noexcept {
  if (a.is_text() && b.is_text()) return a.text_view() == b.text_view();
  if (!a.is_jid() || !b.is_jid()) return false;
  const auto pa = a.jid_parts();
  const auto pb = b.jid_parts();
  if (pa.user != pb.user || pa.server != pb.server || pa.device != pb.device) return false;
  return agentless(pa.server) || pa.agent == pb.agent;
}

std::expected<zadazi::base::Bytes, StanzaBuildError> encode_transport_ack(
    const Node& stanza, const std::optional<zadazi::binary::Jid>& own_device, bool receipt_participant) {
  const auto* id = required(stanza, "id");
  if (!id) return std::unexpected(StanzaBuildError::missing_attribute("id"));
  const auto* from = required(stanza, "from");
  if (!from) return std::unexpected(StanzaBuildError::missing_attribute("from"));
  const std::string_view tag = stanza.tag.view();
  const bool own_from = tag == "message" || tag == "status";
  if (own_from && !own_device) return std::unexpected(StanzaBuildError::missing_local_identity());

  Node ack("ack");
  ack.attrs.reserve(7);
  ack.attrs.push_back({"class", NodeValue::text(zadazi::base::SmallString(tag))});
  ack.attrs.push_back({"id", id->to_owned()});
  ack.attrs.push_back({"to", from->to_owned()});
  if (own_from) ack.attrs.push_back({"from", NodeValue::jid(*own_device)});
  if (const auto* participant = stanza.attr("participant")) {
    if (!(receipt_participant && tag == "receipt" && same_participant(*participant, *from)))
      ack.attrs.push_back({"participant", participant->to_owned()});
  }
  if (const auto* recipient = stanza.attr("recipient")) ack.attrs.push_back({"recipient", recipient->to_owned()});
  if (const auto* type = stanza.attr("type")) {
    const bool encrypt_notification = tag == "notification" && type->is_text() && type->text_view() == "encrypt";
    if (!encrypt_notification) ack.attrs.push_back({"type", type->to_owned()});
  }
  auto frame = zadazi::binary::marshal_node_bytes(ack);
  if (!frame) return std::unexpected(StanzaBuildError::encode_failed());
  return std::move(*frame);
}


std::expected<Node, StanzaBuildError> build_stanza_nack(const Node& stanza,
                                                           const std::optional<zadazi::binary::Jid>& own_phone_address,
                                                           const NackRequest& request) {
  if (!own_phone_address) return std::unexpected(StanzaBuildError::missing_local_identity());
  if (request.reason != NackReason::Kind::UnrecognizedStanza) {
    using handlers::StanzaTag;
    const auto tag = handlers::parse_stanza_tag(stanza.tag.view());
    const bool answerable = tag && (*tag == StanzaTag::Message || *tag == StanzaTag::Notification ||
                                    *tag == StanzaTag::Receipt || *tag == StanzaTag::Status);
    if (!answerable) return std::unexpected(StanzaBuildError::unsupported_stanza_class());
  }
  const auto* id = required(stanza, "id");
  if (!id) return std::unexpected(StanzaBuildError::missing_attribute("id"));
  const auto* from = required(stanza, "from");
  if (!from) return std::unexpected(StanzaBuildError::missing_attribute("from"));

  Node nack("ack");
  nack.attrs.reserve(7);
  nack.attrs.push_back({"class", NodeValue::text(stanza.tag.to_owned())});
  nack.attrs.push_back({"id", id->to_owned()});
  nack.attrs.push_back({"from", NodeValue::jid(*own_phone_address)});
  nack.attrs.push_back({"to", from->to_owned()});
  nack.attrs.push_back({"error", NodeValue::text(zadazi::base::SmallString(
                                     fmt::format("{}", request.reason.code())))});
  if (const auto* participant = stanza.attr("participant"))
    nack.attrs.push_back({"participant", participant->to_owned()});
  if (const auto* type = stanza.attr("type")) nack.attrs.push_back({"type", type->to_owned()});
  if (request.reason == NackReason::Kind::InvalidProtobuf && request.include_failure_reason) {
    Node meta("meta");
    meta.attrs.push_back(
        {"failure_reason", NodeValue::text(zadazi::base::SmallString(fmt::format("{}", request.failure_reason)))});
    nack.content = std::vector<Node>{std::move(meta)};
  }
  return nack;
}

}  // namespace orvalis::client
