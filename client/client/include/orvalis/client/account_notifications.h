// The bodies of the notifications about the account itself: "account_sync" (a new own push name, a new own
// device list, a disappearing-mode change from the primary phone). Each change of one stanza is applied on
// its own, a failure in one does not stop the next, and the stanza is always acknowledged.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/store/device_topology.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;

// The own device list an "account_sync" notification carries, as it will be stored; none when the
// notification has no "devices" child, names another account, or lists no usable device. `now_s` stands
// in for an absent or unreadable "t".
struct OwnDeviceList {
  zadazi::binary::Jid from;
  zadazi::store::DeviceListRecord record;
  std::vector<zadazi::binary::Jid> device_jids;  // in order, for the log
};
[[nodiscard]] std::optional<OwnDeviceList> read_own_device_list(const zadazi::binary::Node& notification,
                                                                const std::optional<zadazi::binary::Jid>& own_pn,
                                                                const std::optional<zadazi::binary::Jid>& own_lid,
                                                                std::int64_t now_s);

[[nodiscard]] zadazi::runtime::Task<void> handle_account_sync_notification(Client& client,
                                                                           const zadazi::binary::Node& notification);

// Registers the bodies above in the client's handler hooks.
void install_account_notifications(Client& client);

}  // namespace orvalis::client
