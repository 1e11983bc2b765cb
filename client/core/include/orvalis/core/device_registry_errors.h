// Failures of the device registry's verification of device lists through their signed ADV identity.
// Addresses in these texts are written in their log-safe form: a phone number never reaches a log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/usync_devices.h"

namespace orvalis::client {

// Everything a recovery needs is carried here: the refresh that failed hands on only its error.
struct AdvSignatureError {
  zadazi::binary::Jid address;  // the user as the answer named it
  bool hosted = false;
  std::optional<std::uint64_t> write_watermark{};  // noted before the request; none: the recovery is not tried
  zadazi::iq::DeviceListResponse response{};       // the whole answer that failed
  std::uint64_t topology_version = 0;              // read when the list failed

  // "device list ADV signature verification failed for {} (hosted={})"; also its debug form.
  std::string message() const;
  std::string debug_string() const { return message(); }
};

enum class AdvConflict : std::uint8_t { Alias, Primary, Bootstrap };
[[nodiscard]] std::string_view message(AdvConflict c) noexcept;
[[nodiscard]] std::string_view debug_string(AdvConflict c) noexcept;

// One failed ADV bootstrap, handed to every task that waited on it; copies share the failure.
struct SharedAdvBootstrapError {
  std::shared_ptr<const zadazi::base::DynError> failure;

  std::string message() const { return failure->message(); }
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept { return failure->view(); }
};

// What one waiter of a failed bootstrap receives: a copy of the AdvConflict the failure holds, or the
// shared failure itself.
[[nodiscard]] zadazi::base::DynError bootstrap_waiter_error(
    const std::shared_ptr<const zadazi::base::DynError>& failure);

struct DeviceListOwnershipBusy {
  std::string_view message() const noexcept { return "device ownership is busy during ADV publication"; }
  std::string_view debug_string() const noexcept { return "DeviceListOwnershipBusy"; }
};
struct DeviceListEvictionAliasChanged {
  std::string_view message() const noexcept { return "account alias changed during ADV cache eviction"; }
  std::string_view debug_string() const noexcept { return "DeviceListEvictionAliasChanged"; }
};
struct DeviceListMaintenanceRequired {
  std::string_view message() const noexcept { return "device-list response requires Signal maintenance"; }
  std::string_view debug_string() const noexcept { return "DeviceListMaintenanceRequired"; }
};

}  // namespace orvalis::client
