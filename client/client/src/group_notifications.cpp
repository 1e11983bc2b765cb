#include "orvalis/client/group_notifications.h"

#include <platform/log/log.h>

#include <limits>
#include <set>

#include "internal/client_impl.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/sender_key_tracking.h"
#include "orvalis/store/backend.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/group_notification.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::iq::GroupNotificationAction;
using zadazi::runtime::Task;
using zadazi::store::GroupRoutingInfo;
using zadazi::store::SharedGroupRoutingInfo;
using Kind = GroupNotificationAction::Kind;

namespace {

constexpr std::size_t kDirtyInFlight = 16;

bool cut_short(Client& client, std::uint64_t generation) {
  return client.shutdown_signal()->begun.load() ||
         client.lifecycle().generation_cell()->load(std::memory_order_acquire) != generation;
}

bool is_lid(const Jid& j) { return j.server == JidServer::Lid || j.server == JidServer::HostedLid; }
bool is_pn(const Jid& j) { return j.server == JidServer::Pn || j.server == JidServer::Hosted; }

Task<std::expected<void, std::string>> retire_group_sender_key(Client& client, const Jid& group) {
  auto store = client.persistence().backend();
  if (!store) co_return std::expected<void, std::string>{};  // no store: no key to retire
  auto owner = client.shared_from_this();
  std::shared_ptr<zadazi::store::SenderKeyDeviceCache> devices(owner, &client.caches().sender_key_devices());
  persistence::SenderKeyTracking tracking(client.persistence_ptr(), store, store, std::move(devices),
                                          client.caches().signal_cache());
  co_return co_await tracking.retire_own_sender_key(group.to_string());
}

// The user texts a removed member may be tracked under: its own, and its other address kind's when known.
struct Aliases {
  std::set<std::string> users;
  bool unresolved_lid = false;  // a LID member whose phone number is unknown
  bool unresolved_pn = false;   // a phone-number member whose LID is unknown
};

Task<Aliases> aliases_of(Client& client, const std::vector<Jid>& removed, const SharedGroupRoutingInfo& before) {
  Aliases out;
  auto* devices = client_devices(client);
  for (const auto& member : removed) {
    const std::string user(member.user.view());
    out.users.insert(user);
    if (!is_lid(member) && !is_pn(member)) continue;
    std::optional<std::string> other;
    if (before) {
      if (is_lid(member)) {
        if (const auto* pn = before->pn_for_lid(user)) other = std::string(pn->user.view());
      } else if (auto found = before->find_by_pn(user); found.found) {
        other = std::string(before->lid_to_pn_map.entries[found.position].lid.view());
      }
    }
    if (!other && devices != nullptr && devices->mapping) {
      auto entry = co_await devices->mapping->resolve_alternate_jid(user, is_lid(member));
      if (entry && *entry) other = is_lid(member) ? *(*entry)->phone_number : *(*entry)->lid;
    }
    if (other)
      out.users.insert(*other);
    else
      (is_lid(member) ? out.unresolved_lid : out.unresolved_pn) = true;
  }
  co_return out;
}

// One group at a time, each under its key lock: well within the bound of 16 in flight.
Task<void> invalidate_dirty_groups(std::shared_ptr<Client> client, std::vector<Jid> groups) {
  for (const auto& g : groups) {
    platform::log::debug(kGroupNotificationLog, "groups_dirty: invalidating cached metadata for {}", g.to_string());
    auto guard = co_await lock_group_key(*client, g);
    co_await invalidate_persisted_group_metadata(*client, g);
  }
}

std::vector<Jid> parse_groups_dirty(const zadazi::binary::Node& dirty) {
  std::vector<Jid> out;
  const auto* children = dirty.children();
  if (children == nullptr) return out;
  for (const auto& child : *children) {
    if (child.tag.view() != "group") continue;
    const auto* jid = child.attr("jid");
    if (jid == nullptr) continue;
    auto parsed = jid->to_jid();
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::chrono::sys_seconds event_time(std::uint64_t t) {
  constexpr std::uint64_t kCalendarLimit = 253402300799;  // 9999-12-31T23:59:59Z
  if (t > kCalendarLimit) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(t)));
}

}  // namespace

Task<std::expected<void, std::string>> rotate_sender_key_on_participant_remove(Client& client, const Jid& group,
                                                                               std::vector<Jid> removed,
                                                                               SharedGroupRoutingInfo before) {
  if (removed.empty()) co_return std::expected<void, std::string>{};
  auto store = client.persistence().backend();
  if (!store) co_return std::expected<void, std::string>{};
  auto rows = co_await store->get_sender_key_devices(group.to_string());
  if (!rows) {
    platform::log::warn(persistence::kSenderKeysLogTarget,
                        "rotate_sender_key_on_participant_remove: read failed for {}: {} — rotating conservatively",
                        group.to_string(), rows.error().message());
    co_return co_await retire_group_sender_key(client, group);
  }
  const Aliases aliases = co_await aliases_of(client, removed, before);
  bool retire = false;
  for (const auto& row : *rows) {
    if (!row.has_key || !row.device) continue;
    auto device = zadazi::binary::parse_jid(*row.device);
    if (!device) continue;
    if (aliases.users.contains(std::string(device->user.view()))) retire = true;
    // Tracked under the other address kind of a member whose alias is unknown: it may be that member.
    if ((aliases.unresolved_lid && is_pn(*device)) || (aliases.unresolved_pn && is_lid(*device))) retire = true;
    if (retire) break;
  }
  if (!retire) co_return std::expected<void, std::string>{};
  co_return co_await retire_group_sender_key(client, group);
}

Task<bool> handle_group_notification(Client& client, std::shared_ptr<const zadazi::binary::Node> node,
                                     std::uint64_t generation) {
  if (cut_short(client, generation)) co_return false;
  const auto* children = node->children();
  if (children != nullptr && !children->empty() && children->front().tag.view() == "groups_dirty") {
    auto groups = parse_groups_dirty(children->front());
    client.runtime()->spawn_detached(invalidate_dirty_groups(client.shared_from_this(), std::move(groups)));
    client.event_bus().dispatch(ClientEvent{EventType::RawNotification, RawNotificationEvent{node}});
    co_return true;
  }
  if (node->attr("from") == nullptr) {
    platform::log::warn(kGroupNotificationLog, "w:gp2 notification missing 'from' attribute");
    co_return true;
  }
  auto parsed = zadazi::iq::parse_group_notification(*node);
  if (!parsed) {
    platform::log::warn(kGroupNotificationLog, "w:gp2 notification rejected: {}", "the sender is no address");
    co_return true;
  }
  auto n = std::move(*parsed);
  const Jid group = n.from;
  const auto when = event_time(n.timestamp);
  auto actions = std::move(n.actions);
  for (std::size_t index = 0; index < actions.size(); ++index) {
    if (cut_short(client, generation)) co_return false;
    auto& action = actions[index];
    if (action.kind == Kind::Add || action.kind == Kind::Remove) {
      auto guard = co_await lock_group_key(client, group);
      if (cut_short(client, generation)) co_return false;
      auto cached = co_await client.caches().groups().get(group);
      if (cut_short(client, generation)) co_return false;
      const char* verb = action.kind == Kind::Add ? "add" : "remove";
      if (!cached) {
        platform::log::debug(kGroupNotificationLog, "Group cache expired for {}: invalidating persisted metadata ({})",
                             group.to_string(), verb);
        co_await invalidate_persisted_group_metadata(client, group);
      } else {
        GroupRoutingInfo copy = *cached;
        if (action.kind == Kind::Add) {
          std::optional<std::vector<zadazi::group_routing::LidPnPair>> table;
          for (const auto& p : action.participants) {
            if (p.phone_number && copy.addressing_mode == zadazi::group_routing::AddressingMode::Lid) {
              if (!table) table = copy.lid_to_pn_map.entries;
              // An added member's phone number replaces what the table held for its LID.
              bool replaced = false;
              for (auto& entry : *table)
                if (entry.lid.view() == p.jid.user.view()) {
                  entry.pn = *p.phone_number;
                  replaced = true;
                }
              if (!replaced) table->push_back({zadazi::base::SmallString(p.jid.user.view()), *p.phone_number});
            }
            bool present = false;
            for (const auto& existing : copy.participants) present = present || existing.user == p.jid.user;
            if (!present) copy.participants.push_back(p.jid);
          }
          copy.participants.shrink_to_fit();
          if (table) copy.replace_lid_pn_map(std::move(*table));
        } else {
          std::vector<std::string_view> users;
          for (const auto& p : action.participants) users.push_back(p.jid.user.view());
          copy.remove_participants(users);
        }
        co_await store_group_routing_info(client, group, std::make_shared<const GroupRoutingInfo>(std::move(copy)),
                                          std::nullopt);
        platform::log::debug(kGroupNotificationLog, "Patched group cache for {}: {} {} participants", group.to_string(),
                             action.kind == Kind::Add ? "added" : "removed", action.participants.size());
      }
      if (action.kind == Kind::Remove) {
        std::vector<Jid> removed;
        for (const auto& p : action.participants) removed.push_back(p.jid);
        auto rotated = co_await rotate_sender_key_on_participant_remove(client, group, std::move(removed), cached);
        if (!rotated) {
          platform::log::warn(kGroupNotificationLog, "Sender-key retirement failed; ACK withheld: {}", rotated.error());
          co_return false;
        }
      }
    } else if (action.kind == Kind::Modify) {
      platform::log::debug(kGroupNotificationLog,
                           "Group modify (number/LID migration) for {}: invalidating metadata and rotating sender key",
                           group.to_string());
      auto guard = co_await lock_group_key(client, group);
      if (cut_short(client, generation)) co_return false;
      co_await invalidate_persisted_group_metadata(client, group);
      auto retired = co_await retire_group_sender_key(client, group);
      if (!retired) {
        platform::log::warn(kGroupNotificationLog, "Sender-key retirement failed; ACK withheld: {}", retired.error());
        co_return false;
      }
    }
    if (cut_short(client, generation)) co_return false;
    const std::string kind_name(action.kind_name());
    platform::log::debug(kGroupNotificationLog, "Group notification: group={}, action={}", group.to_string(),
                         kind_name);
    GroupUpdateEvent e;
    e.notification_id = n.id;
    e.notify = n.notify;
    e.offline = n.offline;
    e.participant_username = n.participant_username;
    e.participant_country_code = n.participant_country_code;
    e.group_jid = group;
    e.participant = n.participant;
    e.participant_pn = n.participant_pn;
    e.action = std::make_shared<const GroupNotificationAction>(std::move(action));
    e.timestamp = when;
    e.action_index =
        static_cast<std::uint32_t>(std::min<std::size_t>(index, std::numeric_limits<std::uint32_t>::max()));
    e.is_lid_addressing_mode = n.lid_addressing;
    e.missing_participant_identification = n.missing_participant_identification;
    client.event_bus().dispatch(ClientEvent{EventType::GroupUpdate, std::move(e)});
  }
  if (cut_short(client, generation)) co_return false;
  client.event_bus().dispatch(ClientEvent{EventType::RawNotification, RawNotificationEvent{node}});
  co_return true;
}

void install_group_notifications(Client& client) {
  client.routing().hooks.set_notification(
      handlers::NotificationType::WGp2,
      [](std::shared_ptr<Client> c, SharedNode node, NotificationContext context) -> Task<bool> {
        co_return co_await handle_group_notification(*c, std::move(node), context.generation);
      });
}

}  // namespace orvalis::client
