#include "orvalis/client/own_device_resync.h"

#include "orvalis/client/client.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"

namespace orvalis::client {

namespace {
constexpr std::string_view kUsyncLog = "orvalis::usync";
}  // namespace

std::vector<zadazi::binary::Jid> own_device_list_users(const std::optional<zadazi::binary::Jid>& pn,
                                                       const std::optional<zadazi::binary::Jid>& lid) {
  std::vector<zadazi::binary::Jid> users;
  if (pn) users.push_back(pn->to_non_ad());
  if (lid) users.push_back(lid->to_non_ad());
  return users;
}

zadazi::runtime::Task<std::expected<std::size_t, zadazi::base::DynError>> resync_own_device_list(Client& client) {
  const auto snapshot = client.persistence().device_snapshot();
  auto users = own_device_list_users(snapshot->row.pn, snapshot->row.lid);
  if (users.empty()) co_return std::size_t{0};
  DevicesLink* link = client_devices(client);
  if (link == nullptr) co_return std::unexpected(zadazi::base::make_error("client has no device registry"));
  // The stored lists are read first, so the answer is compared with what the registry holds.
  for (const auto& user : users) (void)co_await link->registry->load_user_device_record(user.user.view());
  auto updated = co_await link->sync->authoritative_device_refresh(std::move(users), devices::DeviceSyncMode::Lenient);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  platform::log::info(kUsyncLog, "Re-synced own device list: {} device(s) updated", updated->size());
  co_return updated->size();
}

}  // namespace orvalis::client
