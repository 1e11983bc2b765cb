#include "orvalis/persistence/durable_send.h"

#include <boost/asio/awaitable.hpp>

namespace orvalis::persistence {

namespace lp = zadazi::libsignal::protocol;

lp::Async<lp::Result<void>> store_sender_key_before_send(lp::SenderKeyStore& store,
                                                         const zadazi::libsignal::core::SenderKeyName& name,
                                                         const zadazi::libsignal::engine::SenderKeyRecord& record,
                                                         const zadazi::libsignal::engine::GroupCiphertext& ciphertext) {
  if (!ciphertext.reservation_raised) co_return lp::Result<void>();
  co_return co_await store.store_sender_key(name, record);
}

}  // namespace orvalis::persistence
