// Small locks that several parts of the client coordinate through: sixteen keyed shards (a key picks one;
// keys of one shard wait on each other) and the device-topology lease (one shared lock that exists only while
// a lease holds it).
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/message/address_locks.h"

namespace orvalis::persistence {

// A held lock that keeps its mutex alive until it is released.
using OwnedLock = message::AddressLock;

class KeyedShards {
 public:
  static constexpr std::size_t kShardCount = 16;
  KeyedShards();
  // SipHash-1-3 with zero keys over the key and a 0xFF byte; its lowest four bits.
  [[nodiscard]] static std::size_t shard_for(std::string_view key) noexcept;
  [[nodiscard]] zadazi::runtime::Task<OwnedLock> lock(std::string_view key);

 private:
  std::array<std::shared_ptr<zadazi::runtime::AsyncMutex>, kShardCount> shards_;
};

class TopologyLeaseRegistry {
 public:
  // Waits while another lease is held; the first lease after every lease was dropped makes a fresh lock.
  [[nodiscard]] zadazi::runtime::Task<OwnedLock> acquire_lease();
  [[nodiscard]] bool lock_exists() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<zadazi::runtime::AsyncMutex> lock_;
};

}  // namespace orvalis::persistence
