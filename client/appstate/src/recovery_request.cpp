#include "orvalis/appstate/recovery_request.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>

#include <algorithm>
#include <cctype>

#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/appstate/log_privacy.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kDecideLog = "Client/AppState";
constexpr std::string_view kPdoLog = "orvalis::pdo";

message_schema::Message pdo_envelope(message_schema::PdoRequest request) {
  message_schema::Message message;
  auto& control = message.protocol_message.emplace();
  control.type = message_schema::ControlMessage::PDO_REQUEST;
  control.pdo_request = std::move(request);
  return message;
}

bool snapshot_mac_failure(const DynError& error) {
  const auto* kind = zadazi::base::find_in_chain<za::AppStateError>(error);
  return kind && (kind->kind() == za::AppStateError::Kind::SnapshotMACMismatch ||
                  kind->kind() == za::AppStateError::Kind::SnapshotMACMissing);
}

}  // namespace

std::expected<Jid, DynError> own_primary_jid(const std::optional<Jid>& pn, const std::optional<Jid>& lid) {
  if (lid) return Jid(lid->user.view(), zadazi::binary::JidServer::Lid);
  if (pn) return Jid(pn->user.view(), zadazi::binary::JidServer::Pn);
  return std::unexpected(make_error("client is not logged in"));
}

message_schema::Message build_snapshot_recovery_request(std::string_view collection, std::int64_t unix_millis) {
  message_schema::PdoRequest request;
  request.kind = message_schema::PdoRequest::SNAPSHOT_RECOVERY;
  auto& recovery = request.snapshot_recovery.emplace();
  recovery.requested_at = unix_millis / 1000;
  recovery.collection_name = std::string(collection);
  return pdo_envelope(std::move(request));
}

message_schema::Message build_history_on_demand_request(const Jid& chat, std::string oldest_message_id, bool from_me,
                                                        std::int64_t timestamp_ms, std::int32_t count) {
  message_schema::PdoRequest request;
  request.kind = message_schema::PdoRequest::HISTORY_SYNC_ON_DEMAND;
  auto& history = request.history_sync_on_demand.emplace();
  history.chat_jid = zadazi::binary::format_jid(chat);
  history.oldest_message_id = std::move(oldest_message_id);
  history.oldest_message_from_me = from_me;
  history.oldest_message_timestamp = timestamp_ms;
  history.count = count;
  return pdo_envelope(std::move(request));
}

bool peer_snapshot_recovery_enabled(const std::optional<std::string>& prop) {
  if (!prop) return true;
  std::string lower = *prop;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "false" && lower != "0";
}

Task<std::expected<void, DynError>> send_snapshot_recovery_request(AppStateProcessor& processor,
                                                                   PeerMessenger& messenger,
                                                                   RecoveryConnection& connection,
                                                                   std::string collection) {
  const auto name = za::patch_name_from_name(collection);
  if (name == za::WAPatchName::Unknown)
    co_return std::unexpected(make_error("{} is not an app-state collection this client knows", collection));
  if (name == za::WAPatchName::CriticalBlock)
    co_return std::unexpected(make_error("the block list is not recovered from the primary"));
  const auto prop = co_await connection.ab_prop_text(kPeerSnapshotRecoveryProp);
  if (!peer_snapshot_recovery_enabled(prop))
    co_return std::unexpected(make_error("the account has peer snapshot recovery turned off"));
  auto primary = own_primary_jid(messenger.own_address(), messenger.own_lid());
  if (!primary) co_return std::unexpected(std::move(primary).error());
  const auto message = build_snapshot_recovery_request(collection, messenger.unix_millis());
  platform::log::info(kPdoLog, "Asking {} to send back the {} collection after a snapshot we could not validate",
                      redacted_jid(*primary), collection);
  if (auto session = co_await messenger.ensure_session(*primary); !session)
    co_return std::unexpected(std::move(session).error());

  for (int attempt = 0; attempt < kRecoverySendAttempts; ++attempt) {
    if (auto ready = co_await connection.wait_authenticated(kRecoveryConnectionWait); !ready)
      co_return std::unexpected(std::move(ready).error());
    const auto generation = connection.generation();
    auto id = messenger.new_message_id();
    PendingRecovery entry{collection, id, 0, generation, false};
    if (!co_await processor.record_recovery_request(std::move(entry))) {
      platform::log::debug(kPdoLog, "A recovery for {} is already outstanding; not asking again", collection);
      co_return std::expected<void, DynError>{};
    }
    auto sent = co_await messenger.send_message(*primary, id, message);
    if (connection.generation() == generation && connection.authenticated()) {
      if (sent) co_return std::expected<void, DynError>{};
      (void)co_await processor.take_recovery_request(id);
      co_return std::unexpected(std::move(sent).error());
    }
    (void)co_await processor.take_recovery_request(id);
  }
  co_return std::unexpected(make_error("connection changed twice while sending snapshot recovery"));
}

Task<void> request_snapshot_recovery(AppStateProcessor& processor, PeerMessenger& messenger,
                                     RecoveryConnection& connection, za::WAPatchName collection,
                                     const DynError& error) {
  if (!snapshot_mac_failure(error)) co_return;
  const std::string wire(za::collection_name(collection).value_or(""));
  if (collection == za::WAPatchName::CriticalBlock) {
    platform::log::warn(kDecideLog, "Not asking the primary to rebuild {}: the block list is not recovered this way",
                        wire);
    co_return;
  }
  const auto prop = co_await connection.ab_prop_text(kPeerSnapshotRecoveryProp);
  if (!peer_snapshot_recovery_enabled(prop)) {
    platform::log::warn(
        kDecideLog, "Not asking the primary to rebuild {}: the account has peer snapshot recovery turned off", wire);
    co_return;
  }
  platform::log::info(kDecideLog, "Asking the primary device to send back {}: its snapshot did not validate here",
                      wire);
  auto sent = co_await send_snapshot_recovery_request(processor, messenger, connection, wire);
  if (!sent) {
    platform::log::warn(kDecideLog, "Could not ask the primary to rebuild {}: {}", wire, sent.error().message());
  }
}

}  // namespace orvalis::appstate
