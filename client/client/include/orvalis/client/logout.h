// Logging this companion device out of the account: the server is told (when a connection carries the
// request), the application hears LoggedOut, and the client disconnects for good. A failed request does not
// stop the local logout.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>
#include <optional>

#include "orvalis/client/run_loop.h"
#include "orvalis/core/client_error.h"

namespace zadazi::binary {
class Node;
class Jid;
}  // namespace zadazi::binary

namespace orvalis::client {

class Client;

struct LogoutResult {
  enum class Request : std::uint8_t { Sent, NotConnected, NotPaired, Failed };
  Request request = Request::NotConnected;
  std::optional<IqError> error;  // of a failed request
  ShutdownReport report;         // of the disconnect that follows
};

// <remove-companion-device jid="own address" reason="user_initiated"/>, the content of the "md" request.
[[nodiscard]] zadazi::binary::Node build_remove_companion_device(const zadazi::binary::Jid& own);

[[nodiscard]] zadazi::runtime::Task<LogoutResult> logout(std::shared_ptr<Client> client);

}  // namespace orvalis::client
