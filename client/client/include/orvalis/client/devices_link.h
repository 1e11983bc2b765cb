// The device registry wired to this client: the registry over the client's protocol store, the phone-number
// / LID mapping, the device-list look-up over the client's requests, and the reactions to device
// notifications and identity changes, whose events go out on the client's bus. Made on first use; a client
// built without a protocol store has none.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvalis/devices/device_changes.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/devices/dm_devices.h"
#include "orvalis/devices/signal_side.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/store/lid_pn_cache.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class NotificationScope;

class Client;

// The users awaiting a device-list sync: queued while the offline backlog is delivered, or running now.
class PendingDeviceSyncs {
 public:
  // False when the user was there already.
  bool insert(const zadazi::binary::Jid& user);
  void erase(const zadazi::binary::Jid& user);
  // Every user, leaving the set empty.
  [[nodiscard]] std::vector<zadazi::binary::Jid> take_all();
  [[nodiscard]] std::vector<zadazi::binary::Jid> users() const;

 private:
  mutable std::mutex lock_;
  std::vector<zadazi::binary::Jid> users_;
};

struct DevicesLink {
  // The client's Signal side, which every part below is given by reference: it goes last.
  std::unique_ptr<devices::SignalSide> signal_side;
  std::shared_ptr<zadazi::store::LidPnCache> lid_pn;
  std::shared_ptr<devices::DeviceTopology> topology;
  std::shared_ptr<devices::DeviceRegistry> registry;
  std::shared_ptr<devices::LidPnMapping> mapping;
  std::shared_ptr<devices::DeviceSync> sync;
  std::shared_ptr<devices::DeviceChanges> changes;
  std::shared_ptr<devices::DmDevices> dm;  // the direct-message fan-outs of the send path
  std::shared_ptr<PendingDeviceSyncs> pending = std::make_shared<PendingDeviceSyncs>();
};

// Null when the client has no protocol store.
[[nodiscard]] DevicesLink* client_devices(Client& client);

// The device addresses of the users: the registry's answer, one user-sync request for the rest.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>>
get_user_devices(Client& client, std::vector<zadazi::binary::Jid> users);

// The notification handler's "devices" branch: false for any other notification. A notification that does
// not parse is logged and counts as handled.
[[nodiscard]] zadazi::runtime::Task<bool> handle_devices_notification(Client& client,
                                                                      const zadazi::binary::Node& notification);

// Queues the user (without device) for a device-list sync: while `offline`, for the sync after the backlog;
// otherwise its list is dropped and fetched again at once. A user already queued is not queued twice.
void trigger_device_sync(Client& client, const zadazi::binary::Jid& user, bool offline);

// Once the offline backlog is complete: after a 2 s settle, the queued users' lists are dropped and fetched
// again in one batch; a failed batch puts them back. A connection that ends first leaves the queue alone.
void spawn_pending_device_sync_flush(std::shared_ptr<Client> client, std::shared_ptr<NotificationScope> scope);

struct SignalMaintenanceGuard;

// The Signal side of a hosted identity verification inside `scope`, which must outlive it; none when the
// client has no Signal store.
[[nodiscard]] std::optional<devices::HostedSignal> hosted_signal(Client& client, const SignalMaintenanceGuard& scope);

// Registers the "devices" notification body in the client's handler hooks.
void install_devices(Client& client);

}  // namespace orvalis::client
