// What a fresh login runs before the client calls itself connected: the own LID and login counter, the
// unified session, the login-time key checks, the switch from passive to active, the wait for the offline
// backlog, the background queries (server properties, block list, privacy, own device lists) and the
// initial presence. Each task belongs to the connection of its generation and stops quietly once a newer
// connection has replaced it.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "orvalis/core/client_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;

// The <success> handling has accepted the login of `generation`: the server properties now belong to it.
[[nodiscard]] zadazi::runtime::Task<void> begin_login_generation(std::shared_ptr<Client> client,
                                                                 std::uint64_t generation);

// One server-properties fetch: full on the first of the run, else a delta against the stored hash. The
// caller holds the properties' fetch lock. An answer of a retired connection changes nothing.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, IqError>> fetch_ab_props(Client& client);

[[nodiscard]] zadazi::runtime::Task<void> post_login_init(std::shared_ptr<Client> client, std::uint64_t generation,
                                                          std::optional<zadazi::binary::Jid> own_lid);
[[nodiscard]] zadazi::runtime::Task<void> background_init_queries(std::shared_ptr<Client> client,
                                                                  std::uint64_t generation);
[[nodiscard]] zadazi::runtime::Task<void> login_key_checks(std::shared_ptr<Client> client, std::uint64_t generation);

}  // namespace orvalis::client
