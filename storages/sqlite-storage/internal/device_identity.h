// The identity checks a mobile session binding must pass before the store writes it. They belong with
// pairing; the store carries them until pairing's own land. A new device row's identity comes from the
// persistence layer: the store makes no keys.
#pragma once

#include <zadazi/binary/jid.h>

#include <array>
#include <cstdint>
#include <optional>

#include "orvalis/store/device.h"
#include "orvalis/store/types.h"

namespace orvalis::sqlite_storage_internal {

// SHA-256 of a fixed label, the identity public key and the Noise public key.
[[nodiscard]] std::array<std::uint8_t, 32> identity_binding_hash(const store::KeyPair& identity,
                                                                 const store::KeyPair& noise);

// The binding's limits, its identity hash, the key identifiers, that every stored private key gives its
// stored public key, the signed pre-key signature, then the phone-number address as a plain primary
// identity and the LID as a plain LID, each when given. The first failure is StoreError::Validation.
[[nodiscard]] store::StoreResult<void> resolve_mobile_primary_identity(const store::MobileSessionBinding& binding,
                                                                       const store::Device& device,
                                                                       const std::optional<zadazi::binary::Jid>& pn,
                                                                       const std::optional<zadazi::binary::Jid>& lid);

}  // namespace orvalis::sqlite_storage_internal
