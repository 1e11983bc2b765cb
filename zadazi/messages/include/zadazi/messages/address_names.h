// The address name under which the Signal engine keys sessions, identities and sender keys: the user, ":"
// and the device when it is not 0, "@" and the server's name with phone-number users under their legacy
// alias; the agent and integrator never appear. Stored records are keyed by these bytes.
#pragma once

#include <string>

#include "zadazi/binary/jid.h"

namespace zadazi::messages {

// Appends the name of `jid` to `out` (the same bytes as the engine's append_jid_text).
void write_address_name(const binary::Jid& jid, std::string& out);

}  // namespace zadazi::messages
