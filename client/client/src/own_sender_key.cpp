#include "orvalis/client/own_sender_key.h"

#include "orvalis/client/client.h"
#include "orvalis/client/client_signal_operations.h"
#include "zadazi/store/signal_cache.h"

namespace orvalis::client {

using Result = std::expected<OwnSenderKeyStatus, zadazi::store::CacheError>;

zadazi::runtime::Task<Result> check_own_sender_key(zadazi::store::SignalCache& cache,
                                                   zadazi::store::SignalRowStore& rows,
                                                   const zadazi::libsignal::core::SenderKeyName& name) {
  auto loaded = co_await cache.load_sender_key(rows, name.text());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  OwnSenderKeyStatus status;
  if (*loaded && **loaded && !(**loaded)->states.empty()) {
    status.usable = true;
    status.rotation_due = (**loaded)->states.front().iteration >= kSenderKeyRotationIteration;
  }
  co_return status;
}

zadazi::runtime::Task<Result> check_own_sender_key(Client& client, const zadazi::libsignal::core::SenderKeyName& name) {
  auto context = client.signal_operations().signal_context();
  if (!context)
    co_return std::unexpected(
        zadazi::store::CacheError{zadazi::store::CacheError::Kind::Store, std::string(kNoSignalStore)});
  co_return co_await check_own_sender_key(*context->cache, *context->rows, name);
}

}  // namespace orvalis::client
