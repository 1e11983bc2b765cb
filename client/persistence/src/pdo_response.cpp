#include "orvalis/persistence/pdo_response.h"

#include <platform/log/log.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/history_sync_entries.h"
#include "message_schema/web_message_info.schema.h"
#include "zadazi/binary/jid_lists.h"

namespace orvalis::persistence {

namespace {

namespace ms = message_schema;
namespace zb = zadazi::binary;
using zadazi::appstate::WAPatchName;
using zadazi::runtime::Task;

ms::Input as_input(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

bool is_group_or_status(const std::optional<zb::Jid>& chat) {
  return chat && (chat->server == zb::JidServer::Group || zb::is_status_broadcast(*chat));
}

// Who sent a message that the record describes: the key's participant; in a group or the status broadcast,
// the record's own sender field (this account's, or the other sender's); otherwise nobody.
std::optional<std::string> web_message_participant(const ms::WebMessageInfo& info, const std::optional<zb::Jid>& chat,
                                                   const PdoResponseHost& host) {
  if (info.key->participant) return info.key->participant;
  if (!is_group_or_status(chat)) return std::nullopt;
  if (info.key->from_me.value_or(false)) {
    if (info.own_sender_jid) return info.own_sender_jid;
    if (auto own = host.own_phone_number()) return own->to_string();
    return std::nullopt;
  }
  return info.participant;
}

bool answers(const PendingPdoRequest& request, std::string_view message_id, std::string_view request_id,
             std::string_view chat, const std::optional<std::string>& alternate_chat) {
  if (!request.pending.load() || request.message_id != message_id) return false;
  if (!request_id.empty() && request.request_id != request_id) return false;
  return request.chat == chat || (alternate_chat && request.chat == *alternate_chat);
}

Task<void> recover_one(const ms::PdoPlaceholderResponse& placeholder, const std::string& request_id,
                       PendingPdoRequests& pending, PdoResponseHost& host) {
  if (!placeholder.web_message_info_bytes) {
    platform::log::warn(kPdoLogTarget, "PDO placeholder response missing webMessageInfoBytes");
    co_return;
  }
  auto decoded = ms::decode_web_message_info(as_input(*placeholder.web_message_info_bytes));
  if (!decoded) {
    platform::log::warn(kPdoLogTarget, "Failed to decode WebMessageInfo from PDO response: {}",
                        decoded.error().message());
    co_return;
  }
  auto info = std::make_shared<ms::WebMessageInfo>(std::move(*decoded));
  if (!info->key) {
    platform::log::warn(kPdoLogTarget, "PDO response WebMessageInfo missing key");
    co_return;
  }
  const std::string remote_text = info->key->remote_jid.value_or("");
  auto remote = zb::parse_jid(remote_text);
  std::optional<zb::Jid> chat;
  if (remote) chat = *remote;
  auto participant = web_message_participant(*info, chat, host);
  const bool from_me = info->key->from_me.value_or(false);
  if (!chat) {
    platform::log::warn(kPdoLogTarget, "PDO response has unparseable remote_jid: {}", remote_text);
    co_return;
  }
  const std::string message_id = info->key->id.value_or("");
  const std::string chat_text = chat->to_string();

  // The request may have been filed under the other form of a one-to-one chat.
  std::vector<std::string> keys{pdo_request_key(message_id, chat_text)};
  std::optional<std::string> alternate_chat;
  if (chat->server != zb::JidServer::Group) {
    auto asked = host.alternate_address(*chat);
    auto alternate = co_await std::move(asked);
    if (alternate) {
      alternate_chat = alternate->to_string();
      keys.push_back(pdo_request_key(message_id, *alternate_chat));
    }
  }
  PdoRequestMatch matches = [&](const PendingPdoRequest& candidate) {
    return answers(candidate, message_id, request_id, chat_text, alternate_chat);
  };
  auto lookup = pending.find_pending_pdo_request(nullptr, std::move(keys), chat_text, std::move(matches));
  auto found = co_await std::move(lookup);
  // Retired here, once: of two responses racing for one request only the first finds it.
  if (found && !found->pending.exchange(false)) found = nullptr;

  const std::int64_t took = found ? std::max<std::int64_t>(0, host.now_ms() - found->sent_at_ms) : 0;
  platform::log::info(kPdoLogTarget, "Received PDO placeholder response for message {} (took {}ms)", message_id, took);
  if (!info->message) {
    platform::log::info(kPdoLogTarget, "PDO response WebMessageInfo missing message content");
    co_return;
  }
  RecoveredMessage recovered{std::move(info),        std::move(*chat), message_id,      from_me,
                             std::move(participant), request_id,       std::move(found)};
  co_await host.dispatch_recovered_message(std::move(recovered));
}

std::string_view shown(WAPatchName collection) {
  return zadazi::appstate::collection_name(collection).value_or("an unknown collection");
}

void route_snapshot_recoveries(const ms::PdoResponse& response, const std::string& request_id, PdoResponseHost& host) {
  std::vector<const ms::PdoSnapshotRecoveryResponse*> snapshots;
  for (const auto& result : response.results)
    if (result.snapshot_recovery_response) snapshots.push_back(result.snapshot_recovery_response.get());

  if (snapshots.empty()) {
    // A placeholder answer normally; it answers an ask only when its id is that of one.
    const auto ask = host.claim_snapshot_recovery_ask(request_id);
    if (ask.claim == SnapshotAskClaim::Claimed) {
      host.release_snapshot_recovery_ask(request_id);
      platform::log::warn(kPdoLogTarget,
                          "Snapshot recovery response for {} carries no result; it may be asked for again",
                          shown(ask.collection));
    }
    return;
  }
  const auto chosen = std::find_if(snapshots.begin(), snapshots.end(), [](const auto* snapshot) {
    return snapshot->collection && !snapshot->collection->empty();
  });
  const auto ask = host.claim_snapshot_recovery_ask(request_id);
  if (chosen == snapshots.end()) {
    if (ask.claim == SnapshotAskClaim::Unrequested) {
      platform::log::info(kPdoLogTarget,
                          "Discarding a snapshot recovery response that carries no collection and answers no ask "
                          "outstanding here");
    } else if (ask.claim == SnapshotAskClaim::Claimed) {
      host.release_snapshot_recovery_ask(request_id);
      platform::log::warn(kPdoLogTarget,
                          "Snapshot recovery response for {} carries no collection; it may be asked for again",
                          shown(ask.collection));
    }
    return;
  }
  if (ask.claim == SnapshotAskClaim::Repeat) {
    platform::log::info(kPdoLogTarget,
                        "Ignoring a repeat of the {} snapshot recovery answering {}: a copy of it is already being "
                        "handled",
                        shown(ask.collection), request_id);
    return;
  }
  const bool claimed = ask.claim == SnapshotAskClaim::Claimed;
  if (!claimed) {
    platform::log::info(kPdoLogTarget,
                        "Snapshot recovery {} answers no ask outstanding here; applying it as a late or unsolicited "
                        "recovery from the primary",
                        request_id);
  }
  const std::string_view display = claimed ? shown(ask.collection) : std::string_view("an unrequested collection");
  // A shutting-down client drops it; the ask stays claimed, nothing will ask again in this run.
  if (!host.accepting_recoveries()) return;

  const std::string& payload = *(*chosen)->collection;
  const bool compressed = (*chosen)->field2.value_or(false);
  const std::uint64_t limit = compressed ? kSnapshotRecoveryCompressedLimit : kSnapshotRecoveryPlainLimit;
  if (payload.size() > limit) {
    if (claimed) host.release_snapshot_recovery_ask(request_id);
    platform::log::warn(kPdoLogTarget,
                        "Snapshot recovery for {} is {} bytes on the wire, over the {} this path allows; refusing it",
                        display, payload.size(), limit);
    return;
  }
  SnapshotRecovery recovery{claimed ? ask.collection : WAPatchName::Unknown, zadazi::base::Bytes::copy_from(payload),
                            request_id, compressed};
  const auto handed = host.hand_over_snapshot_recovery(std::move(recovery), claimed);
  if (handed.offer == SnapshotRecoveryQueue::Offer::Refused) {
    platform::log::warn(kPdoLogTarget,
                        "Refusing the unrequested snapshot recovery {} ({} bytes): {} replies holding {} bytes are "
                        "already queued; the collections will be synced again once the queue drains",
                        request_id, payload.size(), handed.queued, handed.queued_bytes);
  }
}

}  // namespace

Task<void> handle_pdo_response(const ms::PdoResponse& response, const zb::Jid& sender, PendingPdoRequests& pending,
                               PdoResponseHost& host) {
  if (sender.device != 0) {
    platform::log::debug(kPdoLogTarget, "Ignoring PDO response from non-primary device {}", sender.to_string());
    co_return;
  }
  const std::string request_id = response.request_id.value_or("");
  platform::log::debug(kPdoLogTarget, "Received PDO response (request_id={}) with {} results", request_id,
                       response.results.size());
  for (const auto& result : response.results) {
    if (!result.placeholder_response) continue;
    co_await recover_one(*result.placeholder_response, request_id, pending, host);
  }
  route_snapshot_recoveries(response, request_id, host);
}

}  // namespace orvalis::persistence
