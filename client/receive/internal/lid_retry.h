// A second decryption for a contact that moved to its LID while this account still keeps the Signal
// session under the contact's phone number: the phone-number state moves over to the LID, then the node is
// decrypted once more.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <optional>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive_internal {

struct MigrationRetry {
  enum class Kind : std::uint8_t { Decrypted, AlreadyProcessed, NotHandled };
  Kind kind = Kind::NotHandled;
  zadazi::base::Bytes plaintext;  // Decrypted only
};

// `first_failure_was_no_session`: the first attempt found no session (a pre-key message that got further
// consumed its ciphertext and is not tried again).
[[nodiscard]] zadazi::runtime::Task<MigrationRetry> retry_decrypt_after_lid_migration(
    client::Client& client, const zadazi::stanza::MessageInfo& info, const zadazi::binary::Jid& sender,
    zadazi::store::EncType type, const zadazi::base::Bytes& ciphertext, bool first_failure_was_no_session);

}  // namespace orvalis::receive_internal
