#include "orvalis/message/decrypt.h"

#include <boost/asio/awaitable.hpp>

namespace orvalis::message {

namespace protocol = zadazi::libsignal::protocol;

zadazi::runtime::Task<protocol::Result<protocol::DecryptOutcome>> decrypt_message(
    DecryptClient& client, const zadazi::binary::Jid& sender, const protocol::CiphertextMessage& ciphertext) {
  const auto address = signal_address_of(sender);
  AddressLockCache& locks = client.address_locks();
  // The primary device's lock first, so a companion and its primary never wait on each other in turn.
  const AddressLock primary = co_await lock_primary_device_address(locks, sender);
  const AddressLock own = co_await locks.lock(address);
  auto outcome = co_await protocol::message_decrypt(ciphertext, address, client.signal_stores(), client.random(),
                                                    /*post_quantum=*/false, client.crypto_provider());
  co_return outcome;
}

}  // namespace orvalis::message
