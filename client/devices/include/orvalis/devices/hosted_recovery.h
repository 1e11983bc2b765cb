// A user's device list rebuilt from what the Signal side knows of it: the device numbers of every session or
// identity address held under either of the user's registry keys, in memory or in the store. Used when a
// hosted account's identity changed and its published list can no longer be trusted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/devices/device_registry.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::devices {

struct SignalAddressSources {
  // The address texts of the in-memory session and identity maps that begin with `name` and ':' or '@';
  // may be empty.
  std::function<Task<std::vector<std::string>>(std::string_view name)> cached;
  // The address texts the store lists for `name`.
  std::function<Task<store::StoreResult<std::vector<store::SharedText>>>(std::string_view name)> stored;
};

// The device number an address text names, when it names `name`'s user; none for another user or device 0.
// The text is a Signal address: the address form of a device, an optional "_status", the ".0" suffix.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, zadazi::base::DynError> recovered_device_of(
    std::string_view address_text, std::string_view name);

// One device per number found (never device 0, no key index, not hosted), dated `now_ms` in seconds; a store
// error or an unreadable address ends the recovery.
Task<std::expected<DeviceListRecord, zadazi::base::DynError>> recover_hosted_device_record(
    DeviceRegistry& registry, const zadazi::binary::Jid& user, const SignalAddressSources& sources,
    std::int64_t now_ms);

}  // namespace orvalis::devices
