// The "w:gp2" notifications: members added or removed patch the cached routing record of the group, a
// removal retires the account's sender key of the group when a removed member may hold it, a number or LID
// migration drops the group's metadata and retires the key, a "groups dirty" list drops the metadata of
// every listed group, and every action is published as ClientEvent::GroupUpdate. The acknowledgement is
// withheld exactly when work was left unfinished: a failed retirement, a reconnect or a shutdown.
//
// Whether a removed member holds the key is decided through the LID-PN aliases: the devices that hold it
// may be tracked under the member's other address kind, and a member whose other address cannot be
// resolved counts as holding it.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/store/group_cache.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;

inline constexpr std::string_view kGroupNotificationLog = "Client/Group";

[[nodiscard]] zadazi::runtime::Task<bool> handle_group_notification(Client& client,
                                                                    std::shared_ptr<const zadazi::binary::Node> node,
                                                                    std::uint64_t generation);

// `before` is the group's record before the removal (its LID-PN table gives the aliases), or null.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> rotate_sender_key_on_participant_remove(
    Client& client, const zadazi::binary::Jid& group, std::vector<zadazi::binary::Jid> removed,
    zadazi::store::SharedGroupRoutingInfo before);

// Installs the "w:gp2" body on the client's router.
void install_group_notifications(Client& client);

}  // namespace orvalis::client
