// The checks a mobile session binding must pass wherever it is set or stored: the record's own limits, the
// hash that binds it to the device's identity and Noise keys, the key identifiers, that each stored private
// key gives its stored public key, the signed pre-key signature, and the form of the account addresses
// that come with it. A failed check is StoreError::Validation with its fixed text; nothing is repaired.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "orvalis/store/device.h"
#include "orvalis/store/store_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::store {

// SHA-256 of "orvalis/mobile-registration-identity/v1", the identity public key and the Noise public key.
[[nodiscard]] std::array<std::uint8_t, 32> identity_binding_hash(const KeyPair& identity, const KeyPair& noise);

// "invalid mobile session binding": schema version 1, a registration context of at most 65536 bytes, and a
// checkpoint and primary state of 1 to 65536 bytes when present.
[[nodiscard]] StoreResult<void> check_binding_limits(const MobileSessionBinding& binding);

// The limits, then "mobile identity binding mismatch", "invalid mobile key identifiers", "mobile keypair
// mismatch" (Noise, identity, signed pre-key, in this order), "invalid mobile signed prekey signature".
[[nodiscard]] StoreResult<void> verify_mobile_session_binding(const MobileSessionBinding& binding,
                                                              const Device& device);

// The binding against the device's keys, then the canonical primary address as a plain phone number
// ("invalid canonical mobile primary identity") and the LID as a plain LID ("invalid mobile LID identity"),
// each when given.
[[nodiscard]] StoreResult<void> validate_mobile_session(const Device& device, const MobileSessionBinding& binding,
                                                        const std::optional<zadazi::binary::Jid>& primary,
                                                        const std::optional<zadazi::binary::Jid>& lid);

}  // namespace orvalis::store
