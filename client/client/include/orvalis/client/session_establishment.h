// Opening a Signal session with one device from a fetched pre-key bundle. A bundle is used only while it is
// still authentic: a primary's bundle must not predate an identity published since, and a companion's must
// have been vouched for by the primary identity that is current now. The identity the client holds for a
// user's primary device comes from the Signal store and, for the account's own phone, from pairing.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/keys/key_pair.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::crypto {
class RandomSource;
}
namespace orvalis::persistence {
class SignalAdapter;
}

namespace orvalis::client {

class Client;

using PrimaryIdentity = std::optional<std::array<std::uint8_t, 32>>;
using PrimaryIdentityLookup =
    std::function<zadazi::runtime::Task<std::expected<PrimaryIdentity, zadazi::base::DynError>>(
        const zadazi::binary::Jid& device)>;

inline constexpr std::string_view kPrimaryBundleStale =
    "primary prekey bundle fetched before a newer identity was published";
inline constexpr std::string_view kCompanionBundleRetired =
    "companion prekey bundle authenticated by a retired primary";

// A stored primary identity: none (absent or empty), the 32-byte key, or "invalid stored primary identity".
[[nodiscard]] std::expected<PrimaryIdentity, zadazi::base::DynError> stored_primary_identity(
    std::optional<std::span<const std::uint8_t>> stored);

// The identity key held for the primary device of `device`'s user: the Signal store's, else (for the
// account's own user) the one recorded at pairing, else none.
[[nodiscard]] zadazi::runtime::Task<std::expected<PrimaryIdentity, zadazi::base::DynError>> primary_identity_key(
    Client& client, const zadazi::binary::Jid& device);

// Invalid argument with one of the two texts above, or the look-up's failure text.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::libsignal::protocol::SignalProtocolError>>
check_prekey_bundle_authenticity(const zadazi::binary::Jid& device, const zadazi::keys::PreKeyBundle& bundle,
                                 const PrimaryIdentityLookup& lookup);
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::libsignal::protocol::SignalProtocolError>>
check_prekey_bundle_authenticity(Client& client, const zadazi::binary::Jid& device,
                                 const zadazi::keys::PreKeyBundle& bundle);

// The bundle's signed pre-key is signed by its identity key (64 bytes, XEdDSA over the serialised key), or
// "invalid signature". Checked before anything of a session is built or stored.
[[nodiscard]] std::expected<void, zadazi::libsignal::protocol::SignalProtocolError> verify_bundle_signature(
    const zadazi::keys::PreKeyBundle& bundle);

// Under the device's Signal lock (and first the lock of its user's primary device, for a companion): the
// authenticity and signature checks, then the session from the bundle. A replaced identity starts the identity-change
// handling in the background.
[[nodiscard]] zadazi::runtime::Task<
    std::expected<zadazi::libsignal::protocol::IdentityChange, zadazi::libsignal::protocol::SignalProtocolError>>
build_session_from_bundle(Client& client, const zadazi::binary::Jid& device, const zadazi::keys::PreKeyBundle& bundle,
                          persistence::SignalAdapter& adapter, zadazi::crypto::RandomSource& random);

// Starts the identity-change handling for `device`'s user on the client's runtime, holding the client alive
// while it runs; starts nothing when the client is being torn down or keeps no device registry.
void spawn_user_background_task(Client& client, const zadazi::binary::Jid& device,
                                const zadazi::libsignal::protocol::IdentityChange& change);

}  // namespace orvalis::client
