// The payload the handshake carries inside its encrypted part: a login for a paired device (its phone
// number, device number, login counter and login flags), a registration for an unpaired one (its
// registration id and Signal keys, the build hash, the companion properties and the push name). Both
// present the client profile's user agent with the device's app version.
#pragma once

#include <cstdint>
#include <vector>

namespace orvalis::persistence {
struct DeviceRecord;
}

namespace orvalis::client {

[[nodiscard]] std::vector<std::uint8_t> build_client_payload(const persistence::DeviceRecord& device);

}  // namespace orvalis::client
