// The ib children the client acts on beyond the offline backlog: a dirty bit (answered with a clean request,
// and for the app state with a re-sync of every collection), the edge routing offered on the next connect,
// and the server's deadline for this client build. The readers and the deadline rule are pure; the ib
// handler (ib_bulletins.h) applies them.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/store/device.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class Client;

struct DirtyNotification {
  std::string type;  // "account_sync", "groups", "syncd_app_state", "newsletter_metadata", or any other text
  std::optional<std::uint64_t> timestamp;
};
// The "type" and optional "timestamp" texts; a timestamp that is not an unsigned decimal gives
// "invalid timestamp '{}': {}".
[[nodiscard]] std::expected<DirtyNotification, std::string> read_dirty_notification(
    std::string_view type, std::optional<std::string_view> timestamp);
// <iq xmlns="urn:xmpp:whatsapp:dirty" type="set"><clean type= [timestamp=]/></iq>, before its id.
[[nodiscard]] zadazi::binary::Node build_clean_children(const DirtyNotification& dirty);

// Cleans the dirty bit on the server in the background: after the offline backlog for groups and channel
// metadata, never for a connection that has gone; the app-state kind re-syncs every collection afterwards.
void spawn_dirty_cleaning(std::shared_ptr<Client> client, DirtyNotification dirty);

// What a "client_expiration" child does to the stored deadline.
struct ExpirationChange {
  enum class Kind : std::uint8_t { Nothing, ClearSilently, Withdraw, Ignore, Set };
  Kind kind = Kind::Nothing;
  std::optional<store::ServerClientExpiration> value;  // for Set
};
// `t`: the notice's deadline, none when it carried none. A deadline held for this build is never moved
// later: a new one is at least three days away, but no later than the one held.
[[nodiscard]] ExpirationChange decide_client_expiration(std::optional<std::int64_t> t,
                                                        const std::optional<store::ServerClientExpiration>& stored,
                                                        const std::array<std::uint32_t, 3>& build, std::int64_t now_s);

// Applies one "client_expiration" child; an unusable "t" is logged and ignored.
[[nodiscard]] zadazi::runtime::Task<void> apply_client_expiration(Client& client, const zadazi::binary::Node& child);

// Stores the first "routing_info" of an "edge_routing" child when it has bytes, for the next connect.
void store_edge_routing(Client& client, const zadazi::binary::Node& child);

}  // namespace orvalis::client
