// The steps of connect that stand on their own: the version step (override, a version stored less than a
// day ago, a fetch, and the stored or built-in version when the fetch fails), what the handshake needs of
// the device record, and the stored form of the server's certificate chain (first = not-before,
// second = not-after of each certificate).
#pragma once

#include <orvalis/persistence/device_record.h>
#include <zadazi/runtime/runtime.h>

#include <expected>

#include "orvalis/connection/handshake_runner.h"
#include "zadazi/base/dyn_error.h"

namespace orvalis::client {

class Client;

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> resolve_client_version(Client& client);

[[nodiscard]] HandshakeDevice handshake_device(const persistence::DeviceRecord& record);
[[nodiscard]] zadazi::noise::VerifiedServerCert verified_from_stored(const store::ServerCertChain& chain);
[[nodiscard]] store::ServerCertChain stored_from_verified(const zadazi::noise::VerifiedServerCert& cert);

}  // namespace orvalis::client
