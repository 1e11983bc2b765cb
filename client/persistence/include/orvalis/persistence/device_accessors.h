// The client's readers of the account's own identity: each pins the latest published snapshot for one read
// and never waits. Two calls in a row may see two snapshots.
#pragma once

#include <zadazi/binary/jid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/persistence/persistence_manager.h"

namespace orvalis::persistence {

// How outgoing pre-key messages identify this device.
enum class SendingIdentityRole : std::uint8_t { Companion = 2, MobilePrimary = 4 };

[[nodiscard]] std::optional<zadazi::binary::Jid> own_pn(const PersistenceManager& pm);
[[nodiscard]] std::optional<zadazi::binary::Jid> own_lid(const PersistenceManager& pm);
// True for the account's phone-number or LID address on any device: user, server and integrator equal, and
// the agent too except for the servers whose agent is never compared.
[[nodiscard]] bool is_own_jid(const PersistenceManager& pm, const zadazi::binary::Jid& address);
[[nodiscard]] std::string push_name(const PersistenceManager& pm);
[[nodiscard]] SendingIdentityRole sending_identity_role(const PersistenceManager& pm);

// A background operation that did not run: debug while the client shuts down or when it is merely offline,
// a warning otherwise.
void log_skipped_operation(bool shutting_down, bool not_connected, std::string_view operation,
                           std::string_view failure);

}  // namespace orvalis::persistence
