#include "zadazi/send/retry_resend.h"

#include <fmt/format.h>

#include <algorithm>

#include "message_schema/message.schema.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/send/fanout_encrypt.h"
#include "zadazi/send/padding.h"

namespace zadazi::send {

namespace {

using base::DynError;
using binary::Jid;
using binary::JidServer;
using runtime::Task;

bool is_user_address(const Jid& j) noexcept {
  if (j.user.view().empty()) return false;
  switch (j.server) {
    case JidServer::Pn:
    case JidServer::Lid:
    case JidServer::Hosted:
    case JidServer::HostedLid:
    case JidServer::Bot:
      return true;
    default:
      return false;
  }
}

std::expected<void, DynError> refuse(base::StaticText text) { return std::unexpected(base::make_error(text)); }

}  // namespace

std::expected<void, DynError> validate_retry_target(const RetryTarget& target, const Jid& device) {
  if (!is_user_address(device)) return refuse("pairwise retry encryption target must be a user device JID");
  if (target.kind == RetryTarget::Kind::Participant) {
    if (!is_user_address(target.participant)) return refuse("participant retry target must be a user device JID");
    const Jid& d = target.destination;
    if (d.server == JidServer::Group) {
      if (target.mode == RetryAddressingMode::None) return refuse("group retry requires an addressing mode");
      return {};
    }
    if (d.server == JidServer::Broadcast) {
      if (d.user.view() == "status") return refuse("participant retry destination must be a group or broadcast list");
      if (target.mode != RetryAddressingMode::None)
        return refuse("broadcast retry must not carry a group addressing mode");
      return {};
    }
    return refuse("participant retry destination must be a group or broadcast list");
  }
  if (!is_user_address(target.destination)) return refuse("direct retry destination must be a user JID");
  if (target.recipient && !is_user_address(*target.recipient))
    return refuse("direct retry recipient must be a user JID");
  return {};
}

RetryTarget retry_target_for(const RetryResendRequest& r) {
  RetryTarget t;
  switch (r.route) {
    case RetryRoute::Direct:
    case RetryRoute::Status:
      t.kind = RetryTarget::Kind::Direct;
      t.destination = r.addressee;
      t.recipient = r.recipient;
      break;
    case RetryRoute::Group:
      t.kind = RetryTarget::Kind::Participant;
      t.destination = r.chat;
      t.participant = r.addressee;
      t.mode = r.group_routing && r.group_routing->addressing_mode == group_routing::AddressingMode::Lid
                   ? RetryAddressingMode::Lid
                   : RetryAddressingMode::Pn;
      break;
    case RetryRoute::BroadcastList:
      t.kind = RetryTarget::Kind::Participant;
      t.destination = r.chat;
      t.participant = r.addressee;
      t.mode = RetryAddressingMode::None;
      break;
  }
  return t;
}

Task<std::expected<binary::Node, DynError>> encrypt_retry_resend(
    SendStores& stores, SendingIdentityRole role, const message_schema::ADVSignedDeviceIdentity* adv_identity,
    const RetryResendRequest& r) {
  if (r.route == RetryRoute::Status)
    co_return std::unexpected(base::make_error("a status retry is resent through the group encryption"));
  const std::optional<EditAttribute> edit = send_kind(r.message);
  const RetryTarget target = retry_target_for(r);
  if (role == SendingIdentityRole::Unknown)
    co_return std::unexpected(base::make_error("unknown sending identity role"));
  if (r.message_id.empty()) co_return std::unexpected(base::make_error("retry message ID must not be empty"));
  if (r.retry_count < 1 || r.retry_count >= kMaxRetryCount)
    co_return std::unexpected(
        base::make_error("retry count {} must be in 1..{}", static_cast<unsigned>(r.retry_count), kMaxRetryCount));
  if (auto valid = validate_retry_target(target, r.device); !valid) co_return std::unexpected(std::move(valid.error()));

  const std::vector<std::uint8_t> plaintext =
      r.plaintext ? pad_encoded_message_with_context(*r.plaintext, nullptr) : marshal_padded_message(r.message);
  const SessionAddress address = session_address_of(r.device);
  if (role == SendingIdentityRole::Companion && adv_identity == nullptr) {
    // The pre-key message would go out without the account's identity: refuse before the chain moves.
    auto pre_key = co_await libsignal::protocol::pairwise_retry_preflight(address, stores.sessions());
    if (!pre_key) co_return std::unexpected(base::make_error("{}", pre_key.error().message()));
    if (*pre_key)
      co_return std::unexpected(base::make_error(
          "pairwise retry pkmsg requires <device-identity> (account is None); refusing before message_encrypt to "
          "avoid advancing the sender chain"));
  }
  CO_TRY_ASSIGN(ciphertext, co_await pairwise_encrypt(r.device, address, plaintext, stores));

  binary::NodeBuilder enc("enc");
  enc.attr_str_core("v", "2")
      .attr_str_core("type", ciphertext.enc_type)
      .attr_string_core("count", std::to_string(r.retry_count));
  if (const auto media = messages::message_media_type(r.message)) enc.attr_str_core("mediatype", *media);
  if (hide_decrypt_fail(r.message, edit)) enc.attr_str_core("decrypt-fail", "hide");
  std::vector<binary::Node> children;
  children.push_back(enc.bytes_content(std::move(ciphertext.ciphertext)).build());
  if (ciphertext.pkmsg) {
    CO_TRY_ASSIGN(identity,
                  messages::device_identity_node_for_role(true, adv_identity, static_cast<std::uint8_t>(role)));
    if (identity)
      children.push_back(binary::NodeBuilder("device-identity").bytes_content(std::move(*identity)).build());
  }
  if (auto meta = messages::build_meta_node(r.message)) children.push_back(std::move(*meta));

  binary::NodeBuilder stanza("message");
  if (target.kind == RetryTarget::Kind::Participant) {
    stanza.attr_to(target.destination).attr_jid_core("participant", target.participant);
    if (target.mode != RetryAddressingMode::None)
      stanza.attr_str_core("addressing_mode", target.mode == RetryAddressingMode::Lid ? "lid" : "pn");
  } else {
    stanza.attr_to(target.destination);
    if (target.recipient) stanza.attr_jid_core("recipient", *target.recipient);
  }
  stanza.attr_str_core("id", r.message_id).attr_str_core("type", messages::message_stanza_type(r.message));
  if (edit)
    if (const auto text = edit->text()) stanza.attr_str_core("edit", *text);
  co_return stanza.children(std::move(children)).build();
}

Task<std::expected<GroupEncryptOutput, DynError>> encrypt_status_retry(
    runtime::Runtime& runtime, ClientContext& context, SendStores& stores,
    const message_schema::ADVSignedDeviceIdentity* adv_identity, const std::optional<Jid>& own_pn,
    const std::optional<Jid>& own_lid, const group_routing::GroupRoutingInfo& status_routing,
    const RetryResendRequest& r) {
  if (!own_pn) co_return std::unexpected(base::make_error("client is not logged in"));
  if (!own_lid) co_return std::unexpected(base::make_error("cannot retransmit status without a device LID"));
  const auto same_device = [&](const Jid& own) {
    return r.device.user.view() == own.user.view() && r.device.device == own.device;
  };
  if (same_device(*own_pn) || same_device(*own_lid))
    co_return std::unexpected(base::make_error("cannot retransmit a status to the sending device itself"));
  GroupEncryptRequest request{.targets = std::vector<Jid>{r.device},
                              .routing = status_routing,
                              .own_pn = *own_pn,
                              .own_lid = own_lid,
                              .chat = r.chat,
                              .message = r.message,
                              .id = r.message_id,
                              .adv_identity = adv_identity,
                              .edit = send_kind(r.message),
                              .encoded = r.plaintext,
                              .distribution_required = true};
  co_return co_await encrypt_group_message(runtime, context, stores, std::move(request));
}

bool jid_matches_with_lid_aliases(const Jid& a, const Jid& b, const group_routing::GroupRoutingInfo& routing) {
  return group_routing::matches_with_lid_aliases(a, b, &routing);
}

bool retry_requester_is_participant(const group_routing::GroupRoutingInfo* routing, const Jid& requester) {
  if (routing == nullptr) return false;
  return std::any_of(routing->participants.begin(), routing->participants.end(),
                     [&](const Jid& p) { return jid_matches_with_lid_aliases(requester, p, *routing); });
}

}  // namespace zadazi::send
