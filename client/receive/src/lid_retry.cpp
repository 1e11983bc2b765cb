#include "internal/lid_retry.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "zadazi/binary/error.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::receive_internal {

namespace {

constexpr std::string_view kRetryLog = "orvalis::message::receive";

}  // namespace

zadazi::runtime::Task<MigrationRetry> retry_decrypt_after_lid_migration(
    client::Client& client, const zadazi::stanza::MessageInfo& info, const zadazi::binary::Jid& sender,
    zadazi::store::EncType type, const zadazi::base::Bytes& ciphertext, bool first_failure_was_no_session) {
  using Kind = MigrationRetry::Kind;
  using zadazi::binary::JidServer;
  if (sender.server != JidServer::Lid || sender.user.view().ends_with("_status")) co_return MigrationRetry{};
  if (type == zadazi::store::EncType::PkMsg && !first_failure_was_no_session) co_return MigrationRetry{};
  const auto& cache = client.caches().lid_pn();
  if (!cache) co_return MigrationRetry{};
  auto pn_user = co_await cache->get_pn_for_lid(std::string(sender.user.view()));
  if (!pn_user) co_return MigrationRetry{};
  const std::string id = zadazi::binary::redacted_id(info.id.view());
  const zadazi::binary::Jid pn(*pn_user, JidServer::Pn, sender.device);
  auto moved = co_await client.migrate_pair_to_lid(pn, sender);
  if (!moved || moved->sessions_migrated == 0) {
    platform::log::debug(kRetryLog, "[msg:{}] No PN state to migrate for {}; skipping migration retry decrypt", id,
                         sender.to_string());
    co_return MigrationRetry{};
  }
  auto again = co_await client.decrypt_message(sender, type, ciphertext);
  if (again) {
    platform::log::info(kRetryLog, "[msg:{}] Decrypted after PN→LID session migration for {}", id, sender.to_string());
    co_return MigrationRetry{Kind::Decrypted, std::move(*again)};
  }
  const auto* signal = again.error().signal();
  if (signal != nullptr && signal->kind() == zadazi::libsignal::protocol::SignalProtocolError::Kind::DuplicateMessage) {
    platform::log::debug(kRetryLog, "[msg:{}] Already processed ({}) after migration", id, again.error().message());
    co_return MigrationRetry{Kind::AlreadyProcessed, {}};
  }
  platform::log::warn(kRetryLog, "[msg:{}] Decryption still failed after PN→LID migration: {}", id,
                      again.error().message());
  co_return MigrationRetry{};
}

}  // namespace orvalis::receive_internal
