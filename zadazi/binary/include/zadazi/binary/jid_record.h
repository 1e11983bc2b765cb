// The stored form of a Jid: a JSON object with "user", "server" (its server name), "agent", "device" and
// "integrator", in that order. Reading accepts the legacy phone-number server name.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::binary {

// "unknown server ({} bytes)": only the length of the unrecognised server name, never the name itself.
[[nodiscard]] std::string unknown_server_text(std::size_t name_length);

std::string jid_to_record(const Jid& jid);
// Fails with InvalidFormat: "unknown server ({} bytes)" for an unrecognised server name, and
// "invalid JID record" for text that is not such an object (numbers out of range included).
[[nodiscard]] std::expected<Jid, JidError> jid_from_record(std::string_view json);

}  // namespace zadazi::binary
