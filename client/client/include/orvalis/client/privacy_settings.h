// The account's privacy settings as the server holds them: one request per call, nothing cached.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <vector>

#include "orvalis/core/client_error.h"
#include "zadazi/iq/privacy.h"

namespace orvalis::client {

class Client;

// A failed request is returned as it is; an unreadable reply is a parse error.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<zadazi::iq::PrivacySetting>, IqError>>
fetch_privacy_settings(Client& client);

}  // namespace orvalis::client
