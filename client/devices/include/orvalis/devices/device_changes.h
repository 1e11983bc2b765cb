// What makes the registry forget or change a contact's devices without a full fetch: device add and remove
// notifications (applied under the signed key-index list they carry), and the reaction to a contact whose
// primary device now has another identity key (companion sessions retired, the list forgotten, the
// trusted-contact token re-issued, the application told). Failures are logged, never returned.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvalis/devices/adv_verification.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/devices/signal_side.h"

namespace orvalis::devices {

class DeviceChanges {
 public:
  DeviceChanges(std::shared_ptr<DeviceRegistry> registry, SignalSide& signal)
      : registry_(std::move(registry)), signal_(signal) {}

  // A companion the account added; applied only under a key-index list signed by the user's identity. Both
  // patches run inside Signal maintenance and under the topology lease; every failure is logged and ends the
  // patch with the stored list untouched.
  Task<void> patch_device_add(const zadazi::binary::Jid& user, const zadazi::binary::Jid& device,
                              std::optional<std::uint32_t> key_index,
                              std::optional<std::vector<std::uint8_t>> signed_key_index_list);
  Task<void> patch_device_remove(const zadazi::binary::Jid& user, std::uint32_t device);

  // The reaction to a changed identity of the user's primary device.
  Task<void> handle_identity_change(const zadazi::binary::Jid& user,
                                    std::optional<std::pair<IdentityKey, IdentityKey>> keys = std::nullopt);
  // A primary identity key seen in a session or message: when the store held another one, the reaction runs
  // with the pair (held, seen). True when it ran.
  Task<bool> observe_primary_identity(const zadazi::binary::Jid& user, const IdentityKey& seen);

 private:
  Task<void> retire(const RegistryKeys& keys, std::vector<std::uint16_t> devices);
  // Every companion of `record` retired, with the reset's log line.
  Task<void> clear_companion_devices(const zadazi::binary::Jid& user, const RegistryKeys& keys,
                                     const DeviceListRecord& record);
  [[nodiscard]] bool scope_current(const SignalMaintenanceScope& scope) const;
  Task<std::expected<void, zadazi::base::DynError>> commit(const SignalMaintenanceScope& scope);
  // The opening of both patches: the client still there and Signal maintenance entered; none: logged, stop.
  Task<std::optional<SignalMaintenanceScope>> open_patch(std::string_view operation);

  std::shared_ptr<DeviceRegistry> registry_;
  SignalSide& signal_;
};

// Bots, the status broadcast and the service's own test numbers (as primaries) get no trusted-contact token.
[[nodiscard]] bool takes_tc_token(const zadazi::binary::Jid& user) noexcept;

}  // namespace orvalis::devices
