#include "zadazi/send/group_encrypt.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/wire_bits.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/base/try.h"
#include "zadazi/binary/jid_lists.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/protocol/sender.h"
#include "zadazi/messages/outgoing.h"
#include "zadazi/messages/reporting_token.h"
#include "zadazi/send/fanout_encrypt.h"
#include "zadazi/send/padding.h"
#include "zadazi/send/participant_hash.h"
#include "zadazi/send/send_errors.h"

namespace zadazi::send {

namespace {

namespace le = libsignal::engine;
using base::DynError;
using binary::Jid;
using binary::JidServer;
using message_schema::Message;
using runtime::Task;

constexpr std::string_view kGroupLog = "zadazi::send::group";

bool is_hosted(const Jid& j) noexcept {
  return j.device == 99 || j.server == JidServer::Hosted || j.server == JidServer::HostedLid;
}
bool same_device(const Jid& a, const Jid& b) noexcept { return a.user.view() == b.user.view() && a.device == b.device; }
using send_internal::contains_jid;
void sort_dedup(std::vector<Jid>& list) { binary::jids_sort_dedup(list); }

using send_internal::append_bytes_field;
using send_internal::append_varint;

// Message field 2 { 1: the chat's text, 2: the distribution message }, then padding.
std::vector<std::uint8_t> distribution_plaintext(const Jid& chat, std::span<const std::uint8_t> skdm) {
  const std::string group = binary::format_jid(chat);
  std::vector<std::uint8_t> body;
  append_bytes_field(body, 0x0A, std::span(reinterpret_cast<const std::uint8_t*>(group.data()), group.size()));
  append_bytes_field(body, 0x12, skdm);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 24);
  append_bytes_field(out, 0x12, body);
  pad_message_bytes(out);
  return out;
}

bool has_406(const DynError& e) {
  const auto* iq = e.downcast_ref<PrekeyFetchError>();
  return iq != nullptr && iq->code == 406;
}

}  // namespace

std::vector<Jid> participant_query_jids(const group_routing::GroupRoutingInfo& routing) {
  std::vector<Jid> out;
  out.reserve(routing.participants.size());
  for (const Jid& p : routing.participants) {
    Jid j = p.to_non_ad();
    if (j.server == JidServer::Lid) {
      if (const Jid* pn = routing.pn_for_lid(j.user.view())) {
        platform::log::debug(kGroupLog, "Using phone number {} for LID {} device query",
                             binary::RedactedJid(*pn).to_string(), binary::RedactedJid(j).to_string());
        j = pn->to_non_ad();
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

void exclude_sender_and_hosted(std::vector<Jid>& devices, const Jid& sender) {
  std::erase_if(devices, [&](const Jid& d) { return same_device(d, sender) || is_hosted(d); });
}

void drop_undelivered_primaries(std::vector<Jid>& devices, std::span<const Jid> received) {
  std::erase_if(devices, [&](const Jid& d) { return d.device == 0 && !contains_jid(received, d); });
}

std::vector<std::string> stale_device_users(std::span<const Jid> devices, std::span<const Jid> excluded,
                                            const group_routing::GroupRoutingInfo& routing) {
  std::set<std::string> users;
  for (const Jid& d : devices) {
    if (contains_jid(excluded, d)) continue;
    users.emplace(d.user.view());
    if (routing.addressing_mode == group_routing::AddressingMode::Lid && d.server == JidServer::Lid)
      if (const Jid* pn = routing.pn_for_lid(d.user.view()); pn && pn->server == JidServer::Pn)
        users.emplace(pn->user.view());
  }
  return {users.begin(), users.end()};
}

std::vector<std::string> stale_users_for_outcome(bool prekeys_rejected, std::span<const Jid> rejected_devices,
                                                 std::span<const Jid> targets, std::span<const Jid> received,
                                                 const group_routing::GroupRoutingInfo& routing) {
  if (!prekeys_rejected) return {};
  if (!rejected_devices.empty()) return stale_device_users(rejected_devices, {}, routing);
  return stale_device_users(targets, received, routing);
}

Task<std::expected<GroupEncryptOutput, DynError>> encrypt_group_message(runtime::Runtime& runtime,
                                                                        ClientContext& context, SendStores& stores,
                                                                        GroupEncryptRequest r) {
  // 1. The sending identity.
  const SendingIdentityRole role = context.sending_identity_role();
  if (role == SendingIdentityRole::Unknown)
    co_return std::unexpected(base::make_error("unknown sending identity role"));
  const bool lid_mode = r.routing.addressing_mode == group_routing::AddressingMode::Lid;
  const Jid own_sending = lid_mode && r.own_lid ? *r.own_lid : r.own_pn;

  // 2. The message bytes and the reporting token.
  const std::string chat_text = binary::format_jid(r.chat);
  const std::string own_text = binary::format_jid(own_sending);
  std::vector<std::uint8_t> encoded_here;
  std::span<const std::uint8_t> base;
  std::optional<messages::ReportingToken> token;
  const bool has_context = static_cast<bool>(r.message.message_context_info);
  if (has_context) {
    const auto& existing = r.message.message_context_info->message_secret;
    std::optional<crypto::ByteView> secret;
    if (existing) secret = crypto::ByteView(reinterpret_cast<const std::uint8_t*>(existing->data()), existing->size());
    CO_TRY_ASSIGN(made, messages::reporting_token_for_message(r.message, r.id, own_text, chat_text, secret));
    token = std::move(made);
  } else {
    if (r.encoded) {
      base = *r.encoded;
    } else {
      encoded_here = r.message.encode_to_vec();
      base = encoded_here;
    }
    CO_TRY_ASSIGN(made, messages::compute_reporting_token(r.message, base, r.id, own_text, chat_text, std::nullopt));
    token = std::move(made);
  }

  // 3, 4. The devices that get the distribution message.
  std::optional<std::vector<Jid>> targets;
  if (r.targets) {
    if (!r.targets->empty()) {
      platform::log::debug(kGroupLog, "SKDM distribution to {} specific devices for group {}", r.targets->size(),
                           binary::RedactedJid(r.chat).to_string());
      targets = *r.targets;
    }
  } else if (r.resolve_from_participants) {
    std::vector<Jid> query = participant_query_jids(r.routing);
    Jid own_user = own_sending.to_non_ad();
    if (own_sending.server == JidServer::Lid)
      if (const Jid* pn = r.routing.pn_for_lid(own_sending.user.view())) own_user = pn->to_non_ad();
    if (std::none_of(query.begin(), query.end(), [&](const Jid& q) { return q.user.view() == own_user.user.view(); }))
      query.push_back(own_user);
    sort_dedup(query);
    platform::log::debug(kGroupLog, "Resolving devices for {} participants", query.size());
    CO_TRY_ASSIGN(devices, co_await context.get_user_devices(std::move(query)));
    if (lid_mode) {
      for (Jid& d : devices) d = r.routing.to_lid_jid(std::move(d));
      platform::log::debug(kGroupLog, "Converted {} devices to LID addressing for group {}", devices.size(),
                           binary::RedactedJid(r.chat).to_string());
    }
    sort_dedup(devices);
    const std::size_t before = devices.size();
    exclude_sender_and_hosted(devices, own_sending);
    platform::log::debug(kGroupLog, "Filtered SKDM devices from {} to {} (excluded sender {}:{} and hosted devices)",
                         before, devices.size(), binary::RedactedJid(own_sending.to_non_ad()).to_string(),
                         own_sending.device);
    targets = std::move(devices);
  }
  if (r.distribution_required && (!targets || targets->empty()))
    co_return std::unexpected(base::make_error("required sender-key distribution has no targets"));

  // 5. The participant hash of a group.
  std::optional<std::string> phash;
  if (r.chat.server == JidServer::Group) {
    if (r.resolved != nullptr) {
      phash = r.resolved->phash_for(own_sending);
    } else if (targets) {
      auto hash = participant_hash(collect_resolved_device_jids(*targets, own_sending));
      if (hash)
        phash = std::move(*hash);
      else
        platform::log::warn(kGroupLog, "Failed to compute group phash for {}: {}",
                            binary::RedactedJid(r.chat).to_string(), hash.error().message());
    }
  }
  bool stale = false;
  std::vector<Jid> stale_sources;

  // 6, 7. The targets' session locks for the whole operation; their sessions under the setup lock.
  const auto name = libsignal::core::SenderKeyName::from_group_and_jid(r.chat, own_sending);
  const std::vector<Jid> no_targets;
  const std::vector<Jid>& target_list = targets ? *targets : no_targets;
  HeldLock guard = co_await context.lock_device_sessions(target_list);
  std::optional<FanoutSessionPlan> plan;
  if (!target_list.empty()) {
    HeldLock setup = co_await stores.lock_sender_key_setup(name.text());
    auto made = co_await establish_fanout_sessions(context, runtime, stores, target_list, std::nullopt, guard);
    setup.reset();
    if (!made) {
      if (r.distribution_required)
        co_return std::unexpected(
            base::add_context("required sender-key session setup failed", std::move(made.error())));
      platform::log::warn(kGroupLog, "SKDM session setup failed for group {}, continuing without distribution: {}",
                          binary::RedactedJid(r.chat).to_string(), made.error().alternate());
      if (has_406(made.error())) stale = true;
    } else {
      plan.emplace(std::move(*made));
    }
  }

  // 8. The padded plaintext, before the key lock.
  std::optional<message_schema::MessageContextInfo> extra;
  if (token) {
    auto& info = extra.emplace();
    const auto view = token->secret.view();
    info.message_secret = std::string(view.begin(), view.end());
    info.field8 = 2;
  }
  const auto* extra_ptr = extra ? &*extra : nullptr;
  const std::vector<std::uint8_t> padded = has_context ? marshal_padded_message_with_context(r.message, extra_ptr)
                                                       : pad_encoded_message_with_context(base, extra_ptr);

  // 9-11. The sender key: created when unusable, distributed, then used once.
  HeldLock key_lock = co_await stores.lock_sender_key(name.text());
  crypto::ThreadRandom random;
  const bool hide = hide_decrypt_fail(r.message, r.edit);
  std::vector<binary::Node> children;
  std::vector<Jid> received;
  if (targets) {
    auto loaded = co_await stores.sender_keys().load_sender_key(name);
    if (!loaded) co_return std::unexpected(DynError(std::move(loaded.error())));
    le::SenderKeyRecord record = loaded->has_value() ? std::move(**loaded) : le::SenderKeyRecord{};
    if (record.states.empty() || !record.states.front().signing_private) {
      std::uint32_t key_id = 0;
      if (auto filled = random.fill(std::span(reinterpret_cast<std::uint8_t*>(&key_id), sizeof key_id)); !filled)
        co_return std::unexpected(base::make_error("random source failed"));
      auto state = le::generate_sender_key_state(key_id & 0x7FFFFFFFu, random);
      if (!state) co_return std::unexpected(DynError(std::move(state.error())));
      record.insert_front(std::move(*state));
      if (auto stored = co_await stores.sender_keys().store_sender_key(name, record); !stored)
        co_return std::unexpected(DynError(std::move(stored.error())));
    }
    auto skdm = le::own_distribution_message(record);
    if (!skdm) co_return std::unexpected(DynError(std::move(skdm.error())));

    if (plan) {
      const auto plaintext = distribution_plaintext(r.chat, *skdm);
      auto result = co_await encrypt_devices_in_chunks(std::move(*plan), runtime, stores, target_list, plaintext);
      if (result.unexpected_failures != 0)
        context.record_counter(SendCounterKind::UnexpectedEncryptFailure, 0, result.unexpected_failures);
      for (const DeviceCiphertext& c : result.ciphertexts) received.push_back(c.device);
      if (r.distribution_required && (result.ciphertexts.size() != target_list.size() || result.first_error)) {
        DynError source = result.first_error
                              ? std::move(*result.first_error)
                              : base::make_error("sender-key distribution encrypted {} of {} required targets",
                                                 result.ciphertexts.size(), target_list.size());
        co_return std::unexpected(DynError(RequiredSenderKeyDistributionError{
            std::move(source), stale_users_for_outcome(result.prekeys_rejected, result.rejected_devices, target_list,
                                                       received, r.routing)}));
      }
      if (result.prekeys_rejected) {
        stale = true;
        stale_sources.insert(stale_sources.end(), result.rejected_devices.begin(), result.rejected_devices.end());
      }
      if (!result.ciphertexts.empty()) {
        std::vector<binary::Node> to_nodes;
        to_nodes.reserve(result.ciphertexts.size());
        for (DeviceCiphertext& c : result.ciphertexts)
          to_nodes.push_back(device_to_node(std::move(c), std::nullopt, hide));
        children.push_back(binary::NodeBuilder("participants").children(std::move(to_nodes)).build());
        auto identity =
            messages::device_identity_node_for_role(result.any_pkmsg, r.adv_identity, static_cast<std::uint8_t>(role));
        if (!identity) {
          if (r.distribution_required) co_return std::unexpected(std::move(identity.error()));
        } else if (*identity) {
          children.push_back(binary::NodeBuilder("device-identity").bytes_content(std::move(**identity)).build());
        }
      }
    }
  }

  auto loaded = co_await stores.sender_keys().load_sender_key(name);
  if (!loaded) co_return std::unexpected(base::add_context("group encrypt failed", std::move(loaded.error())));
  if (!loaded->has_value())
    co_return std::unexpected(base::add_context(
        "group encrypt failed", libsignal::protocol::SignalProtocolError::sender_key_state_missing(name.text())));
  le::SenderKeyRecord record = std::move(**loaded);
  auto ciphertext = le::group_encrypt(record, padded, random);
  if (!ciphertext) co_return std::unexpected(base::add_context("group encrypt failed", std::move(ciphertext.error())));
  if (auto stored = co_await stores.sender_keys().store_sender_key(name, std::move(record)); !stored)
    co_return std::unexpected(base::add_context("group encrypt failed", std::move(stored.error())));
  key_lock.reset();

  // 12. The stanza.
  binary::NodeBuilder enc("enc");
  enc.attr_str_core("v", "2").attr_str_core("type", "skmsg");
  const auto media_type = messages::message_media_type(r.message);
  if (media_type) enc.attr_str_core("mediatype", *media_type);
  if (hide) enc.attr_str_core("decrypt-fail", "hide");
  children.push_back(enc.bytes_content(std::move(ciphertext->bytes)).build());
  GroupEncryptOutput out;
  if (token) {
    children.push_back(messages::build_reporting_node(*token));
    std::array<std::uint8_t, 32> secret{};
    std::copy_n(token->secret.data(), 32, secret.begin());
    out.message_secret = secret;
  }
  for (const binary::Node& extra_node : r.extra_nodes) children.push_back(extra_node);
  binary::NodeBuilder stanza("message");
  stanza.attr_to(r.chat).attr_str_core("id", r.id).attr_str_core("type", messages::message_stanza_type(r.message));
  if (!is_status_broadcast(r.chat)) stanza.attr_str_core("addressing_mode", lid_mode ? "lid" : "pn");
  if (r.edit)
    if (const auto text = r.edit->text()) stanza.attr_str_core("edit", *text);
  if (phash) stanza.attr_str_core("phash", *phash);
  out.node = stanza.children(std::move(children)).build();

  // 13. What the send path records.
  out.tracked_targets = target_list;
  drop_undelivered_primaries(out.tracked_targets, received);
  if (stale)
    out.stale_device_users = stale_sources.empty() ? stale_device_users(target_list, received, r.routing)
                                                   : stale_device_users(stale_sources, {}, r.routing);
  out.own_sending = own_sending;
  out.phash = std::move(phash);
  guard.reset();
  co_return out;
}

}  // namespace zadazi::send
