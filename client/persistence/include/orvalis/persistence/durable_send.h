// Sending under a raised counter reservation: the record the ciphertext was made with must be in the store
// before the bytes leave, or a crash could hand the same counters out again.
#pragma once

#include <zadazi/libsignal/protocol/sender.h>
#include <zadazi/libsignal/protocol/stores.h>

namespace orvalis::persistence {

// Stores `record` under `name` when the encryption that made `ciphertext` raised the reservation, and
// answers whether the bytes may be sent; a failed store is returned and nothing may be sent.
[[nodiscard]] zadazi::libsignal::protocol::Async<zadazi::libsignal::protocol::Result<void>>
store_sender_key_before_send(zadazi::libsignal::protocol::SenderKeyStore& store,
                             const zadazi::libsignal::core::SenderKeyName& name,
                             const zadazi::libsignal::engine::SenderKeyRecord& record,
                             const zadazi::libsignal::engine::GroupCiphertext& ciphertext);

}  // namespace orvalis::persistence
