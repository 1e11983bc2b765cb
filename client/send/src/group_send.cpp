#include <algorithm>
#include <utility>

#include "internal/client_send_context.h"
#include "internal/prepared_send.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/own_sender_key.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/core/client_error.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/sender_key_tracking.h"
#include "orvalis/persistence/skdm_targets.h"
#include "orvalis/store/store_error.h"
#include "platform/log/log.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/send/group_encrypt.h"
#include "zadazi/send/resolved_devices.h"
#include "zadazi/store/device_topology.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::send_internal {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::store::GroupRoutingInfo;
using zadazi::store::SharedGroupRoutingInfo;

constexpr std::string_view kSendLog = "orvalis::send";

bool is_hosted(const Jid& j) noexcept {
  return j.device == 99 || j.server == JidServer::Hosted || j.server == JidServer::HostedLid;
}
bool same_device(const Jid& a, const Jid& b) noexcept {
  return a.user.view() == b.user.view() && a.server == b.server && a.device == b.device;
}

// Every participant device but the sending one, device 99 and hosted devices, in order.
std::vector<Jid> all_but_sender(const std::vector<Jid>& devices, const Jid& sending) {
  std::vector<Jid> out;
  out.reserve(devices.size());
  for (const Jid& d : devices)
    if (!same_device(d, sending) && !is_hosted(d)) out.push_back(d);
  return out;
}

// The record itself when the sending identity's user is a participant, else a copy with it appended.
SharedGroupRoutingInfo with_participant(const SharedGroupRoutingInfo& info, const Jid& sending) {
  const auto listed = std::any_of(info->participants.begin(), info->participants.end(),
                                  [&](const Jid& p) { return p.user.view() == sending.user.view(); });
  if (listed) return info;
  auto copy = std::make_shared<GroupRoutingInfo>(*info);
  copy->participants.push_back(sending.to_non_ad());
  return copy;
}

struct Own {
  Jid pn;
  Jid lid;
  std::optional<message_schema::ADVSignedDeviceIdentity> adv;
};

std::expected<Own, DynError> own_identities(Client& client) {
  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.pn) return std::unexpected(DynError(client::ClientError::not_logged_in()));
  if (!snapshot->row.lid) return std::unexpected(make_error("LID not set, cannot send to group"));
  Own own{*snapshot->row.pn, *snapshot->row.lid, std::nullopt};
  if (snapshot->row.account)
    if (auto decoded = message_schema::ADVSignedDeviceIdentity::decode(*snapshot->row.account))
      own.adv = std::move(*decoded);
  return own;
}

bool only_own(std::span<const Jid> devices, const Own& own) {
  return persistence::jids_all_match_user(devices, own.pn.user.view(), own.lid.user.view());
}

Task<std::expected<std::vector<Jid>, DynError>> participant_devices(Client& client, const GroupRoutingInfo& info,
                                                                    const Jid& sending, bool refresh) {
  auto* link = client::client_devices(client);
  if (!link || !link->sync) co_return std::unexpected(make_error("no device registry is installed on this client"));
  auto got = co_await link->sync->resolve_participant_devices(info, sending, refresh);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->first);
}

Task<std::expected<void, DynError>> reset_tracking(Client& client, const std::string& group) {
  auto tracking = sender_key_tracking(client);
  auto reset = co_await tracking.reset_sender_key_device_tracking(group);
  if (!reset) co_return std::unexpected(make_error(std::move(reset.error())));
  co_return std::expected<void, DynError>{};
}

// The group's tracking rows, read through the client's sender-key device cache.
Task<zadazi::store::SharedDeviceMap> tracking_map(Client& client, const std::string& group) {
  auto read = [store = client.persistence().backend(), group]() -> Task<zadazi::store::SenderKeyRowsResult> {
    if (!store) co_return std::unexpected(std::string("no protocol store behind the client"));
    auto rows = co_await store->get_sender_key_devices(group);
    if (!rows) co_return std::unexpected(store::error_chain(rows.error()));
    std::vector<zadazi::store::SenderKeyDeviceRow> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back({std::string(*r.device), r.has_key});
    co_return out;
  };
  co_return co_await client.caches().sender_key_devices().get_or_load(group, std::move(read));
}

Task<std::expected<client::OwnSenderKeyStatus, DynError>> check_key(
    Client& client, const zadazi::libsignal::core::SenderKeyName& name) {
  auto status = co_await client::check_own_sender_key(client, name);
  if (!status) co_return std::unexpected(make_error(status.error().message));
  co_return *status;
}

bool sender_key_missing(const DynError& error) {
  using zadazi::libsignal::protocol::SignalProtocolError;
  const auto* signal = zadazi::base::find_in_chain<SignalProtocolError>(error);
  return signal != nullptr && signal->kind() == SignalProtocolError::Kind::SenderKeyStateMissing;
}

// The core's group encryption over the client's stores, for one set of devices and targets.
struct Encryption {
  Client& client;
  const GroupArgs& args;
  const Own& own;
  const GroupRoutingInfo& routing;
  std::optional<std::span<const std::uint8_t>> encoded;

  Task<std::expected<zadazi::send::GroupEncryptOutput, DynError>> run(const std::vector<Jid>& devices,
                                                                      std::vector<Jid> targets) const {
    auto stores = ClientSendStores::of(client);
    if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
    ClientSendContext context(client);
    zadazi::send::ResolvedDevices resolved(devices);
    zadazi::send::GroupEncryptRequest request{.targets = std::move(targets),
                                              .routing = routing,
                                              .own_pn = own.pn,
                                              .own_lid = own.lid,
                                              .chat = args.group,
                                              .message = *args.message,
                                              .id = args.id,
                                              .extra_nodes = args.extra_children,
                                              .adv_identity = own.adv ? &*own.adv : nullptr,
                                              .resolved = &resolved,
                                              .edit = args.edit_kind,
                                              .encoded = encoded};
    co_return co_await zadazi::send::encrypt_group_message(*client.runtime(), context, *stores, std::move(request));
  }
};

}  // namespace

Task<std::shared_ptr<void>> lock_group_sender_key(Client& client, const std::string& group) {
  // One asynchronous mutex per group, kept in the Signal cache's table of named locks under a name no
  // sender key can have.
  co_return co_await hold_lock(client.caches().signal_cache()->sender_key_lock(group + "::group-send"));
}

persistence::SenderKeyTracking sender_key_tracking(Client& client) {
  std::shared_ptr<zadazi::store::SenderKeyDeviceCache> cache(client.shared_from_this(),
                                                             &client.caches().sender_key_devices());
  auto store = client.persistence().backend();
  return persistence::SenderKeyTracking(client.persistence_ptr(), store, store, std::move(cache),
                                        client.caches().signal_cache());
}

Task<PathResult> group_path(Client& client, GroupArgs args) {
  // 1. Routing information.
  auto info = co_await client::query_group_info_cached(client, args.group, false);
  if (!info) co_return std::unexpected(DynError(std::move(info.error())));
  SharedGroupRoutingInfo group_info = std::move(*info);

  // 2. Both own identities, whatever the group's addressing.
  auto own = own_identities(client);
  if (!own) co_return std::unexpected(std::move(own.error()));

  // 3. Encoded once; the kept record comes before any encryption and its failure does not stop the send.
  std::optional<zadazi::base::Bytes> plaintext;
  if (!args.message->message_context_info) plaintext = zadazi::base::Bytes::from_vector(args.message->encode_to_vec());
  if (!args.skip_sent_record)
    if (auto* cache = client::sent_message_cache(client))
      co_await cache->cache_sent_message(args.group, args.id, *args.message, plaintext);

  // 4. Who sends, under which key name, with which routing record.
  const bool lid_mode = group_info->addressing_mode == zadazi::group_routing::AddressingMode::Lid;
  const Jid sending = lid_mode ? own->lid : own->pn;
  const std::string group_text = zadazi::binary::format_jid(args.group);
  const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(args.group, sending);
  const SharedGroupRoutingInfo routing = with_participant(group_info, sending);

  // 5. Devices up front when the caller wants them fresh.
  std::optional<std::vector<Jid>> devices;
  if (args.skip_device_cache) {
    auto resolved = co_await participant_devices(client, *group_info, sending, true);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    devices = std::move(*resolved);
  }

  // 6. Keep, create or rotate the own sender key; a fresh key resets who is known to hold it.
  std::shared_ptr<void> lock;
  bool forced = false;
  auto status = co_await check_key(client, name);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->usable || status->rotation_due) {
    lock = co_await lock_group_sender_key(client, group_text);
    status = co_await check_key(client, name);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (status->usable && !status->rotation_due) {
      lock.reset();  // another send made one meanwhile
    } else {
      if (auto reset = co_await reset_tracking(client, group_text); !reset)
        co_return std::unexpected(std::move(reset.error()));
      forced = true;
      if (status->rotation_due) {
        platform::log::info(kSendLog, "Periodic sender-key rotation for {} (chain iteration >= {})", group_text,
                            client::kSenderKeyRotationIteration);
        co_await client.caches().signal_cache()->delete_sender_key(name.text());
      }
    }
  }

  // 7. Who gets the distribution message.
  std::vector<Jid> targets;
  if (forced) {
    if (!devices) {
      auto resolved = co_await participant_devices(client, *group_info, sending, false);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      devices = std::move(*resolved);
    }
    targets = all_but_sender(*devices, sending);
  } else {
    bool decided = false;
    if (!devices) {
      auto answer = co_await client::resolve_skdm_targets(client, args.group, group_text, group_info, sending);
      if (answer && !only_own(answer->second, *own)) {
        // Someone else needs the key: decide again under the group's lock, from the stored tracking.
        lock = co_await lock_group_sender_key(client, group_text);
        co_await client.caches().sender_key_devices().invalidate_group(group_text);
        auto again = co_await client::resolve_skdm_targets(client, args.group, group_text, group_info, sending);
        if (again) answer = std::move(again);
        if (only_own(answer->second, *own)) lock.reset();
      }
      if (answer) {
        devices = std::vector<Jid>(*answer->first);
        targets = std::move(answer->second);
        decided = true;
      } else {
        auto resolved = co_await participant_devices(client, *group_info, sending, false);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        devices = std::move(*resolved);
      }
    }
    if (!decided) {
      auto map = co_await tracking_map(client, group_text);
      targets = persistence::skdm_targets(*devices, *map, sending);
    }
  }

  // The recipients are checked against device-list changes from here on: the lists this preparation fetched
  // are the ones the copies are made for.
  const std::uint64_t resolved_version = client.caches().topology()->version();
  auto plan = std::make_shared<send::RepairPlan>(send::current_repair_versions(client));
  plan->registry_version = {true, resolved_version};

  // 8. Encryption by the core.
  std::optional<std::span<const std::uint8_t>> encoded;
  if (plaintext) encoded = std::span<const std::uint8_t>(plaintext->data(), plaintext->size());
  const Encryption encryption{client, args, *own, *routing, encoded};
  auto encrypted = co_await encryption.run(*devices, std::move(targets));

  // 9. A key that vanished between the check and the encryption: once more, under the lock.
  if (!encrypted && sender_key_missing(encrypted.error())) {
    platform::log::warn(kSendLog, "No sender key for group {}, forcing distribution.", group_text);
    if (!lock) lock = co_await lock_group_sender_key(client, group_text);
    auto again = co_await check_key(client, name);
    if (!again) co_return std::unexpected(std::move(again.error()));
    std::optional<persistence::SkdmAnswer> answer;
    if (again->usable) {
      co_await client.caches().sender_key_devices().invalidate_group(group_text);
      answer = co_await client::resolve_skdm_targets(client, args.group, group_text, group_info, sending);
    }
    if (answer) {
      devices = std::vector<Jid>(*answer->first);
      encrypted = co_await encryption.run(*devices, std::move(answer->second));
    } else {
      if (auto reset = co_await reset_tracking(client, group_text); !reset)
        co_return std::unexpected(std::move(reset.error()));
      encrypted = co_await encryption.run(*devices, all_but_sender(*devices, sending));
    }
  }
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));

  // 10. What the tail sends and records.
  PreparedSend prepared;
  prepared.stanza = std::move(encrypted->node);
  prepared.routing_jid = args.group;
  prepared.sender = encrypted->own_sending;
  prepared.message_secret = encrypted->message_secret;
  prepared.phash = std::move(encrypted->phash);
  plan->sent_devices = std::make_shared<const std::vector<Jid>>(*devices);
  plan->message_secret = encrypted->message_secret;
  plan->lid_addressing = lid_mode;
  prepared.repair_plan = std::move(plan);
  prepared.devices = std::move(*devices);
  prepared.checks_connection = true;
  SkdmRecipients recipients{group_text, std::move(encrypted->tracked_targets), resolved_version, routing};
  if (only_own(recipients.devices, *own)) recipients.devices.clear();
  prepared.skdm = std::move(recipients);
  prepared.group_lock = std::move(lock);
  co_return prepared;
}

Task<void> mark_skdm_recipients(Client& client, SkdmRecipients recipients) {
  if (recipients.devices.empty()) co_return;
  auto lease = co_await client::acquire_topology_lease(client);
  auto& topology = *client.caches().topology();
  if (topology.version() != recipients.topology_version) {
    std::vector<std::uint64_t> keys;
    auto& lid_pn = *client.caches().lid_pn();
    for (const Jid& d : recipients.devices) {
      keys.push_back(zadazi::store::topology_key_hash(d.user.view()));
      if (recipients.routing)
        if (const Jid* pn = recipients.routing->pn_for_lid(d.user.view()))
          keys.push_back(zadazi::store::topology_key_hash(pn->user.view()));
      const std::string user(d.user.view());
      auto other =
          d.server == JidServer::Lid ? co_await lid_pn.get_pn_for_lid(user) : co_await lid_pn.get_lid_for_pn(user);
      if (other) keys.push_back(zadazi::store::topology_key_hash(*other));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Resolved from device lists that have changed since: recording them could claim a key never sent.
    if (topology.changed_since(recipients.topology_version, keys)) co_return;
  }
  auto tracking = sender_key_tracking(client);
  auto marked = co_await tracking.update_sender_key_devices(recipients.group, recipients.devices, true, true);
  if (!marked) {
    platform::log::warn(kSendLog, "Failed to update sender key devices for {}: {}", recipients.group,
                        store::error_chain(marked.error()));
    co_await client.caches().sender_key_devices().invalidate_group(recipients.group);
  }
}

}  // namespace orvalis::send_internal
