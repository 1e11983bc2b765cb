// The account's own push name changed by the server or the phone: stored in the device row, published as
// SelfPushNameUpdated, and re-announced with an available presence in the background.
#pragma once

#include <string>

#include "zadazi/runtime/runtime.h"

namespace orvalis::client {

class Client;

// Nothing happens when the stored name already equals `name`. The presence task keeps the client alive until
// its one attempt ends; its failure is only logged.
[[nodiscard]] zadazi::runtime::Task<void> update_push_name(Client& client, std::string name);

}  // namespace orvalis::client
