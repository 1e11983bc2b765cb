#include "orvalis/send/send_request.h"

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/send/stanza_children.h"
#include "zadazi/messages/outgoing.h"

namespace orvalis::send {

namespace {
using message_schema::Message;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

constexpr std::string_view kStatusReactionOnly =
    "send_message to status@broadcast requires reaction_message.key.participant = status author (user JID). Use "
    "client.status() for posting new statuses.";

bool is_status_broadcast(const Jid& jid) { return jid.server == JidServer::Broadcast && jid.user.view() == "status"; }
}  // namespace

std::expected<void, zadazi::base::DynError> validate_send_request(const E2eSendRequest& request) {
  if (auto reserved = check_reserved_extra_children(request.extra_children); !reserved)
    return std::unexpected(std::move(reserved.error()));
  if (request.expected_peer_identity && (!request.peer || request.to.server == JidServer::Group))
    return std::unexpected(make_error("expected identity requires an individual peer send"));
  if (request.message_id && request.message_id->empty())
    return std::unexpected(make_error("message ID must not be empty"));
  const Message& m = *request.message;
  const bool bundle = static_cast<bool>(m.group_history_message);
  const bool notice = static_cast<bool>(m.field102);
  if (zadazi::messages::message_has_group_history(m) &&
      ((!bundle && !notice) || (bundle && !request.group_direct_audience) ||
       (notice && !request.group_history_authorized)))
    return std::unexpected(make_error("group history requires the add-with-history API and its authorized audience"));
  return {};
}

std::expected<RoutedRecipient, zadazi::base::DynError> route_recipient(const Jid& to, const Message& message) {
  if (is_status_broadcast(to)) {
    const auto& reaction = message.reaction_message;
    if (!reaction || !reaction->key || !reaction->key->participant)
      return std::unexpected(make_error(zadazi::base::StaticText::from_static(kStatusReactionOnly)));
    auto author = zadazi::binary::parse_jid(*reaction->key->participant);
    if (!author || (author->server != JidServer::Pn && author->server != JidServer::Lid))
      return std::unexpected(make_error(zadazi::base::StaticText::from_static(kStatusReactionOnly)));
    return RoutedRecipient{std::move(*author), true};
  }
  if (to.server == JidServer::Newsletter)
    return std::unexpected(
        make_error("newsletter JIDs are not valid on the E2E send path; use newsletter().edit_message/revoke_message "
                   "(pin is unsupported on channels)"));
  return RoutedRecipient{to, false};
}

std::expected<SendTarget, zadazi::base::DynError> choose_send_target(const E2eSendRequest& request,
                                                                     const RoutedRecipient& routed) {
  const bool group = routed.jid.server == JidServer::Group;
  if (request.peer && !group) return SendTarget::Peer;
  if (request.group_direct_audience) {
    if (group) return SendTarget::GroupDirect;
    return std::unexpected(make_error("group-direct fanout requires a group JID"));
  }
  return group ? SendTarget::Group : SendTarget::Direct;
}

std::optional<std::string> own_revoke_target_id(const Message& message) {
  const auto& control = message.protocol_message;
  if (!control || !control->type || *control->type != message_schema::ControlMessage::REVOKE) return std::nullopt;
  if (!control->key || !control->key->from_me.value_or(false) || !control->key->id) return std::nullopt;
  return *control->key->id;
}

}  // namespace orvalis::send
