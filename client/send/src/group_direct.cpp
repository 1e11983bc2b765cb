#include <algorithm>
#include <utility>

#include "internal/prepared_send.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/core/client_error.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/send/e2e_send.h"
#include "zadazi/binary/jid_lists.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/send/retry_resend.h"

namespace orvalis::send_internal {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::runtime::Task;
using zadazi::store::GroupRoutingInfo;

bool hosted_device(const Jid& d) noexcept {
  return d.device == 99 || d.server == JidServer::Hosted || d.server == JidServer::HostedLid;
}

// The audience as the group names its members: each entry's participant, once.
std::expected<std::vector<Jid>, DynError> audience_members(const std::vector<Jid>& audience,
                                                           const GroupRoutingInfo& info) {
  std::vector<Jid> members;
  for (const Jid& entry : audience) {
    const Jid user = entry.to_non_ad();
    const auto found = std::find_if(info.participants.begin(), info.participants.end(), [&](const Jid& p) {
      return zadazi::send::jid_matches_with_lid_aliases(p, user, info);
    });
    if (found == info.participants.end())
      return std::unexpected(make_error("group-direct recipient is no longer a group member"));
    const Jid member = found->to_non_ad();
    const bool known = std::any_of(members.begin(), members.end(), [&](const Jid& m) {
      return zadazi::send::jid_matches_with_lid_aliases(m, member, info);
    });
    if (!known) members.push_back(member);
  }
  return members;
}

// Every queried user came back with a device of its own that can receive a copy.
bool devices_cover(const std::vector<Jid>& users, const std::vector<Jid>& devices) {
  return std::all_of(users.begin(), users.end(), [&](const Jid& u) {
    return std::any_of(devices.begin(), devices.end(), [&](const Jid& d) {
      return d.user.view() == u.user.view() && d.server == u.server && !hosted_device(d);
    });
  });
}

}  // namespace

Task<PathResult> group_direct_path(Client& client, GroupDirectArgs args, const send::SendPath& path) {
  const bool users_only = std::all_of(args.audience.begin(), args.audience.end(), [](const Jid& j) {
    return j.server == JidServer::Pn || j.server == JidServer::Lid;
  });
  if (args.audience.empty() || !users_only)
    co_return std::unexpected(make_error("group-direct audience must contain user JIDs"));

  auto info = co_await client::query_group_info_cached(client, args.group, false);
  if (!info) co_return std::unexpected(DynError(std::move(info.error())));
  const GroupRoutingInfo& group = **info;

  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.pn) co_return std::unexpected(DynError(client::ClientError::not_logged_in()));
  if (!snapshot->row.lid) co_return std::unexpected(make_error("LID not set, cannot send to group"));
  const Jid own_pn = *snapshot->row.pn;
  const Jid own_lid = *snapshot->row.lid;
  const bool lid_mode = group.addressing_mode == zadazi::group_routing::AddressingMode::Lid;

  auto members = audience_members(args.audience, group);
  if (!members) co_return std::unexpected(std::move(members.error()));

  // Devices are asked for by phone number where the group's table knows it.
  std::vector<Jid> users;
  for (const Jid& m : *members) {
    const Jid* pn = m.server == JidServer::Lid ? group.pn_for_lid(m.user.view()) : nullptr;
    users.push_back(pn ? pn->to_non_ad() : m);
  }
  users.push_back(own_pn.to_non_ad());
  zadazi::binary::jids_sort_dedup(users);
  auto fetched = co_await client::get_user_devices(client, users);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!devices_cover(users, *fetched))
    co_return std::unexpected(make_error("group history device resolution omitted a requested identity"));

  std::vector<Jid> devices;
  devices.reserve(fetched->size());
  for (Jid d : *fetched) {
    if (lid_mode) {
      if (d.user.view() == own_pn.user.view() && d.server == own_pn.server) {
        const auto device = d.device;
        d = own_lid.to_non_ad();
        d.device = device;
      } else {
        d = group.to_lid_jid(std::move(d));
      }
    }
    if (!hosted_device(d)) devices.push_back(std::move(d));
  }
  zadazi::binary::jids_sort_dedup(devices);

  // Encoded once; kept for retries whatever comes next.
  std::optional<zadazi::base::Bytes> plaintext;
  if (!args.message->message_context_info) plaintext = zadazi::base::Bytes::from_vector(args.message->encode_to_vec());
  if (auto* cache = client::sent_message_cache(client))
    co_await cache->cache_sent_message(args.group, args.id, *args.message, plaintext);

  if (auto sessions = co_await client::ensure_e2e_sessions_for(client, devices); !sessions)
    co_return std::unexpected(std::move(sessions.error()));
  std::vector<Jid> lock_list = devices;
  send::extend_with_user_jids_of_devices(lock_list);
  auto locks = co_await send::lock_device_sessions(client, std::move(lock_list));

  send::DirectFanoutInput input{own_pn,  own_lid,        args.group,          std::move(args.extra_children),
                                args.id, args.message,   devices,             args.edit_kind,
                                std::move(plaintext)};
  auto encrypted = co_await path.direct_fanout(client, std::move(input));
  locks.reset();
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));

  Node stanza = std::move(encrypted->stanza);
  const auto* children = stanza.children();
  const bool fanned_out = children && std::any_of(children->begin(), children->end(),
                                                  [](const Node& n) { return n.tag == std::string_view("participants"); });
  if (!fanned_out) co_return std::unexpected(make_error("group-direct message lost its participant fanout"));
  stanza.attrs.insert_static_text("addressing_mode", lid_mode ? "lid" : "pn");
  zadazi::binary::NodeBuilder enc("enc");
  enc.attr_str_core("v", "2").attr_str_core("type", "skmsg");
  if (const auto media = zadazi::messages::message_media_type(*args.message)) enc.attr_str_core("mediatype", *media);
  std::get<std::vector<Node>>(stanza.content).push_back(enc.build());

  PreparedSend prepared;
  prepared.stanza = std::move(stanza);
  prepared.routing_jid = args.group;
  prepared.sender = lid_mode ? own_lid : own_pn;
  prepared.message_secret = encrypted->message_secret;
  prepared.devices = std::move(devices);
  prepared.checks_connection = true;
  co_return prepared;
}

}  // namespace orvalis::send_internal
