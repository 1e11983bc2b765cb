// Small steps the receive path shares: learning a contact's LID and phone-number pair from an envelope,
// the primary identity key of a user with the phone-number fallback, and the pre-seeding of a message's
// retry count from the count its sender put on the stanza.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvalis/client/session_establishment.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive {

// (LID, phone number) and how it was learnt, when the two addresses are one of each side (phone number or
// hosted; LID or hosted LID); none for any other pair.
struct EnvelopePair {
  zadazi::binary::Jid lid;
  zadazi::binary::Jid pn;
  zadazi::store::LearningSource source = zadazi::store::LearningSource::PeerPnMessage;
};
[[nodiscard]] std::optional<EnvelopePair> envelope_pair(const zadazi::binary::Jid& address,
                                                        const std::optional<zadazi::binary::Jid>& alternate) noexcept;

// Hands the pair, when there is one, to the client's mapping learner and waits for it; failures are logged.
zadazi::runtime::Task<void> learn_lid_pn_from_envelope(client::Client& client, zadazi::binary::Jid address,
                                                       std::optional<zadazi::binary::Jid> alternate);

// The stored identity of the user's primary device; when none, the same user's phone-number address.
[[nodiscard]] zadazi::runtime::Task<std::expected<client::PrimaryIdentity, zadazi::base::DynError>>
primary_identity_key_any(client::Client& client, zadazi::binary::Jid user);

}  // namespace orvalis::receive
