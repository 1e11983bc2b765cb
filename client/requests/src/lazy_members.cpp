#include "orvalis/requests/lazy_members.h"

#include "zadazi/crypto/random.h"

namespace orvalis::client {

KeyedShards::KeyedShards() : hash_key_(zadazi::crypto::random_sip_key()) {
  for (auto& shard : shards_) shard = std::make_shared<zadazi::runtime::AsyncMutex>();
}

std::size_t KeyedShards::index_of(std::string_view key) const noexcept {
  return static_cast<std::size_t>(zadazi::crypto::siphash13_text(hash_key_, key) % kKeyedShardCount);
}

const std::shared_ptr<zadazi::runtime::AsyncMutex>& KeyedShards::shard(std::string_view key) const noexcept {
  return shards_[index_of(key)];
}

const std::array<std::uint8_t, 32>& log_digest_key() {
  // A function-local static: concurrent first calls wait for the one initialiser.
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> drawn{};
    zadazi::crypto::os_random(drawn);
    return drawn;
  }();
  return key;
}

}  // namespace orvalis::client
