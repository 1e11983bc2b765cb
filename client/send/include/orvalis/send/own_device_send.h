// One message to one of the account's own devices, sent as a peer message through the end-to-end send
// (the device's Signal session must exist), and the client's app-state requests (key requests, snapshot
// recoveries) sent that way: install_send_path installs it as the client's app-state peer sender.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <string>

namespace message_schema {
struct Message;
}
namespace orvalis::client {
class Client;
}

namespace orvalis::send {

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_to_own_device(
    client::Client& client, zadazi::binary::Jid device, std::string message_id, const message_schema::Message& message);

void install_app_state_peer_sending(client::Client& client);

}  // namespace orvalis::send
