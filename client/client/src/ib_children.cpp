#include "orvalis/client/ib_children.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

constexpr std::string_view kIb = "orvalis::handlers::ib";
constexpr std::string_view kAppState = "Client/AppState";
constexpr std::string_view kIbClient = "Client/Ib";
constexpr std::int64_t kExpirationFloorSeconds = 259'200;  // three days

bool shutting_down(const Client& client) {
  const auto bits = client.lifecycle().snapshot();
  return (bits & snapshot_bit::ExpectedDisconnect) != 0 || (bits & snapshot_bit::Driven) == 0;
}

std::uint64_t generation_now(const Client& client) { return client.lifecycle().generation_cell()->load(); }

Task<void> clean_dirty(std::shared_ptr<Client> client, std::uint64_t generation, DirtyNotification dirty) {
  if (dirty.type == "groups" || dirty.type == "newsletter_metadata") co_await wait_offline_sync(client);
  if (shutting_down(*client)) co_return;
  if (generation_now(*client) != generation) {
    platform::log::debug(kAppState, "Dirty-bit task cancelled after the offline wait: {}", "Retired");
    co_return;
  }
  auto query = zadazi::iq::InfoQuery::create("urn:xmpp:whatsapp:dirty", zadazi::iq::server_address(),
                                             std::vector<Node>{build_clean_children(dirty)});
  query.id = client->generate_request_id();
  if (auto reply = co_await send_iq(*client, std::move(query)); !reply && !shutting_down(*client))
    platform::log::warn(kIb, "Failed to send clean dirty bits IQ: {}", reply.error().message());
  if (generation_now(*client) != generation)
    platform::log::debug(kAppState, "Dirty-bit resync rebinding after the clean IQ");
  if (dirty.type != "syncd_app_state" || shutting_down(*client)) co_return;
  platform::log::info(kIb, "syncd_app_state dirty -- re-syncing all app state collections");
  std::vector<persistence::WAPatchName> all{persistence::WAPatchName::CriticalBlock,
                                            persistence::WAPatchName::CriticalUnblockLow,
                                            persistence::WAPatchName::RegularLow, persistence::WAPatchName::RegularHigh,
                                            persistence::WAPatchName::Regular};
  auto outcome = co_await resync_app_state(*client, std::move(all), false);
  if (const auto* failure = std::get_if<std::string>(&outcome))
    platform::log::warn(kAppState, "app state re-sync after dirty notification failed: {}", *failure);
}

}  // namespace

std::expected<DirtyNotification, std::string> read_dirty_notification(std::string_view type,
                                                                      std::optional<std::string_view> timestamp) {
  DirtyNotification out{std::string(type), std::nullopt};
  if (timestamp) {
    auto value = zadazi::binary::parse_decimal_u64(*timestamp);
    if (!value)
      return std::unexpected(
          fmt::format("invalid timestamp '{}': {}", *timestamp, zadazi::binary::int_error_message(value.error())));
    out.timestamp = *value;
  }
  return out;
}

Node build_clean_children(const DirtyNotification& dirty) {
  NodeBuilder clean("clean");
  clean.attr_string_core("type", dirty.type);
  if (dirty.timestamp) clean.attr_string_core("timestamp", std::to_string(*dirty.timestamp));
  return clean.build();
}

void spawn_dirty_cleaning(std::shared_ptr<Client> client, DirtyNotification dirty) {
  const auto generation = generation_now(*client);
  auto runtime = client->runtime();
  runtime->spawn_detached(clean_dirty(std::move(client), generation, std::move(dirty)));
}

ExpirationChange decide_client_expiration(std::optional<std::int64_t> t,
                                          const std::optional<store::ServerClientExpiration>& stored,
                                          const std::array<std::uint32_t, 3>& build, std::int64_t now_s) {
  using Kind = ExpirationChange::Kind;
  const bool held = stored && stored->version == build;
  if (!t) {
    if (!stored) return {Kind::Nothing, std::nullopt};
    return {held ? Kind::Withdraw : Kind::ClearSilently, std::nullopt};
  }
  if (held && *t >= stored->expires_at) return {Kind::Ignore, std::nullopt};
  const std::int64_t floor = now_s > INT64_MAX - kExpirationFloorSeconds ? INT64_MAX : now_s + kExpirationFloorSeconds;
  std::int64_t deadline = std::max(*t, floor);
  // The three-day floor must not push a deadline already held further away.
  if (held) {
    if (deadline >= stored->expires_at) return {Kind::Ignore, std::nullopt};
    deadline = std::min(deadline, stored->expires_at);
  }
  return {Kind::Set, store::ServerClientExpiration{deadline, build}};
}

Task<void> apply_client_expiration(Client& client, const Node& child) {
  std::optional<std::int64_t> t;
  if (const auto* attr = child.attr("t")) {
    const auto text = attr->as_str();
    auto value = zadazi::binary::parse_decimal_i64(text.view());
    if (!value) {
      platform::log::warn(kIbClient, "client_expiration carried an unusable t=\"{}\"; ignoring", text.view());
      co_return;
    }
    t = *value;
  }
  const auto snapshot = client.persistence().device_snapshot();
  const auto& row = snapshot->row;
  const std::array<std::uint32_t, 3> build{row.app_version_primary, row.app_version_secondary,
                                           row.app_version_tertiary};
  const auto change = decide_client_expiration(t, row.server_client_expiration, build, client.wall_clock_ms() / 1000);
  using Kind = ExpirationChange::Kind;
  switch (change.kind) {
    case Kind::Nothing:
      co_return;
    case Kind::Ignore:
      platform::log::debug(kIbClient, "client_expiration t={} is not sooner than the deadline held; ignoring",
                           t.value_or(0));
      co_return;
    case Kind::Withdraw:
      platform::log::info(kIbClient, "server withdrew the client expiration deadline");
      break;
    case Kind::Set:
      platform::log::info(kIbClient, "server set the client expiration deadline to {} for build ({}, {}, {})",
                          change.value->expires_at, build[0], build[1], build[2]);
      break;
    case Kind::ClearSilently:
      break;
  }
  persistence::DeviceCommand command = persistence::cmd::SetServerClientExpiration{change.value};
  co_await client.persistence().process_device_command(std::move(command));
}

void store_edge_routing(Client& client, const Node& child) {
  const auto* children = child.children();
  if (children == nullptr) return;
  const auto info = std::find_if(children->begin(), children->end(),
                                 [](const Node& n) { return n.tag.view() == "routing_info"; });
  if (info == children->end() || info->bytes() == nullptr || info->bytes()->empty()) return;
  platform::log::debug(kIb, "Received edge routing info ({} bytes), storing for reconnection", info->bytes()->size());
  auto bytes = zadazi::base::Bytes::from_vector(std::vector<std::uint8_t>(*info->bytes()));
  client.runtime()->spawn_detached([](std::shared_ptr<Client> c, zadazi::base::Bytes b) -> Task<void> {
    co_await c->persistence().modify([&b](persistence::DeviceRecord& r) { r.row.edge_routing_info = std::move(b); });
  }(client.shared_from_this(), std::move(bytes)));
}

}  // namespace orvalis::client
