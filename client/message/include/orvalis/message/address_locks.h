// The client's per-address decryption locks: one asynchronous mutex per Signal address text, made on first
// use and shared by every decryption of that address, so messages of one sender are decrypted one at a
// time while different senders run concurrently. Entries nobody holds are dropped once the cache is full.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/runtime/semaphore.h"

namespace orvalis::message {

// A held address lock; dropping it unlocks and wakes the next waiter.
class AddressLock {
 public:
  AddressLock() = default;
  AddressLock(std::shared_ptr<zadazi::runtime::AsyncMutex> mutex, zadazi::runtime::MutexGuard guard) noexcept
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  [[nodiscard]] bool owns_lock() const noexcept { return guard_.owns_lock(); }

 private:
  std::shared_ptr<zadazi::runtime::AsyncMutex> mutex_;  // outlives the guard (declared first)
  zadazi::runtime::MutexGuard guard_;
};

class AddressLockCache {
 public:
  explicit AddressLockCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The shared lock entry of `key`, created when absent.
  [[nodiscard]] std::shared_ptr<zadazi::runtime::AsyncMutex> get_or_init(std::string_view key);
  // Takes the lock of the address: at once when it is free, otherwise after the holders before us.
  [[nodiscard]] zadazi::runtime::Task<AddressLock> lock(const zadazi::libsignal::core::ProtocolAddress& address);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // never held across a suspension
  std::unordered_map<std::string, std::shared_ptr<zadazi::runtime::AsyncMutex>> entries_;
  std::size_t capacity_;
};

// The Signal address of a `Jid`: its address text with the device-id suffix ".0".
[[nodiscard]] zadazi::libsignal::core::ProtocolAddress signal_address_of(const zadazi::binary::Jid& jid);

// For a companion device (device number not 0): the lock of the same user's primary-device address, with
// hosted server kinds replaced by the plain phone-number and LID kinds. For device 0: nothing to hold.
[[nodiscard]] zadazi::runtime::Task<AddressLock> lock_primary_device_address(AddressLockCache& locks,
                                                                             const zadazi::binary::Jid& jid);

}  // namespace orvalis::message
