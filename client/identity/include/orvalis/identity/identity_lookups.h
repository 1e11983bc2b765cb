// The other identity of a contact (its LID for a phone number, its phone number for a LID), as the
// message secrets, the poll handling and the block list need it. The look-ups return none when no mapping
// is known, except the block-list pair, which must have both identities.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "orvalis/store/store_error.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::devices {
class LidPnMapping;
}

namespace orvalis::client {

// The other identity without device or agent, from the cache and then the store; none for other servers.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::optional<zadazi::binary::Jid>, store::StoreError>>
secret_alternate_jid(devices::LidPnMapping& mapping, const zadazi::binary::Jid& jid);

// The other identity's user and server (from the cache alone), or none.
[[nodiscard]] zadazi::runtime::Task<std::optional<std::string>> alternate_identity_text(
    devices::LidPnMapping& mapping, const zadazi::binary::Jid& jid);

// (LID, phone number) of a contact: "jid is neither PN nor LID", "no LID↔PN mapping for provided jid", or
// the store's failure.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::pair<zadazi::binary::Jid, zadazi::binary::Jid>, zadazi::base::DynError>>
block_list_jids(devices::LidPnMapping& mapping, const zadazi::binary::Jid& jid);

}  // namespace orvalis::client
