// The client's app-state synchronisation: the processor over the client's store and runtime, and the sync
// that brings collections up to date through the client's info/queries and publishes their mutations on
// its event bus. Installed once when the client is built.
#pragma once

namespace orvalis::client {

class Client;

void install_app_state_processing(Client& client);

}  // namespace orvalis::client
