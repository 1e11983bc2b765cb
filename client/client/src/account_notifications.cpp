#include "orvalis/client/account_notifications.h"

#include <limits>
#include <memory>
#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/push_name.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::runtime::Task;

constexpr std::string_view kLog = "Client/AccountSync";
constexpr std::string_view kDeviceLog = "orvalis::handlers::notification::device";

std::optional<Jid> jid_attr(const Node& node, std::string_view key) {
  const auto* value = node.attr(key);
  if (value == nullptr) return std::nullopt;
  auto jid = value->to_jid();
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

std::optional<std::string> text_attr(const Node& node, std::string_view key) {
  const auto* value = node.attr(key);
  if (value == nullptr) return std::nullopt;
  return std::string(value->as_str().view());
}

// Seconds kept in all 64 bits; a value past the signed range reads as unusable.
std::optional<std::int64_t> seconds_attr(const Node& node, std::string_view key) {
  const auto text = text_attr(node, key);
  if (!text) return std::nullopt;
  const auto value = zadazi::binary::parse_decimal_u64(*text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::string optional_text(const std::optional<Jid>& jid) {
  return jid ? "Some(" + jid->to_string() + ")" : std::string("None");
}

Task<void> store_own_device_list(Client& client, OwnDeviceList list) {
  DevicesLink* link = client_devices(client);
  if (link == nullptr) {
    platform::log::warn(kDeviceLog, "Failed to update device list from account_sync: {}", "client has no device registry");
    co_return;
  }
  // The raw id of the stored list stays: this notification does not carry one.
  if (auto stored = co_await link->registry->load_user_device_record(list.from.user.view()))
    list.record.raw_id = stored->raw_id;
  const auto count = list.record.devices.size();
  const std::string user = *list.record.user;
  std::vector<std::optional<std::uint32_t>> key_indexes;
  for (const auto& d : list.record.devices) key_indexes.push_back(d.key_index);
  std::expected<void, zadazi::base::DynError> written;
  {
    auto lease = co_await link->topology->acquire_lease();
    written = co_await link->registry->store_device_record(std::move(list.record));
  }
  if (!written) {
    platform::log::warn(kDeviceLog, "Failed to update device list from account_sync: {}", written.error().alternate());
    co_return;
  }
  platform::log::info(kDeviceLog, "Updated own device list from account_sync: {} devices (user: {})", count, user);
  for (std::size_t i = 0; i < list.device_jids.size() && i < key_indexes.size(); ++i)
    platform::log::debug(kDeviceLog, "  Device: {} (key-index: {})", list.device_jids[i].to_string(),
                         key_indexes[i] ? "Some(" + std::to_string(*key_indexes[i]) + ")" : std::string("None"));
}

}  // namespace

std::optional<OwnDeviceList> read_own_device_list(const Node& notification, const std::optional<Jid>& own_pn,
                                                  const std::optional<Jid>& own_lid, std::int64_t now_s) {
  const Node* devices = notification.child_by_tag("devices");
  if (devices == nullptr) return std::nullopt;
  auto from = jid_attr(notification, "from");
  if (!from) {
    platform::log::warn(kLog, "account_sync devices missing required 'from' attribute");
    return std::nullopt;
  }
  const auto user = from->user.view();
  const bool own = (own_pn && own_pn->user.view() == user) || (own_lid && own_lid->user.view() == user);
  if (!own) {
    platform::log::warn(kLog, "Received account_sync devices for non-self user: {} (our PN: {}, LID: {})",
                        from->to_string(), optional_text(own_pn), optional_text(own_lid));
    return std::nullopt;
  }
  OwnDeviceList out{*from, {}, {}};
  if (const auto* children = devices->children()) {
    for (const auto& child : *children) {
      if (child.tag.view() != "device") continue;
      auto jid = jid_attr(child, "jid");
      if (!jid) continue;
      std::optional<std::uint32_t> key_index;
      if (const auto text = text_attr(child, "key-index")) {
        const auto value = zadazi::binary::parse_decimal_u64(*text);
        if (value && *value <= std::numeric_limits<std::uint32_t>::max()) key_index = static_cast<std::uint32_t>(*value);
      }
      const bool hosted = jid->server == JidServer::Hosted || jid->server == JidServer::HostedLid || jid->device == 99;
      out.record.devices.push_back({jid->device, key_index, hosted});
      out.device_jids.push_back(std::move(*jid));
    }
  }
  if (out.record.devices.empty()) {
    platform::log::debug(kLog, "account_sync devices list is empty");
    return std::nullopt;
  }
  out.record.user = std::make_shared<const std::string>(user);
  out.record.timestamp = seconds_attr(notification, "t").value_or(now_s);
  out.record.phash = text_attr(*devices, "dhash");
  return out;
}

Task<void> handle_account_sync_notification(Client& client, const Node& notification) {
  if (auto name = text_attr(notification, "pushname")) co_await update_push_name(client, std::move(*name));
  {
    const auto snapshot = client.persistence().device_snapshot();
    auto list = read_own_device_list(notification, snapshot->row.pn, snapshot->row.lid, client.wall_clock_ms() / 1000);
    if (list) co_await store_own_device_list(client, std::move(*list));
  }
  if (const Node* mode = notification.child_by_tag("disappearing_mode")) {
    if (mode->attr("action") != nullptr) {
      platform::log::debug(kLog,
                           "account_sync disappearing_mode carried an action and no duration; re-querying the account "
                           "default is not implemented");
    } else {
      // The account default's own handler is not installed in this client yet.
      platform::log::debug(kLog, "account_sync disappearing_mode left to the disappearing-mode handler");
    }
  }
}

void install_account_notifications(Client& client) {
  client.routing().hooks.set_notification(
      handlers::NotificationType::AccountSync,
      [](std::shared_ptr<Client> c, SharedNode n, NotificationContext) -> Task<bool> {
        co_await handle_account_sync_notification(*c, *n);
        co_return true;
      });
}

}  // namespace orvalis::client
