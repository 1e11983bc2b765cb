// The account's own device lists fetched again after a login: the phone-number user and the LID user the
// device record holds, in one user-sync request, applied through the device registry.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;

// The users to ask for: the phone-number user, then the LID user, each without device; the absent ones left out.
[[nodiscard]] std::vector<zadazi::binary::Jid> own_device_list_users(const std::optional<zadazi::binary::Jid>& pn,
                                                                     const std::optional<zadazi::binary::Jid>& lid);

// Nothing is sent when the record holds neither address; the answer is the number of devices updated.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::size_t, zadazi::base::DynError>> resync_own_device_list(
    Client& client);

}  // namespace orvalis::client
