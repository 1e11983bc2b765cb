#include "orvalis/persistence/durable_send.h"

#include <boost/asio/awaitable.hpp>

namespace orvalis::persistence {

namespace lp = zadazi::libsignal::protocol;

lp::Async<lp::Result<void>> store_sender_key_before_send(lp::SenderKeyStore& store, SignalFlusher& flusher,
                                                         const zadazi::libsignal::core::SenderKeyName& name,
                                                         const zadazi::libsignal::engine::SenderKeyRecord& record,
                                                         const zadazi::libsignal::engine::GroupCiphertext& ciphertext) {
  if (!ciphertext.reservation_raised) co_return lp::Result<void>();
  auto stored = co_await store.store_sender_key(name, record);
  if (!stored) co_return stored;
  auto flushed = co_await flusher.flush_signal_cache_coalesced();
  if (!flushed) co_return std::unexpected(lp::SignalProtocolError::backend_error("backend", flushed.error().message));
  co_return lp::Result<void>();
}

}  // namespace orvalis::persistence
