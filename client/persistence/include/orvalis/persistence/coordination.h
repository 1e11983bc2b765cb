// Small locks that several parts of the client coordinate through: sixteen keyed shards (a key picks one;
// keys of one shard wait on each other), the device-topology lease (one shared lock that exists only while
// a lease holds it), and the per-user lock around Signal work with a peer's companion devices.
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

#include "zadazi/binary/jid.h"

namespace orvalis::persistence {

// A held async mutex that keeps the mutex alive until it is released.
class OwnedLock {
 public:
  OwnedLock() = default;
  OwnedLock(std::shared_ptr<zadazi::runtime::AsyncMutex> mutex, zadazi::runtime::MutexGuard guard) noexcept
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  [[nodiscard]] bool owns_lock() const noexcept { return guard_.owns_lock(); }
  [[nodiscard]] const zadazi::runtime::AsyncMutex* mutex() const noexcept { return mutex_.get(); }

 private:
  std::shared_ptr<zadazi::runtime::AsyncMutex> mutex_;  // declared first: the guard is released before it
  zadazi::runtime::MutexGuard guard_;
};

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

// The Signal address text of the user's primary device (hosted servers as their plain kinds); none for a
// primary device, whose work needs no such lock.
[[nodiscard]] std::optional<std::string> peer_signal_lock_name(const zadazi::binary::Jid& jid);

// The lock of one Signal address, shared by everyone who asks for the same address.
using SignalAddressLockSource = std::function<std::shared_ptr<zadazi::runtime::AsyncMutex>(std::string_view)>;

// Serialises Signal work on the companion devices of one user; none (and no lock taken) for device 0.
[[nodiscard]] zadazi::runtime::Task<std::optional<OwnedLock>> lock_peer_signal(const SignalAddressLockSource& locks,
                                                                               const zadazi::binary::Jid& jid);

}  // namespace orvalis::persistence
