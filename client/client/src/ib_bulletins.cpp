#include "orvalis/client/ib_bulletins.h"

#include <array>
#include <limits>
#include <utility>

#include "internal/client_impl.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/ib_children.h"
#include "orvalis/client/offline_resume.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/routing/incoming.h"
#include "platform/log/log.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

namespace {

using zadazi::binary::Node;
using zadazi::runtime::Task;

constexpr std::string_view kIb = "orvalis::handlers::ib";
constexpr std::string_view kOfflineSync = "Client/OfflineSync";

std::uint64_t count_attr(const Node& node, std::string_view name) {
  const auto* attr = node.attr(name);
  return attr ? read_offline_count(attr->as_str().view()) : 0;
}

// A count the server sends as a 32-bit number: one that does not fit reads as unreadable, 0.
std::uint32_t u32_count(const Node& node, std::string_view name) {
  const auto value = count_attr(node, name);
  return value > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(value);
}

std::int32_t i32_count(const Node& node, std::string_view name) {
  const auto value = count_attr(node, name);
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(value);
}

std::uint64_t current_generation(const Client& client) { return client.lifecycle().generation_cell()->load(); }

// Warned once per client; later occurrences, and the loser of a race, at debug.
void known_child_warning(Client& client, std::uint8_t mask, std::string_view text) {
  auto& marks = client.impl().ib_known_child_marks;
  if (marks.load(std::memory_order_acquire) & mask) {
    platform::log::debug(kIb, "{}", text);
    return;
  }
  if (!platform::log::level_admitted(platform::log::Level::Warn)) return;
  if (marks.fetch_or(mask, std::memory_order_acq_rel) & mask) {
    platform::log::debug(kIb, "{}", text);
    return;
  }
  platform::log::warn(kIb, "{}; further occurrences for this client are logged at DEBUG", text);
}

Task<void> offline_end(std::shared_ptr<Client> client, const Node& child) {
  const auto count = u32_count(child, "count");
  platform::log::debug(kOfflineSync, "Offline sync completed, received {} items", count);
  co_await complete_offline_sync(client, current_generation(*client), count);
  spawn_pending_device_sync_flush(client, client->routing().current_scope());
}

void offline_preview(const std::shared_ptr<Client>& client, const Node& child) {
  const auto p = read_offline_preview(child);
  platform::log::debug(kOfflineSync,
                       "Offline preview: {} total ({} messages, {} statuses, {} notifications, {} receipts, {} calls, "
                       "{} app data changes)",
                       p.total, p.messages, p.statuses, p.notifications, p.receipts, p.calls, p.app_data);
  auto& bus = client->event_bus();
  if (bus.wants(event_kind_index(EventType::OfflinePreview))) bus.dispatch(ClientEvent{EventType::OfflinePreview, p});
  if (p.total > 0) client->runtime()->spawn_detached(arm_offline_resume(client, static_cast<std::uint64_t>(p.total)));
}

void dirty(const std::shared_ptr<Client>& client, const Node& child) {
  const auto* type = child.attr("type");
  if (type == nullptr) {
    platform::log::warn(kIb, "Dirty notification missing 'type' attribute");
    return;
  }
  const auto type_text = type->as_str();
  std::optional<zadazi::base::SmallString> timestamp;
  if (const auto* t = child.attr("timestamp")) timestamp = t->as_str();
  auto notification = read_dirty_notification(
      type_text.view(), timestamp ? std::optional<std::string_view>(timestamp->view()) : std::nullopt);
  if (!notification) {
    platform::log::warn(kIb, "Invalid dirty notification: {}", notification.error());
    return;
  }
  platform::log::debug(kIb, "Received dirty state notification for type: '{}'. Sending clean IQ.", type_text.view());
  spawn_dirty_cleaning(client, std::move(*notification));
}

}  // namespace

std::optional<InfoBulletinType> parse_info_bulletin_type(std::string_view tag) noexcept {
  auto type = zadazi::iq::parse_info_bulletin_type(tag);
  if (!type) return std::nullopt;
  return *type;
}

OfflinePreviewEvent read_offline_preview(const Node& preview) {
  return OfflinePreviewEvent{i32_count(preview, "count"),   i32_count(preview, "appdata"),
                             i32_count(preview, "message"), i32_count(preview, "notification"),
                             i32_count(preview, "receipt"), i32_count(preview, "call"),
                             i32_count(preview, "status")};
}

Task<bool> handle_ib(std::shared_ptr<Client> client, const Node& ib) {
  const auto* children = ib.children();
  if (!children) co_return true;
  for (const auto& child : *children) {
    const auto type = parse_info_bulletin_type(child.tag.view());
    switch (type.value_or(InfoBulletinType::Unknown)) {
      case InfoBulletinType::Offline:
        co_await offline_end(client, child);
        break;
      case InfoBulletinType::OfflinePreview:
        offline_preview(client, child);
        break;
      case InfoBulletinType::Tos:
        known_child_warning(*client, 1,
                            "Known ib child <tos>: local terms-of-service acceptance synchronization is not "
                            "implemented");
        break;
      case InfoBulletinType::RecoveryNonce:
        known_child_warning(*client, 2,
                            "Known ib child <recovery_nonce>: CTWA access-token nonce recovery is not implemented");
        break;
      case InfoBulletinType::ThreadMetadata:
        platform::log::debug(kIb, "Received thread metadata, ignoring for now.");
        break;
      case InfoBulletinType::PriorityOfflineComplete:
        break;
      case InfoBulletinType::Dirty:
        dirty(client, child);
        break;
      case InfoBulletinType::EdgeRouting:
        store_edge_routing(*client, child);
        break;
      case InfoBulletinType::ClientExpiration:
        co_await apply_client_expiration(*client, child);
        break;
      case InfoBulletinType::Unknown:
        platform::log::warn(kIb, "Unhandled ib child: <{}>", child.tag.view());
        break;
    }
  }
  co_return true;
}

}  // namespace orvalis::client
