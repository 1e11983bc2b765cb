#include "orvalis/send/group_repair.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "internal/client_send_context.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/core/client_error.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/send/e2e_send.h"
#include "orvalis/send/phash_mismatch.h"
#include "orvalis/send/send_primitives.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/store/ab_props.h"
#include "zadazi/store/change_journal.h"
#include "zadazi/store/device_topology.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::send {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::runtime::Task;

using Done = std::expected<void, DynError>;

std::uint64_t repair_generation(const Client& client) {
  return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
}

// Both journals can still tell whether anything changed since the plan's versions.
bool versions_covered(Client& client, const RepairPlan& plan) {
  if (!plan.registry_version.present || !plan.lid_pn_version.present) return false;
  if (client.caches().topology()->changed_since(plan.registry_version.sequence, {})) return false;
  return client.caches().lid_pn()->journal()->is_current_any(plan.lid_pn_version.sequence);
}

bool listed(const std::vector<Jid>& devices, const Jid& d) {
  return std::find(devices.begin(), devices.end(), d) != devices.end();
}

}  // namespace

std::chrono::nanoseconds repair_window(const std::optional<std::string>& minutes) {
  std::int64_t value = 5;
  if (minutes)
    if (const auto parsed = zadazi::store::parse_ab_prop_int(*minutes)) value = *parsed;
  if (value < 1) return std::chrono::seconds(300);
  constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::int64_t>::max() / (60LL * 1'000'000'000LL);
  if (value > kMaxMinutes) return std::chrono::nanoseconds::max();
  return std::chrono::minutes(value);
}

RepairPlan current_repair_versions(Client& client) {
  RepairPlan plan;
  plan.registry_version = {true, client.caches().topology()->version()};
  const auto lid_pn = client.caches().lid_pn()->journal()->snapshot();
  plan.lid_pn_version = {lid_pn.has_value(), lid_pn.value_or(0)};
  return plan;
}

Task<bool> device_user_unchanged(const RepairPlan& plan, Client& client, std::string user) {
  auto& lid_pn = *client.caches().lid_pn();
  const auto pn = co_await lid_pn.get_pn_for_lid(user);
  const auto lid = co_await lid_pn.get_lid_for_pn(user);
  // Each side of a mapping must point back at this user, or the identity moved since.
  if (pn) {
    const auto back = co_await lid_pn.get_lid_for_pn(*pn);
    if (!back || *back != user) co_return false;
  }
  if (lid) {
    const auto back = co_await lid_pn.get_pn_for_lid(*lid);
    if (!back || *back != user) co_return false;
  }
  std::vector<std::string_view> keys{user};
  if (pn) keys.push_back(*pn);
  if (lid) keys.push_back(*lid);
  if (!plan.registry_version.present || !plan.lid_pn_version.present) co_return false;
  const auto hashes = zadazi::store::topology_key_hashes(keys);
  if (client.caches().topology()->changed_since(plan.registry_version.sequence, hashes)) co_return false;
  co_return lid_pn.journal()->is_current(plan.lid_pn_version.sequence, keys, false);
}

Task<Done> repair_group_send(std::shared_ptr<const RepairPlan> plan_ptr, Client& client,
                             std::shared_ptr<GroupRefreshRegistry> registry, Jid group, std::string message_id,
                             std::uint64_t generation) {
  const RepairPlan& plan = *plan_ptr;
  if (auto socket = client.noise_socket(); !socket) co_return std::unexpected(DynError(std::move(socket.error())));

  // A fresh view of the members' devices, then only while nothing the send relied on has gone from view.
  const bool refreshed = co_await await_group_device_refresh(client, registry, group, generation);
  if (!refreshed || !versions_covered(client, plan)) co_return Done{};

  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.pn) co_return std::unexpected(DynError(client::ClientError::not_logged_in()));
  if (plan.lid_addressing && !snapshot->row.lid)
    co_return std::unexpected(DynError(client::ClientError::not_logged_in()));
  const Jid own_pn = *snapshot->row.pn;
  const std::optional<Jid> own_lid = snapshot->row.lid;
  const Jid sending = plan.lid_addressing ? *own_lid : own_pn;

  auto info = co_await client::query_group_info_cached(client, group, false);
  if (!info) co_return std::unexpected(DynError(std::move(info.error())));

  // Members who joined after the send, or whom it did not address, are not the repair's to reach.
  const std::vector<Jid>& sent = *plan.sent_devices;
  std::unordered_set<std::string> addressed;
  for (const Jid& d : sent) addressed.emplace(d.to_non_ad().user.view());
  zadazi::store::GroupRoutingInfo pruned = **info;
  std::vector<std::string> leave;
  for (const Jid& p : pruned.participants)
    if (!addressed.contains(std::string(p.user.view()))) leave.emplace_back(p.user.view());
  std::vector<std::string_view> leave_views(leave.begin(), leave.end());
  pruned.remove_participants(leave_views);

  auto* link = client::client_devices(client);
  if (!link || !link->sync) co_return std::unexpected(make_error("no device registry is installed on this client"));
  auto resolved = co_await link->sync->resolve_participant_devices(pruned, sending, false);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::vector<Jid> missed;
  for (const Jid& d : resolved->first)
    if (!listed(sent, d)) missed.push_back(d);
  if (missed.empty()) co_return Done{};
  // A missed device is there because its user's list changed since the send: the users are checked
  // against the view this repair resolved from, so only a change during the repair drops a device.
  RepairPlan view = plan;
  const RepairPlan resolved_at = current_repair_versions(client);
  view.registry_version = resolved_at.registry_version;
  view.lid_pn_version = resolved_at.lid_pn_version;

  auto* cache = client::sent_message_cache(client);
  if (!cache) co_return Done{};
  auto kept = co_await cache->peek_sent_payload(group, message_id);
  if (!kept) co_return Done{};
  auto decoded = message_schema::Message::decode(kept->span());
  if (!decoded) co_return std::unexpected(make_error("kept message {} does not decode", message_id));
  const message_schema::Message& message = *decoded;

  const auto edit = zadazi::send::send_kind(message);
  const bool hide = zadazi::send::hide_decrypt_fail(message, edit);
  const auto media_type = zadazi::messages::message_media_type(message);

  // The payloads: the message's own context (with the send's secret) or the kept bytes as they are.
  std::optional<message_schema::MessageContextInfo> context;
  std::vector<std::uint8_t> inner;
  std::span<const std::uint8_t> inner_view = kept->span();
  if (message.message_context_info) {
    message_schema::Message copy = message.deep_clone();
    context = std::move(*copy.message_context_info);
    copy.message_context_info.reset();
    inner = copy.encode_to_vec();
    inner_view = inner;
  }
  if (plan.message_secret) {
    if (!context) context.emplace();
    context->message_secret = std::string(plan.message_secret->begin(), plan.message_secret->end());
  }
  const auto payloads = zadazi::send::encode_dm_payloads(group, inner_view, context ? &*context : nullptr);

  zadazi::binary::sort_and_dedup_jids(missed);
  const auto arranged = zadazi::send::dm_recipient_devices(std::move(missed), own_pn, own_lid);
  const std::vector<Jid>& devices = arranged.devices();
  std::vector<Jid> lid_forms;
  lid_forms.reserve(devices.size());
  for (const Jid& d : devices) lid_forms.push_back(co_await client.signal_operations().resolve_lid_jid(d));

  if (auto sessions = co_await client::ensure_e2e_sessions_for(client, lid_forms); !sessions)
    co_return std::unexpected(std::move(sessions.error()));

  std::vector<Jid> lock_list = lid_forms;
  extend_with_user_jids_of_devices(lock_list);
  auto locks = co_await lock_device_sessions(client, std::move(lock_list));
  if (!versions_covered(client, plan)) co_return Done{};

  auto stores = send_internal::ClientSendStores::of(client);
  if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
  send_internal::ClientSendContext send_context(client);
  std::vector<Node> copies;
  std::size_t counted = 0;
  bool any_pkmsg = false;
  const std::size_t split = arranged.recipient_count();
  for (int batch = 0; batch < 2; ++batch) {
    const std::size_t begin = batch == 0 ? 0 : split;
    const std::size_t end = batch == 0 ? split : devices.size();
    std::vector<Jid> keep, keep_lid;
    for (std::size_t i = begin; i < end; ++i) {
      bool fresh = co_await device_user_unchanged(view, client, std::string(devices[i].user.view()));
      if (fresh && lid_forms[i].user.view() != devices[i].user.view())
        fresh = co_await device_user_unchanged(view, client, std::string(lid_forms[i].user.view()));
      if (!fresh) continue;
      keep.push_back(devices[i]);
      keep_lid.push_back(lid_forms[i]);
    }
    counted += keep.size();
    if (keep.empty()) continue;
    const auto& payload = batch == 0 ? payloads.recipient : payloads.own;
    auto summary = co_await zadazi::send::encrypt_for_devices(
        send_context, *client.runtime(), *stores, keep, std::span<const Jid>(keep_lid), payload, media_type, hide,
        copies);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    any_pkmsg = any_pkmsg || summary->any_pkmsg;
  }
  locks.reset();
  if (counted == 0) co_return Done{};
  if (copies.empty()) co_return std::unexpected(make_error("group repair could not encrypt for any missed device"));

  if (auto committed = co_await client::flush_signal_state(client); !committed)
    co_return std::unexpected(DynError(std::move(committed.error())));

  // A user whose devices or mapping moved while the copies were made loses its copy.
  std::vector<Node> fresh_copies;
  for (Node& to : copies) {
    const auto text = to.attr_string_owned("jid");
    if (!text) continue;
    auto jid = zadazi::binary::parse_jid(std::string_view(*text));
    if (!jid) continue;
    if (co_await device_user_unchanged(view, client, std::string(jid->user.view())))
      fresh_copies.push_back(std::move(to));
  }
  if (fresh_copies.empty()) co_return Done{};

  const auto role = persistence::sending_identity_role(client.persistence());
  std::optional<message_schema::ADVSignedDeviceIdentity> adv;
  if (snapshot->row.account)
    if (auto account = message_schema::ADVSignedDeviceIdentity::decode(*snapshot->row.account))
      adv = std::move(*account);
  auto identity = zadazi::messages::device_identity_node_for_role(any_pkmsg, adv ? &*adv : nullptr,
                                                                  static_cast<std::uint8_t>(role));
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  std::vector<Node> children;
  children.push_back(zadazi::binary::NodeBuilder("participants").children(std::move(fresh_copies)).build());
  zadazi::binary::NodeBuilder enc("enc");
  enc.attr_str_core("v", "2").attr_str_core("type", "skmsg");
  if (media_type) enc.attr_str_core("mediatype", *media_type);
  children.push_back(std::move(enc).build());
  if (*identity) children.push_back(zadazi::binary::NodeBuilder("device-identity").bytes_content(std::move(**identity)).build());
  zadazi::binary::NodeBuilder stanza("message");
  stanza.attr_str_core("id", message_id)
      .attr_jid_core("to", group)
      .attr_str_core("type", zadazi::messages::message_stanza_type(message))
      .attr_str_core("addressing_mode", plan.lid_addressing ? "lid" : "pn")
      .attr_str_core("device_fanout", "false");
  if (edit)
    if (const auto text = edit->text()) stanza.attr_str_core("edit", *text);
  const Node built = std::move(stanza).children(std::move(children)).build();

  if (repair_generation(client) != generation) co_return Done{};
  auto written = co_await send_node(client, built, nullptr);
  if (!written) co_return std::unexpected(DynError(std::move(written.error())));
  co_return Done{};
}

}  // namespace orvalis::send
