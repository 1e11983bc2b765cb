// The control payloads after the key share: key requests (answered later, in the background), the LID
// mappings of every phone-number contact, and the history-sync notifications of the primary device. Each
// is taken only from the account itself; none of them fails the message that carried it.
#include <fmt/format.h>
#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "internal/control_steps.h"
#include "message_schema/common.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/control_messages.h"
#include "orvalis/store/backend.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::receive {

namespace {

constexpr std::string_view kControlReceiveLog = "orvalis::message::receive";
constexpr std::string_view kControlSpecialLog = "orvalis::message::special";
constexpr std::string_view kHistoryLog = "orvalis::history_sync";

using zadazi::binary::Jid;
using zadazi::runtime::Task;
using zadazi::stanza::MessageInfo;

std::string control_log_id(const MessageInfo& info) { return zadazi::binary::redacted_id(info.id.view()); }

std::span<const std::uint8_t> control_bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool from_self(client::Client& client, const MessageInfo& info) {
  return accepts_control_payloads(info, client.persistence().device_snapshot()->row.pn);
}

Task<void> consume_lid_mapping_sync(client::Client& client, const message_schema::LidMigrationMappingSync& sync,
                                    const MessageInfo& info) {
  if (!from_self(client, info)) {
    platform::log::warn(kControlReceiveLog, "[msg:{}] Dropping lid_migration_mapping_sync from non-self sender {}",
                        control_log_id(info), info.sender.to_string());
    co_return;
  }
  if (!sync.mapping_payload) {
    platform::log::warn(client::kLidPnLog, "lid_migration_mapping_sync without payload");
    co_return;
  }
  auto decoded = message_schema::LidMigrationMapping::decode(control_bytes_of(*sync.mapping_payload));
  if (!decoded) {
    platform::log::warn(client::kLidPnLog, "Failed to decode LID migration mapping payload: {}",
                        decoded.error().message());
    co_return;
  }
  // Entries: the phone number, its LID, and the LID it had before (zero: none).
  std::vector<devices::LidPnPair> pairs;
  for (const auto& entry : decoded->entries) {
    const std::uint64_t pn = entry.field1.value_or(0);
    const std::uint64_t lid = entry.field2.value_or(0);
    if (pn == 0 || lid == 0) continue;
    pairs.push_back(devices::LidPnPair{std::to_string(lid), std::to_string(pn)});
  }
  if (!pairs.empty()) {
    // Newly learnt pairings move the registry over to the LID in the learning task.
    auto learned = co_await client::persist_lid_pn_mapping(
        client, std::move(pairs), zadazi::store::LearningSource::MigrationSyncLatest, client::LearningOptions{});
    if (!learned) {
      platform::log::warn(client::kLidPnLog, "Failed to persist migration mappings: {}", learned.error().message());
      co_return;
    }
  }
  if (client.persistence().device_snapshot()->row.lid_migrated) co_return;
  auto enabled = co_await client.caches().ab_props()->is_enabled(client::kLidOneOnOneMigrationCode);
  if (enabled.value_or(false)) {
    platform::log::info(client::kLidPnLog, "Account is 1:1-LID-migrated (primary mapping sync)");
    co_await client.persistence().process_device_command(persistence::cmd::SetLidMigrated{true});
  }
}

Task<void> send_history_sync_receipt(client::Client& client, const MessageInfo& info) {
  zadazi::binary::NodeBuilder b("receipt");
  b.attr_str_core("id", info.id.view()).attr_to(info.chat).attr_str_core("type", "hist_sync");
  auto sent = co_await client.send_node(b.build());
  if (!sent && sent.error().kind() != client::ClientError::Kind::NotConnected)
    platform::log::warn(kHistoryLog, "Failed to send history sync receipt for {}: {}", control_log_id(info),
                        sent.error().message());
}

Task<void> consume_history_sync(client::Client& client, const message_schema::HistorySyncNotification& notification,
                                const MessageInfo& info, const ControlSlots& slots) {
  // Only the primary device sends history.
  if (!from_self(client, info) || info.sender.device != 0) {
    platform::log::warn(kControlReceiveLog, "[msg:{}] Dropping history_sync_notification from non-self sender {}",
                        control_log_id(info), info.sender.to_string());
    co_return;
  }
  const auto type = static_cast<int>(notification.sync_type.value_or(0));
  if (client.lifecycle().is_shut_down()) {
    platform::log::debug(kHistoryLog, "Dropping history sync {} during shutdown (Type: {})", control_log_id(info),
                         type);
    co_return;
  }
  if (client.skip_history_sync().load(std::memory_order_acquire)) {
    co_await send_history_sync_receipt(client, info);
    co_return;
  }
  if (slots.history && slots.history->handled_elsewhere(notification)) {
    co_await send_history_sync_receipt(client, info);
    co_return;
  }
  if (!slots.history || !co_await slots.history->enqueue(std::string(info.id.view()), notification)) {
    if (client.lifecycle().is_shut_down()) {
      platform::log::debug(kHistoryLog, "Dropping history sync task during shutdown: {}", control_log_id(info));
    } else {
      platform::log::error(kHistoryLog, "Failed to enqueue history sync task: {}", control_log_id(info));
    }
  }
}

}  // namespace

Task<std::optional<KeyRequest>> consume_control_payloads(client::Client& client, const message_schema::Message& message,
                                                         const MessageInfo& info, const ControlSlots& slots) {
  const auto* control = message.protocol_message.get();
  if (control == nullptr) co_return std::nullopt;
  co_await receive_internal::consume_key_share(client, message, info);
  std::optional<KeyRequest> request;
  if (const auto* asked = control->app_state_sync_key_request.get()) {
    if (from_self(client, info)) {
      request.emplace();
      request->requester = info.sender;
      for (const auto& id : asked->key_ids) request->key_ids.push_back(id.field1);
    } else {
      platform::log::warn(kControlReceiveLog, "[msg:{}] Dropping app_state_sync_key_request from non-self sender {}",
                          control_log_id(info), info.sender.to_string());
    }
  }
  if (const auto* sync = control->lid_migration_mapping_sync.get())
    co_await consume_lid_mapping_sync(client, *sync, info);
  if (const auto* notification = control->history_sync_notification.get())
    co_await consume_history_sync(client, *notification, info, slots);
  co_return request;
}

Task<std::optional<message_schema::Message>> build_key_share(const store::AppSyncBackend& store,
                                                             const std::vector<std::optional<std::string>>& key_ids) {
  message_schema::Message out;
  auto& control = out.protocol_message.emplace();
  control.type = message_schema::ControlMessage::APP_STATE_SYNC_KEY_SHARE;
  auto& share = control.app_state_sync_key_share.emplace();
  for (const auto& id : key_ids) {
    if (!id) continue;
    auto found = co_await store.get_app_state_sync_key(control_bytes_of(*id));
    if (!found) co_return std::nullopt;
    auto& key = share.keys.emplace_back();
    key.key_id.emplace().field1 = *id;
    if (!*found) continue;  // an orphan: the id alone
    auto fingerprint = message_schema::AppStateSyncKeyFingerprint::decode((*found)->fingerprint.span());
    if (!fingerprint) {
      platform::log::warn(kControlSpecialLog, "Stored app-state key fingerprint is invalid; returning orphan: {}",
                          fingerprint.error().message());
      continue;
    }
    auto& data = key.key_data.emplace();
    const auto raw = (*found)->key_data.view();
    data.key_data = std::string(raw.begin(), raw.end());
    data.fingerprint = std::move(*fingerprint);
    data.timestamp = static_cast<std::uint64_t>((*found)->timestamp);
  }
  co_return out;
}

namespace {

Task<void> run_deferred_key_share(std::weak_ptr<client::Client> weak, std::shared_ptr<PeerMessageSender> sender,
                                  KeyRequest request, std::string message_id) {
  std::optional<message_schema::Message> answer;
  auto backoff = std::chrono::seconds(1);
  for (int attempt = 1;; ++attempt) {
    {
      auto client = weak.lock();
      if (!client) co_return;
      co_await client::wait_offline_sync(client);
      if (!client::offline_sync_done(*client)) {
        platform::log::warn(kControlSpecialLog,
                            "Dropping deferred app-state key share to {} after offline sync timeout",
                            request.requester.to_string());
        co_return;
      }
      if (!answer) {
        auto store = client->persistence().backend();
        if (!store) co_return;
        answer = co_await build_key_share(*store, request.key_ids);
        if (!answer) co_return;
      }
    }
    auto sent = co_await sender->send_to_own_device(request.requester, message_id, *answer);
    if (sent) co_return;
    platform::log::warn(kControlSpecialLog, "App-state key share to {} failed (attempt {}/{}): {}",
                        request.requester.to_string(), attempt, kKeyShareAttempts, sent.error().text);
    if (attempt >= kKeyShareAttempts || !sent.error().retryable) co_return;
    auto client = weak.lock();
    if (!client) co_return;
    auto runtime = client->runtime();
    client.reset();
    co_await runtime->sleep(backoff);
    backoff *= 2;
  }
}

}  // namespace

void spawn_deferred_key_share(const std::shared_ptr<client::Client>& client, std::shared_ptr<PeerMessageSender> sender,
                              KeyRequest request) {
  if (!client || !sender) {
    if (client)
      platform::log::warn(kControlSpecialLog, "No send path to answer the app-state key request of {}",
                          request.requester.to_string());
    return;
  }
  const auto seconds = std::max<std::int64_t>(client->wall_clock_ms() / 1000, 0);
  auto id = zadazi::iq::generate_message_id(static_cast<std::uint64_t>(seconds),
                                            client->persistence().device_snapshot()->row.pn);
  client->runtime()->spawn_detached(
      run_deferred_key_share(client, std::move(sender), std::move(request), std::move(id)));
}

}  // namespace orvalis::receive
