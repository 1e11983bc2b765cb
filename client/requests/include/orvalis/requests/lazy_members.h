// Members made on their first use rather than with the client: the keyed shard locks of the store
// adapters (per client) and the key of the keyed digest that prints identifiers in logs (per process).
#pragma once

#include <zadazi/runtime/semaphore.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zadazi/crypto/siphash.h"

namespace orvalis::client {

inline constexpr std::size_t kKeyedShardCount = 16;

// One of 16 locks per text key, chosen by a keyed hash with a key drawn when the shards are made.
class KeyedShards {
 public:
  KeyedShards();
  [[nodiscard]] std::size_t index_of(std::string_view key) const noexcept;
  [[nodiscard]] const std::shared_ptr<zadazi::runtime::AsyncMutex>& shard(std::string_view key) const noexcept;

 private:
  zadazi::crypto::SipKey hash_key_;
  std::array<std::shared_ptr<zadazi::runtime::AsyncMutex>, kKeyedShardCount> shards_;
};

// 32 bytes from the system's random source, drawn once per process; never written anywhere.
[[nodiscard]] const std::array<std::uint8_t, 32>& log_digest_key();

}  // namespace orvalis::client
