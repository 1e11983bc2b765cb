// The one-time pre-key a retry receipt carries in its key bundle. Choosing it and, when the window of
// generated but not uploaded keys is empty, generating, storing and accounting for a fresh one happen under
// one lock, so two receipts never get the same key, and a fresh key is in the store before any receipt
// names it. The chosen key leaves the window: it is handed to one peer only.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/signal_backend.h"

namespace orvalis::receive_internal {

inline constexpr std::uint32_t kMaxPreKeyId = 0xFFFFFF;

struct RetryPreKey {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> public_key{};
};

class RetryPreKeys {
 public:
  [[nodiscard]] zadazi::runtime::Task<std::expected<RetryPreKey, std::string>> choose(
      persistence::PersistenceManager& pm, const store::SignalBackend& backend);

 private:
  zadazi::runtime::AsyncMutex lock_;
};

}  // namespace orvalis::receive_internal
