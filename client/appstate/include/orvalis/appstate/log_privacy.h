// Log forms of what app-state mutations name: an address shows only its server kind, any other identifier
// a short digest under a key drawn once per process (equal texts match within one run, never across runs).
#pragma once

#include <zadazi/binary/jid.h>

#include <string>
#include <string_view>

namespace orvalis::appstate {

// "…@lid", "…@s.whatsapp.net".
[[nodiscard]] std::string redacted_jid(const zadazi::binary::Jid& jid);
// "id#" and the first 8 bytes of HMAC-SHA256 over the text in lower-case hex: 19 characters.
[[nodiscard]] std::string keyed_hex_digest(std::string_view text);
// "0" stays; an address gives its redacted form; anything else its digest.
[[nodiscard]] std::string redacted_jid_text(std::string_view text);

}  // namespace orvalis::appstate
