// The decryption step of an incoming pairwise message ("msg" or "pkmsg") from a sender `Jid`: the sender's
// Signal address, the per-address locks (a companion device's primary-device address first), the client's
// Signal stores and crypto back-end, then the engine's decryption. Both locks are released when the step
// ends, whatever its outcome.
#pragma once

#include "orvalis/message/address_locks.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/operations.h"

namespace orvalis::message {

// What the decryption step needs of the client.
class DecryptClient {
 public:
  virtual ~DecryptClient() = default;
  // Views of the client's Signal store adapter.
  [[nodiscard]] virtual zadazi::libsignal::protocol::DecryptStores signal_stores() = 0;
  [[nodiscard]] virtual AddressLockCache& address_locks() = 0;
  // The runtime's crypto back-end; null when the engine's own primitives are to be used.
  [[nodiscard]] virtual const zadazi::libsignal::protocol::CryptoProvider* crypto_provider() = 0;
  // A cryptographically secure generator for the ratchet keys.
  [[nodiscard]] virtual zadazi::libsignal::RandomSource& random() = 0;
};

[[nodiscard]] zadazi::runtime::Task<zadazi::libsignal::protocol::Result<zadazi::libsignal::protocol::DecryptOutcome>>
decrypt_message(DecryptClient& client, const zadazi::binary::Jid& sender,
                const zadazi::libsignal::protocol::CiphertextMessage& ciphertext);

}  // namespace orvalis::message
