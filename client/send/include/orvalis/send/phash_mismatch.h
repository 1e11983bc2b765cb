// What follows an acknowledgement whose participant hash differs from the one a message was sent with: the
// cached device state that fed the send is dropped, a group's member devices are fetched again, and the
// account's sender-key tracking is reset where the chat calls for it. One device refresh runs per connection
// and group at a time; callers in the next moments share its outcome.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zadazi/binary/jid.h"

namespace orvalis::client {
class Client;
struct PhashRepair;
}  // namespace orvalis::client

namespace orvalis::send {

inline constexpr std::chrono::seconds kGroupRefreshHoldOk{60};
inline constexpr std::chrono::seconds kGroupRefreshHoldFailed{5};

class GroupRefreshRegistry {
 public:
  struct Entry {
    zadazi::runtime::AsyncMutex mutex;
    std::uint8_t state = 2;  // 2: running, 1: succeeded under its connection, 0: failed or outlived it
  };
  [[nodiscard]] std::shared_ptr<Entry> get_or_insert(std::uint64_t generation, const zadazi::binary::Jid& group);
  // Only while the key still maps to this very entry.
  void remove_if_same(std::uint64_t generation, const zadazi::binary::Jid& group, const std::shared_ptr<Entry>& entry);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// True when a refresh of the group's members and devices succeeded under this connection generation: the
// first caller starts it, later ones wait for it or read its remembered outcome.
[[nodiscard]] zadazi::runtime::Task<bool> await_group_device_refresh(
    client::Client& client, const std::shared_ptr<GroupRefreshRegistry>& registry, zadazi::binary::Jid group,
    std::uint64_t generation);

// The body of the client's participant-hash fallback (HandlerHooks::phash_fallback).
[[nodiscard]] zadazi::runtime::Task<void> handle_phash_mismatch(std::shared_ptr<client::Client> client,
                                                                client::PhashRepair repair,
                                                                std::shared_ptr<GroupRefreshRegistry> registry);

}  // namespace orvalis::send
