#include "orvalis/send/e2e_send.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/client_send_context.h"
#include "internal/prepared_send.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/msg_secret_buffer.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/send/send_primitives.h"
#include "orvalis/send/tc_tokens.h"
#include "platform/log/log.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/messages/message_secret.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/send/fanout_encrypt.h"
#include "zadazi/send/padding.h"

namespace orvalis::send {

namespace {

using client::Client;
using message_schema::Message;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::runtime::Task;

using send_internal::PathResult;
using send_internal::PreparedSend;

struct OwnIdentity {
  Jid pn;
  std::optional<Jid> lid;
};

std::expected<OwnIdentity, DynError> own_identity(Client& client) {
  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.pn) return std::unexpected(DynError(client::ClientError::not_logged_in()));
  return OwnIdentity{*snapshot->row.pn, snapshot->row.lid};
}

std::uint64_t connection_generation(Client& client) { return client.lifecycle().generation_cell()->load(); }

struct DirectArgs {
  std::vector<Node> extra_children;
  std::optional<EditKind> edit_kind;
  Jid recipient;
  std::shared_ptr<const Message> message;
  std::string id;
  std::int64_t timestamp = 0;
  std::optional<Jid>* sender_out = nullptr;
  bool status_reaction = false;
  bool skip_device_cache = false;
  bool skip_sent_record = false;
};

Task<PathResult> direct_path(Client& client, DirectArgs args, const SendPath& path) {
  const Message& message = *args.message;
  // Encoded once: the kept record and the fan-out share the buffer.
  std::optional<zadazi::base::Bytes> plaintext;
  if (!message.message_context_info) plaintext = zadazi::base::Bytes::from_vector(message.encode_to_vec());

  if (!args.skip_sent_record) {
    if (auto* cache = client::sent_message_cache(client)) {
      const Jid chat = args.status_reaction ? status_broadcast_jid() : args.recipient;
      co_await cache->cache_sent_message(chat, args.id, message, plaintext);
    }
  }

  auto own = own_identity(client);
  if (!own) co_return std::unexpected(std::move(own.error()));
  if (args.sender_out) {
    if (zadazi::send::is_bot_address(args.recipient)) {
      if (!own->lid) co_return std::unexpected(DynError(client::ClientError::not_logged_in()));
      *args.sender_out = *own->lid;
    } else {
      *args.sender_out = own->pn;
    }
  }

  auto* link = client::client_devices(client);
  if (!link || !link->dm) co_return std::unexpected(make_error("no device registry is installed on this client"));

  const Jid session_jid = co_await client::one_to_one_chat_jid(client, args.recipient.to_non_ad());
  const Jid routing_jid = session_jid.server == JidServer::Lid || args.recipient.server == JidServer::Lid
                              ? session_jid.to_non_ad()
                              : args.recipient.to_non_ad();

  devices::DmTarget target;
  target.own_pn = own->pn;
  target.own_lid = own->lid;
  target.recipient = routing_jid;
  target.send_target = session_jid;
  target.refresh = args.skip_device_cache;
  auto fanout = co_await link->dm->resolve_dm_devices(std::move(target));
  if (!fanout) co_return std::unexpected(std::move(fanout.error()));
  std::vector<Jid> devices = (*fanout)->devices;

  if (auto sessions = co_await client::ensure_e2e_sessions_for(client, devices); !sessions)
    co_return std::unexpected(std::move(sessions.error()));

  bool issue_token = false;
  if (!args.status_reaction) {
    issue_token = co_await resolve_privacy_token(client, args.recipient, args.timestamp, args.extra_children);
    if (issue_token)
      platform::log::debug(kTcTokenLog, "Scheduled tc token issuance after send for {}",
                           zadazi::binary::redacted_jid(args.recipient.parts()));
  }

  // The devices and, before each companion, its user's device 0: one sorted list, each address once, so the
  // same lock is never taken twice and every taker goes in the same order.
  std::vector<Jid> lock_list = devices;
  extend_with_user_jids_of_devices(lock_list);
  auto locks = co_await lock_device_sessions(client, std::move(lock_list));

  DirectFanoutInput input{
      own->pn, own->lid,       routing_jid,         std::move(args.extra_children), args.id, args.message,
      devices, args.edit_kind, std::move(plaintext)};
  auto encrypted = co_await path.direct_fanout(client, std::move(input));
  locks.reset();
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));

  PreparedSend prepared;
  prepared.stanza = std::move(encrypted->stanza);
  prepared.routing_jid = routing_jid;
  prepared.message_secret = encrypted->message_secret;
  prepared.phash = std::move(encrypted->phash);
  prepared.devices = std::move(devices);
  if (!args.status_reaction) prepared.skipped = std::move(encrypted->skipped);
  prepared.issue_token_after = issue_token;
  co_return prepared;
}

// One own device: its session locks (device 0 first), the caller's proof of its identity, one pairwise copy.
Task<PathResult> peer_path(Client& client, const Jid& device, const Message& message, std::string_view id,
                           const std::optional<std::array<std::uint8_t, 32>>& expected_identity) {
  const Jid device_lid = co_await client.signal_operations().resolve_lid_jid(device);
  const auto address = message::signal_address_of(device_lid);
  message::AddressLock primary_lock;
  if (device_lid.device != 0)
    primary_lock = co_await message::lock_primary_device_address(client.caches().address_locks(), device_lid);
  auto device_lock = co_await client.caches().address_locks().lock(address);

  auto stores = send_internal::ClientSendStores::of(client);
  if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
  auto snapshot = client.persistence().device_snapshot();

  if (expected_identity) {
    auto stored = co_await stores->identities().get_identity(address);
    if (!stored) co_return std::unexpected(DynError(std::move(stored.error())));
    if (!*stored) co_return std::unexpected(make_error("proven peer identity is missing"));
    auto session = co_await stores->sessions().load_session(address);
    if (!session) co_return std::unexpected(DynError(std::move(session.error())));
    if (!*session) co_return std::unexpected(make_error("proven peer session is missing"));
    if (!(*session)->current) co_return std::unexpected(make_error("proven peer session has no current state"));
    if (**stored != *expected_identity || (*session)->current->core().remote_identity != *expected_identity)
      co_return std::unexpected(make_error("peer identity changed after proof validation"));
  }

  const auto role = persistence::sending_identity_role(client.persistence());
  if (role != persistence::SendingIdentityRole::Companion)
    co_return std::unexpected(make_error("unknown sending identity role"));
  const auto plaintext = zadazi::send::marshal_padded_message(message);

  std::optional<message_schema::ADVSignedDeviceIdentity> adv;
  if (snapshot && snapshot->row.account) {
    if (auto decoded = message_schema::ADVSignedDeviceIdentity::decode(*snapshot->row.account))
      adv = std::move(*decoded);
  }
  if (!adv) {
    auto pkmsg_next = co_await client::pairwise_retry_preflight(client, device_lid);
    if (!pkmsg_next) co_return std::unexpected(DynError(std::move(pkmsg_next.error())));
    if (*pkmsg_next)
      co_return std::unexpected(
          make_error("peer pkmsg requires <device-identity> (account is None); refusing before message_encrypt to "
                     "avoid advancing the sender chain"));
  }

  auto encrypted = co_await zadazi::send::pairwise_encrypt(device_lid, address, plaintext, *stores);
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
  if (encrypted->enc_type != "pkmsg" && encrypted->enc_type != "msg")
    co_return std::unexpected(make_error("Unexpected peer encryption message type"));
  auto identity_node = zadazi::messages::device_identity_node_for_role(encrypted->pkmsg, adv ? &*adv : nullptr,
                                                                       static_cast<std::uint8_t>(role));
  if (!identity_node) co_return std::unexpected(std::move(identity_node.error()));

  PreparedSend prepared;
  prepared.stanza = build_peer_stanza(
      device, id, PeerCopy{encrypted->enc_type, std::move(encrypted->ciphertext), std::move(*identity_node)},
      peer_priority(message));
  prepared.routing_jid = device;
  prepared.devices = {device};
  co_return prepared;
}

// The secret's lifetime by its kind; 0: kept for good.
constexpr std::int64_t kPlainSecretSeconds = 7 * 86400;
constexpr std::int64_t kSecretBearingSeconds = 30 * 86400;
constexpr std::int64_t kBotSecretSeconds = 30 * 86400;

std::optional<std::int64_t> secret_expiry(client::MsgSecretRetention retention, zadazi::messages::MsgSecretKind kind,
                                          std::int64_t sent_at) {
  using client::MsgSecretRetention;
  using zadazi::messages::MsgSecretKind;
  if (retention == MsgSecretRetention::Off) return std::nullopt;
  if (retention == MsgSecretRetention::BotOnly && kind != MsgSecretKind::Bot) return std::nullopt;
  if (retention == MsgSecretRetention::NoExpiry) return 0;
  const std::int64_t life = kind == MsgSecretKind::Bot             ? kBotSecretSeconds
                            : kind == MsgSecretKind::SecretBearing ? kSecretBearingSeconds
                                                                   : kPlainSecretSeconds;
  if (sent_at > std::numeric_limits<std::int64_t>::max() - life) return std::numeric_limits<std::int64_t>::max();
  return sent_at + life;
}

Task<void> buffer_message_secret(Client& client, const E2eSendRequest& request, const Jid& recipient,
                                 const PreparedSend& prepared, std::string_view id, std::int64_t sent_at) {
  if (request.skip_sent_record || !prepared.message_secret) co_return;
  const bool bot = zadazi::send::is_bot_address(recipient);
  std::optional<Jid> sender = prepared.sender;
  if (!sender) {
    auto snapshot = client.persistence().device_snapshot();
    if (snapshot) sender = recipient.server == JidServer::Bot ? snapshot->row.lid : snapshot->row.pn;
  }
  if (!sender) co_return;
  const auto kind = zadazi::messages::message_secret_kind(*request.message, bot);
  const auto expiry = secret_expiry(client.options().msg_secret_retention, kind, sent_at);
  if (!expiry) co_return;
  auto buffer = client::msg_secret_buffer(client);
  if (!buffer) co_return;
  store::MsgSecretEntry entry;
  entry.chat = std::make_shared<const std::string>(recipient.to_non_ad().to_string());
  entry.sender = sender->to_non_ad().user == recipient.to_non_ad().user && sender->server == recipient.server
                     ? entry.chat
                     : std::make_shared<const std::string>(sender->to_non_ad().to_string());
  entry.msg_id = std::make_shared<const std::string>(id);
  entry.secret = store::MessageSecret(*prepared.message_secret);
  entry.expires_at = *expiry;
  entry.message_ts = std::max<std::int64_t>(sent_at, 0);
  std::vector<store::MsgSecretEntry> entries;
  entries.push_back(std::move(entry));
  co_await buffer->buffer_all(std::move(entries));
  buffer->schedule_flush();
}

}  // namespace

void extend_with_user_jids_of_devices(std::vector<Jid>& jids) {
  const std::size_t n = jids.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (jids[i].device == 0) continue;
    Jid user = jids[i];
    user.device = 0;
    if (user.server == JidServer::Hosted) user.server = JidServer::Pn;
    if (user.server == JidServer::HostedLid) user.server = JidServer::Lid;
    jids.push_back(std::move(user));
  }
  if (jids.size() >= 2) zadazi::binary::sort_and_dedup_jids(jids);
}

Task<std::shared_ptr<void>> lock_device_sessions(Client& client, std::vector<Jid> devices) {
  auto held = std::make_shared<std::vector<message::AddressLock>>();
  held->reserve(devices.size());
  for (const auto& device : devices)
    held->push_back(co_await client.caches().address_locks().lock(message::signal_address_of(device)));
  co_return held;
}

Task<std::expected<SendOutcome, DynError>> send_message_impl(Client& client, E2eSendRequest request,
                                                             const SendPath& path) {
  const std::uint64_t generation = connection_generation(client);
  const std::int64_t timestamp = request.timestamp.value_or(client.wall_clock_ms() / 1000);

  if (auto valid = validate_send_request(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto routed = route_recipient(request.to, *request.message);
  if (!routed) co_return std::unexpected(std::move(routed.error()));

  std::string id;
  if (request.message_id) {
    id = *request.message_id;
  } else {
    auto snapshot = client.persistence().device_snapshot();
    std::optional<Jid> own_pn = snapshot ? snapshot->row.pn : std::nullopt;
    id = zadazi::iq::generate_message_id(static_cast<std::uint64_t>(std::max<std::int64_t>(timestamp, 0)), own_pn);
  }

  auto target = choose_send_target(request, *routed);
  if (!target) co_return std::unexpected(std::move(target.error()));

  PathResult prepared = std::unexpected(make_error("unreachable"));
  switch (*target) {
    case SendTarget::Direct: {
      DirectArgs args{std::move(request.extra_children),
                      request.edit_kind,
                      routed->jid,
                      request.message,
                      id,
                      timestamp,
                      request.sender_out,
                      routed->status_reaction,
                      request.skip_device_cache,
                      request.skip_sent_record};
      prepared = co_await direct_path(client, std::move(args), path);
      break;
    }
    case SendTarget::Peer:
      prepared = co_await peer_path(client, routed->jid, *request.message, id, request.expected_peer_identity);
      break;
    case SendTarget::Group: {
      send_internal::GroupArgs args{routed->jid,
                                    request.message,
                                    id,
                                    request.edit_kind,
                                    std::move(request.extra_children),
                                    request.skip_device_cache,
                                    request.skip_sent_record};
      prepared = co_await send_internal::group_path(client, std::move(args));
      break;
    }
    case SendTarget::GroupDirect: {
      send_internal::GroupDirectArgs args{routed->jid,
                                          request.message,
                                          id,
                                          std::move(*request.group_direct_audience),
                                          request.edit_kind,
                                          std::move(request.extra_children)};
      prepared = co_await send_internal::group_direct_path(client, std::move(args), path);
      break;
    }
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  if (request.sender_out && prepared->sender) *request.sender_out = *prepared->sender;

  // The sessions advanced by the encryption are durable before the stanza leaves.
  if (auto committed = co_await client::flush_signal_state(client); !committed)
    co_return std::unexpected(DynError(std::move(committed.error())));

  if (prepared->checks_connection && connection_generation(client) != generation)
    co_return std::unexpected(make_error("connection changed while preparing group message"));

  bool expecting_ack = false;
  if (request.hash_out) {
    *request.hash_out = prepared->phash;
  } else if (!request.skip_sent_record && prepared->phash) {
    if (prepared->repair_plan) prepared->repair_plan->connection_generation = generation;
    client::PhashCheck check{*prepared->phash, generation, std::move(prepared->repair_plan), routed->jid.to_string()};
    expecting_ack = client.routing().waiters->insert_if_absent(id, std::move(check)) != 0;
  }

  finish_stanza(prepared->stanza, routed->status_reaction, request.stanza_type);

  auto sent = co_await send_node(client, prepared->stanza, std::move(request.write_guard));
  if (!sent) {
    if (expecting_ack) (void)client.routing().waiters->take(id);
    co_return std::unexpected(DynError(std::move(sent.error())));
  }

  // The recipients hold the key once the stanza is out; the group's lock goes with the prepared send.
  if (prepared->skdm) co_await send_internal::mark_skdm_recipients(client, std::move(*prepared->skdm));
  prepared->group_lock.reset();

  co_await buffer_message_secret(client, request, routed->jid, *prepared, id, timestamp);
  if (prepared->issue_token_after) spawn_tc_token_issuance(client, routed->jid);

  SendOutcome outcome;
  outcome.message_id = std::move(id);
  outcome.chat = routed->jid;
  outcome.devices = std::move(prepared->devices);
  outcome.phash = std::move(prepared->phash);
  co_return outcome;
}

namespace {

// The core's direct fan-out over the client's Signal stores and its context.
Task<std::expected<DirectFanoutOutput, DynError>> core_direct_fanout(Client& client, DirectFanoutInput in) {
  auto stores = send_internal::ClientSendStores::of(client);
  if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
  send_internal::ClientSendContext context(client);
  const auto devices = zadazi::send::dm_recipient_devices(std::move(in.devices), in.own_pn, in.own_lid);
  std::optional<message_schema::ADVSignedDeviceIdentity> adv;
  if (auto snapshot = client.persistence().device_snapshot(); snapshot && snapshot->row.account) {
    if (auto decoded = message_schema::ADVSignedDeviceIdentity::decode(*snapshot->row.account))
      adv = std::move(*decoded);
  }
  std::optional<std::span<const std::uint8_t>> encoded;
  if (in.plaintext) encoded = std::span<const std::uint8_t>(in.plaintext->data(), in.plaintext->size());
  zadazi::send::DmFanoutRequest request{.own_pn = in.own_pn,
                                        .to = in.routing_jid,
                                        .message = *in.message,
                                        .id = in.message_id,
                                        .extra_nodes = in.extra_children,
                                        .devices = devices,
                                        .own_lid = in.own_lid,
                                        .adv_identity = adv ? &*adv : nullptr,
                                        .edit = in.edit_kind,
                                        .encoded = encoded};
  auto encrypted = co_await zadazi::send::encrypt_dm_fanout(*client.runtime(), context, *stores, request);
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
  DirectFanoutOutput out;
  out.stanza = std::move(encrypted->node);
  out.phash = std::move(encrypted->phash);
  out.skipped = std::move(encrypted->missing_devices);
  out.message_secret = encrypted->message_secret;
  co_return out;
}

}  // namespace

const SendPath& default_send_path() {
  static const SendPath path{core_direct_fanout};
  return path;
}

}  // namespace orvalis::send
