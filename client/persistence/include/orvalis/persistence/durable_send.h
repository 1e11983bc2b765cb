// Sending under a raised counter reservation: the record the ciphertext was made with must be in the store
// before the bytes leave, or a crash could hand the same counters out again.
#pragma once

#include <zadazi/libsignal/protocol/sender.h>
#include <zadazi/libsignal/protocol/stores.h>

#include "orvalis/persistence/signal_flusher.h"

namespace orvalis::persistence {

// When the encryption that made `ciphertext` raised the reservation, stores `record` under `name` and
// flushes the Signal cache, so that the record is in the store; answers whether the bytes may be sent. A
// failed store or flush is returned and nothing may be sent.
[[nodiscard]] zadazi::libsignal::protocol::Async<zadazi::libsignal::protocol::Result<void>>
store_sender_key_before_send(zadazi::libsignal::protocol::SenderKeyStore& store, SignalFlusher& flusher,
                             const zadazi::libsignal::core::SenderKeyName& name,
                             const zadazi::libsignal::engine::SenderKeyRecord& record,
                             const zadazi::libsignal::engine::GroupCiphertext& ciphertext);

}  // namespace orvalis::persistence
