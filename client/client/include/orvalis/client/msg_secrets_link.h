// The client's buffer of recently learned message secrets: made on first use over the client's key store,
// written in batches off the hot paths, flushed one last time by the intentional disconnect.
#pragma once

#include <memory>

namespace orvalis::persistence {
class MsgSecretBuffer;
}

namespace orvalis::client {

class Client;

[[nodiscard]] std::shared_ptr<persistence::MsgSecretBuffer> msg_secret_buffer(Client& client);

}  // namespace orvalis::client
