#include <algorithm>
#include <utility>

#include "internal/client_send_context.h"
#include "internal/prepared_send.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/resend_rate_limiter.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/lid_pn.h"
#include "orvalis/devices/retransmission.h"
#include "orvalis/devices/retry_session.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/sender_key_tracking.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/receive/receipt.h"
#include "orvalis/send/retry_handling.h"
#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/pairing/companion_check.h"
#include "zadazi/send/retry_key_bundle.h"

namespace orvalis::send {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::runtime::Task;
using zadazi::send::RetryRoute;

constexpr std::string_view kSenderKeysLog = "orvalis::client::sender_keys";

std::optional<Jid> jid_attr(const Node& node, std::string_view key) {
  zadazi::binary::AttrParser p(node);
  return p.optional_jid(key, false);  // an unreadable address counts as absent
}

bool same_user(const Jid& a, const std::optional<Jid>& b) { return b && a.user.view() == b->user.view(); }

bool is_group_or_broadcast(const Jid& jid) {
  return jid.server == JidServer::Group || jid.server == JidServer::Broadcast;
}

bool is_status(const Jid& jid) { return jid.server == JidServer::Broadcast && jid.user.view() == "status"; }

RetryRoute route_of(devices::RetransmissionClass c) {
  switch (c) {
    case devices::RetransmissionClass::Direct:
      return RetryRoute::Direct;
    case devices::RetransmissionClass::Group:
      return RetryRoute::Group;
    case devices::RetransmissionClass::Status:
      return RetryRoute::Status;
    case devices::RetransmissionClass::Broadcast:
      return RetryRoute::BroadcastList;
  }
  return RetryRoute::Direct;
}

// The requester re-addressed into the form the message was sent to.
Jid readdressed(const Jid& requester, const Jid& found_under) {
  Jid out = requester;
  out.user = found_under.user;
  out.server = found_under.server;
  return out;
}

// The session device of a requester: its LID when one is known; a status requester's through the stored
// mapping too.
Task<std::expected<Jid, DynError>> normalize_retry_requester(Client& client, const Jid& requester, RetryRoute route) {
  if (route == RetryRoute::Status && requester.server == JidServer::Pn) {
    auto* link = client::client_devices(client);
    if (!link || !link->mapping) co_return requester;
    auto found = co_await link->mapping->resolve_alternate_jid(std::string(requester.user.view()), false);
    if (!found) co_return std::unexpected(make_error("{}", store::error_chain(found.error())));
    if (!*found) co_return requester;
    Jid out = requester;
    out.user = zadazi::binary::SmallString(std::string_view(*(*found)->lid));
    out.server = JidServer::Lid;
    co_return out;
  }
  co_return co_await client.signal_operations().resolve_lid_jid(requester);
}

std::optional<message_schema::Message> decode_message(const persistence::SentPayload& payload) {
  auto decoded = message_schema::decode<message_schema::Message>(payload.span());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

struct FoundMessage {
  std::shared_ptr<const message_schema::Message> message;
  std::optional<Jid> found_under;  // the second candidate, when it was found there
};

// Peeked under the kept form of the chat, then under its other identity; else taken (and kept again).
Task<std::optional<FoundMessage>> find_sent_message(Client& client, const Jid& chat, const std::string& id) {
  auto* cache = client::sent_message_cache(client);
  if (cache == nullptr) co_return std::nullopt;
  const auto key = co_await cache->sent_message_cache_chat(chat, id);
  std::optional<Jid> second;
  if (chat.server != key.chat.server) {
    second = chat;
  } else if (auto* link = client::client_devices(client); link && link->mapping) {
    second = co_await link->mapping->get_alternate_jid(key.chat);
  }
  if (auto peeked = co_await cache->peek_sent_payload(key.chat, id))
    if (auto m = decode_message(*peeked)) co_return FoundMessage{std::make_shared<const message_schema::Message>(std::move(*m)), {}};
  if (second)
    if (auto peeked = co_await cache->peek_sent_payload(*second, id))
      if (auto m = decode_message(*peeked))
        co_return FoundMessage{std::make_shared<const message_schema::Message>(std::move(*m)), second};
  std::optional<Jid> under;
  auto taken = co_await cache->take_sent_message(key);
  if (!taken && second) {
    platform::log::debug(kSenderKeysLog, "Primary key miss for {}:{}, trying alternate {}", key.chat.to_string(), id,
                         second->to_string());
    taken = co_await cache->take_sent_message(co_await cache->sent_message_cache_chat(*second, id));
    if (taken) under = second;
  }
  if (!taken) co_return std::nullopt;
  // Taken out of the store: kept again at once, so that the next retry of the message still finds it.
  co_await cache->cache_sent_message(under ? *under : chat, id, *taken);
  co_return FoundMessage{std::move(taken), under};
}

// The account's sender key of the group retired for one not a member: tombstones, the tracking reset, a flush.
Task<void> rotate_group_sender_key(Client& client, const Jid& chat,
                                   const std::shared_ptr<const zadazi::group_routing::GroupRoutingInfo>& routing) {
  const std::string group = zadazi::binary::format_jid(chat);
  {
    auto lock = co_await send_internal::lock_group_sender_key(client, group);
    auto snapshot = client.persistence().device_snapshot();
    const std::optional<Jid> own_pn = snapshot ? snapshot->row.pn : std::nullopt;
    const std::optional<Jid> own_lid = snapshot ? snapshot->row.lid : std::nullopt;
    std::vector<Jid> own;
    if (routing) {
      const auto& mine = routing->addressing_mode == zadazi::group_routing::AddressingMode::Lid ? own_lid : own_pn;
      if (mine) own.push_back(*mine);
    } else {
      if (own_lid) own.push_back(*own_lid);
      if (own_pn) own.push_back(*own_pn);
    }
    for (const auto& address : own) {
      const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(chat, address);
      co_await client.caches().signal_cache()->delete_sender_key(name.text());
    }
    auto tracking = send_internal::sender_key_tracking(client);
    if (auto reset = co_await tracking.reset_sender_key_device_tracking(group); !reset)
      platform::log::warn(kRetryLog, "Failed to clear sender key devices for rotation: {}", reset.error());
  }
  co_await flush_signal_cache_logged(client, "unknown-participant rotation");
}

struct LeaveInFlight {
  RetryHandling& handling;
  std::string key;
  ~LeaveInFlight() { handling.end(key); }
};

}  // namespace

bool is_retry_bot(const Jid& jid) noexcept {
  if (jid.server == JidServer::Bot) return true;
  const auto user = jid.user.view();
  return jid.server == JidServer::Pn && jid.device == 0 && (user.starts_with("1313555") || user.starts_with("131655500"));
}

std::optional<RetryAddressing> resolve_retry_addressing(const Jid& from, const Jid& envelope_sender,
                                                        const Node& receipt, const std::optional<Jid>& own_pn,
                                                        const std::optional<Jid>& own_lid) {
  RetryAddressing out;
  if (is_group_or_broadcast(from)) {
    const auto participant = jid_attr(receipt, "participant");
    out.sender = participant.value_or(envelope_sender);
    out.chat = from;
    out.is_bot = is_retry_bot(out.sender);
    out.bot_marker = from.server == JidServer::Group && participant && participant->server == JidServer::Bot &&
                     participant->device == 0;
    return out;
  }
  const auto recipient = jid_attr(receipt, "recipient");
  out.sender = from;
  out.is_bot = is_retry_bot(from);
  Jid source = from;
  if (same_user(from, own_pn) || same_user(from, own_lid)) {
    if (!recipient) {
      platform::log::warn(kRetryLog, "Ignoring peer device retry without recipient attr");
      return std::nullopt;
    }
    source = *recipient;
  } else if (out.is_bot && recipient) {
    source = *recipient;
  }
  out.chat = source.to_non_ad();
  out.bot_marker = from.server == JidServer::Bot && from.device == 0;
  return out;
}

std::optional<IncomingRetry> IncomingRetry::from_receipt(const client::Receipt& receipt, const Node& node,
                                                         const std::optional<Jid>& own_pn,
                                                         const std::optional<Jid>& own_lid) {
  const Jid from = jid_attr(node, "from").value_or(receipt.chat);
  auto addressing = resolve_retry_addressing(from, receipt.sender, node, own_pn, own_lid);
  if (!addressing) return std::nullopt;
  IncomingRetry out;
  out.recipient = jid_attr(node, "recipient");
  out.chat = std::move(addressing->chat);
  out.requester = std::move(addressing->sender);
  out.receipt_chat = receipt.chat;
  out.requester_is_bot = addressing->is_bot;
  out.requester_is_bot_primary = addressing->bot_marker;
  return out;
}

std::uint8_t retry_count_of(const Node& retry) noexcept {
  const auto* v = retry.attr("count");
  if (v == nullptr) return 1;
  const auto owned = v->as_str();
  std::string_view text = owned.view();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return 1;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 255 ? 1 : static_cast<std::uint8_t>(n);
}

Task<void> forget_sender_key_for_retry(Client& client, const IncomingRetry& retry, const Jid& device) {
  const std::string group = zadazi::binary::format_jid(retry.chat);
  auto lock = co_await send_internal::lock_group_sender_key(client, group);
  auto tracking = send_internal::sender_key_tracking(client);
  const std::vector<Jid> devices{device};
  auto marked = co_await tracking.update_sender_key_devices(group, devices, false, false);
  if (!marked)
    platform::log::warn(kRetryLog, "Failed to mark sender key forget for {} in {}: {}", retry.requester.to_string(),
                        retry.chat.to_string(), store::error_chain(marked.error()));
  else
    platform::log::debug(kRetryLog, "Marked {} for fresh SKDM in {} {} due to retry receipt", device.to_string(),
                         is_status(retry.chat) ? "status broadcast" : "group", retry.chat.to_string());
}

Task<bool> parse_retry_key_bundle(Client& client, const IncomingRetry& retry, const Jid& device, const Node& receipt,
                                  bool own_device) {
  auto steps = [&]() -> Task<std::expected<void, DynError>> {
    if (receipt.child_by_tag("keys") == nullptr)
      co_return std::unexpected(make_error("<keys> child missing from retry receipt"));
    auto read = zadazi::send::read_retry_key_bundle(receipt, device, retry.requester_is_bot_primary);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const auto& keys = **read;
    const auto address = message::signal_address_of(device);
    auto context = client.signal_operations().signal_context();
    if (!context) co_return std::unexpected(make_error("the client's store does not keep Signal state"));

    client::PrimaryIdentity stored_primary;
    if (device.device == 0) {
      auto primary = co_await client::primary_identity_key(client, device);
      if (!primary) co_return std::unexpected(std::move(primary.error()));
      stored_primary = *primary;
    }
    if (auto loaded = co_await context->cache->load_session_for_checkout(*context->rows, address); loaded && *loaded) {
      if (!(*loaded)->current) co_return std::unexpected(make_error("current state absent"));
      const std::uint32_t old_id = (*loaded)->remote_registration_id().value_or(0);
      if (old_id != 0 && old_id != keys.registration_id) {
        if (own_device)
          co_return std::unexpected(make_error(
              "Registration ID changed for peer device {} (was {}, now {}). This may indicate the device was "
              "reinstalled.",
              address.text(), old_id, keys.registration_id));
        platform::log::info(kRetryLog, "Registration ID changed for {} (was {}, now {}). Session will be replaced.",
                            address.text(), old_id, keys.registration_id);
      }
    }
    std::optional<client::PrimaryKey> account_key;
    if (device.device != 0) {
      auto account = co_await client::bootstrap_primary_identity(client, device);
      if (!account) co_return std::unexpected(std::move(account.error()));
      account_key = *account;
      const auto outcome =
          zadazi::pairing::verify_companion_device_identity(*keys.device_identity, keys.identity, account_key, device);
      if (outcome != zadazi::pairing::AdvCheckOutcome::Valid)
        co_return std::unexpected(make_error("device-identity ADV validation failed for companion {}", device.to_string()));
    }

    std::optional<zadazi::keys::OneTimePreKey> one_time;
    if (keys.one_time) {
      one_time = zadazi::keys::OneTimePreKey{keys.one_time->id, zadazi::keys::PublicKey(keys.one_time->public_key)};
    }
    std::vector<std::uint8_t> signature(keys.signed_pre_key.signature.begin(), keys.signed_pre_key.signature.end());
    auto bundle = zadazi::keys::PreKeyBundle::create(
        keys.registration_id, device.device, one_time, keys.signed_pre_key.id,
        zadazi::keys::PublicKey(keys.signed_pre_key.public_key), std::move(signature),
        zadazi::keys::PublicKey(keys.identity));
    if (!bundle) co_return std::unexpected(DynError(std::move(bundle.error())));
    if (account_key) bundle->set_account_identity_key(*account_key);
    if (device.device == 0) bundle->note_stored_primary_identity(stored_primary);

    persistence::SignalAdapter adapter(context);
    zadazi::crypto::ThreadRandom random;
    auto built = co_await client::build_session_from_bundle(client, device, *bundle, adapter, random);
    if (!built) co_return std::unexpected(DynError(std::move(built.error())));
    co_await flush_signal_cache_logged(client, "retry key bundle install");
    platform::log::info(kRetryLog, "Processed key bundle from retry receipt for {}", address.text());
    co_return std::expected<void, DynError>{};
  };
  auto done = co_await steps();
  if (done) co_return true;
  if (receipt.child_by_tag("keys") != nullptr) {
    platform::log::warn(kRetryLog, "Key bundle present but rejected for {}: {} \u2014 aborting retry resend",
                        device.to_string(), done.error().message());
    co_return false;
  }
  platform::log::debug(kRetryLog, "No key bundle in retry receipt for {}: {}", device.to_string(),
                       done.error().message());
  co_return true;
}

Task<std::expected<void, DynError>> handle_retry_receipt(std::shared_ptr<Client> client_ptr, RetryHandling& handling,
                                                         const client::Receipt& receipt, const Node& node) {
  Client& client = *client_ptr;
  // 1-3: the stanza's own checks.
  const Node* retry = node.child_by_tag("retry");
  if (retry == nullptr) co_return std::unexpected(make_error("<retry> child missing from receipt"));
  const auto* id_value = retry->attr("id");
  if (id_value == nullptr) co_return std::unexpected(make_error("<retry> missing 'id' attribute"));
  const std::string id(id_value->as_str().view());
  const std::uint8_t count = retry_count_of(*retry);
  if (count >= zadazi::send::kMaxRetryCount) {
    platform::log::debug(kRetryLog, "Refusing retry #{} for message {} from {}: exceeds max attempts ({})", count, id,
                         receipt.sender.to_string(), zadazi::send::kMaxRetryCount);
    co_return std::expected<void, DynError>{};
  }

  // 4-6: who asks, about which chat.
  auto snapshot = client.persistence().device_snapshot();
  const std::optional<Jid> own_pn = snapshot ? snapshot->row.pn : std::nullopt;
  const std::optional<Jid> own_lid = snapshot ? snapshot->row.lid : std::nullopt;
  auto incoming = IncomingRetry::from_receipt(receipt, node, own_pn, own_lid);
  if (!incoming) co_return std::expected<void, DynError>{};
  auto valid = devices::validate_retransmission_request(incoming->chat, incoming->requester, id, count,
                                                        incoming->recipient);
  if (!valid) {
    platform::log::debug(kRetryLog, "Ignoring malformed retry request: invalid send request: {}", valid.error().text);
    co_return std::expected<void, DynError>{};
  }
  const RetryRoute route = route_of(*valid);

  // 7: one run per chat, message and requester.
  const std::string key = devices::retransmission_request_key(incoming->chat, id, incoming->requester);
  if (!handling.begin(key)) {
    platform::log::debug(kRetryLog, "Ignoring retry for message {} in {} from {}: a retry is already in progress.", id,
                         incoming->chat.to_string(), incoming->requester.to_string());
    co_return std::expected<void, DynError>{};
  }
  LeaveInFlight leave{handling, key};

  // 8: a device the registry knows.
  auto* link = client::client_devices(client);
  const Jid requester_user = incoming->requester.to_non_ad();
  bool registered = false;
  if (link && link->registry) registered = co_await link->registry->has_registered_device(requester_user, incoming->requester.device);
  if (!registered) {
    client::trigger_device_sync(client, requester_user, receipt.offline);
    platform::log::warn(kRetryLog, "handle_retry_receipt: device not found for device={}, user={}",
                        incoming->requester.device, incoming->requester.to_string());
    co_return std::expected<void, DynError>{};
  }

  // 9-10: the account's own devices are never dropped by the policy.
  const bool own_device = same_user(incoming->requester, own_pn) || same_user(incoming->requester, own_lid);
  if ((route == RetryRoute::Group || route == RetryRoute::Status) && !own_device) {
    if (auto policy = handling.admission(); policy && (*policy)(incoming->chat, incoming->requester, count)) {
      platform::log::debug(kRetryLog, "Retry receipt from {} in {} dropped by RetryAdmission policy",
                           incoming->requester.to_string(), incoming->chat.to_string());
      co_return std::expected<void, DynError>{};
    }
  }

  // 11: the session device and the key bundle, for every route but the direct one.
  Jid session_device = incoming->requester;
  if (route != RetryRoute::Direct) {
    auto normalized = co_await normalize_retry_requester(client, incoming->requester, route);
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    session_device = *normalized;
    if (!co_await parse_retry_key_bundle(client, *incoming, session_device, node, own_device))
      co_return std::expected<void, DynError>{};
  }

  // 12: the message as it was sent.
  auto found = co_await find_sent_message(client, incoming->chat, id);
  if (!found) {
    if (route == RetryRoute::Group || route == RetryRoute::Status)
      co_await forget_sender_key_for_retry(client, *incoming, session_device);
    platform::log::debug(kRetryLog, "Ignoring retry for message {}: already handled or not found in cache.", id);
    co_return std::expected<void, DynError>{};
  }
  const bool history = found->message->group_history_message.has_value();

  // 13: the direct route's session device, in the form the message went to.
  if (route == RetryRoute::Direct) {
    if (found->found_under && !incoming->requester_is_bot) {
      incoming->requester = readdressed(incoming->requester, *found->found_under);
      session_device = incoming->requester;
    } else {
      auto normalized = co_await normalize_retry_requester(client, incoming->requester, route);
      if (!normalized) co_return std::unexpected(std::move(normalized.error()));
      session_device = *normalized;
    }
  }

  // 14: the device gets the sender key again with the next group send.
  if ((route == RetryRoute::Group || route == RetryRoute::Status) && !history)
    co_await forget_sender_key_for_retry(client, *incoming, session_device);

  // 15-16: the group's members; a requester who is none of them gets nothing, and the key is rotated.
  std::shared_ptr<const zadazi::group_routing::GroupRoutingInfo> routing;
  if (incoming->chat.server == JidServer::Group) {
    auto info = co_await client::query_group_info_cached(client, incoming->chat, false);
    if (info)
      routing = std::move(*info);
    else
      platform::log::warn(kRetryLog, "Failed to fetch group info for retry of msg {} in {}: {}", id,
                          incoming->chat.to_string(), info.error().message());
  }
  if (route == RetryRoute::Group && !history &&
      !zadazi::send::retry_requester_is_participant(routing.get(), incoming->requester)) {
    platform::log::warn(kRetryLog,
                        "Unknown device {} in group {} \u2014 forcing full sender key rotation (matches WA Web's "
                        "rotateKey behavior)",
                        incoming->requester.to_string(), incoming->chat.to_string());
    co_await rotate_group_sender_key(client, incoming->chat, routing);
    handling.rotations.fetch_add(1, std::memory_order_relaxed);
    // The cached plaintext never goes to a device outside the group.
    co_return std::expected<void, DynError>{};
  }

  // 17: the direct route's key bundle.
  if (route == RetryRoute::Direct && !co_await parse_retry_key_bundle(client, *incoming, session_device, node, own_device))
    co_return std::expected<void, DynError>{};

  // 18: the session with the device repaired.
  {
    auto side = client_retry_session_side(client, handling, session_device);
    const devices::RetrySessionRequest repair{session_device, std::string(message::signal_address_of(session_device).text()), id,
                                              count, node};
    (void)co_await devices::check_retry_session(*side, repair);
    if (node.child_by_tag("keys") == nullptr) (void)co_await devices::recreate_retry_session(*side, repair);
  }

  // 19: the per-chat cap.
  if ((route == RetryRoute::Direct || route == RetryRoute::Group) &&
      !co_await client::resend_rate_limiter(client).try_acquire(incoming->chat)) {
    platform::log::debug(kRetryLog, "Throttling resend of {} to {}: per-chat resend rate cap reached", id,
                         incoming->chat.to_string());
    co_return std::expected<void, DynError>{};
  }

  // 20: the resend.
  platform::log::info(kRetryLog, "Resending message {} to {} (retry #{})", id, incoming->chat.to_string(), count);
  const zadazi::send::RetryResendRequest request{
      .message_id = id,
      .message = *found->message,
      .chat = incoming->chat,
      .addressee = route == RetryRoute::Direct ? incoming->receipt_chat : incoming->requester,
      .device = session_device,
      .recipient = incoming->recipient,
      .group_routing = routing,
      .plaintext = std::nullopt,
      .route = route,
      .retry_count = count};
  auto resent = co_await retry_resend(client, request);
  if (!resent) co_return std::unexpected(std::move(resent.error()));
  handling.resends.fetch_add(1, std::memory_order_relaxed);
  co_return std::expected<void, DynError>{};
}

std::shared_ptr<RetryHandling> install_retry_handling(Client& client) {
  auto handling = std::make_shared<RetryHandling>(*client.runtime(), client.options().cache_config.session_recreations);
  client.routing().hooks.retry_receipt.set(
      [handling](std::shared_ptr<Client> c, std::shared_ptr<const client::Receipt> receipt,
                 client::SharedNode stanza) -> Task<std::expected<void, std::string>> {
        auto done = co_await handle_retry_receipt(std::move(c), *handling, *receipt, *stanza);
        handling->handled.fetch_add(1, std::memory_order_release);
        if (!done) co_return std::unexpected(done.error().message());
        co_return std::expected<void, std::string>{};
      });
  return handling;
}

}  // namespace orvalis::send
