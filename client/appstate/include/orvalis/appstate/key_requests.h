// Asking the account's other devices for app-state sync keys the store lacks: one message with the key
// ids goes to every own device but this one (the primary alone when no other is known), at most one
// request per key id until its retry time, and the caller learns until when to wait for a share. The map
// of outstanding ids is under an asynchronous mutex that is never held across a send. Also the key wait of
// a sync: requests again with a doubling delay until a share arrives or the time runs out.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvalis/appstate/peer_messenger.h"
#include "orvalis/store/backend.h"

namespace zadazi::runtime {
class AsyncMutex;
}

namespace orvalis::appstate {

inline constexpr std::chrono::seconds kKeyRequestSendLimit{10};
inline constexpr std::chrono::seconds kKeyWaitDelayCap{60};

struct KeyRequestOutcome {
  bool sent = false;
  std::uint64_t retry_at = 0;  // nanoseconds of the runtime's clock
};

// Every listed device with the own user's fields and its own device number, without this device, sorted
// and unique; the primary alone when that leaves none; an error on the primary itself.
[[nodiscard]] std::expected<std::vector<Jid>, zadazi::base::DynError> key_request_targets(std::vector<Jid> devices,
                                                                                          std::uint16_t own_device,
                                                                                          const Jid& own_user);

class AppStateKeyRequests {
 public:
  AppStateKeyRequests(zadazi::runtime::Runtime& runtime, PeerMessenger& messenger);
  ~AppStateKeyRequests();
  AppStateKeyRequests(const AppStateKeyRequests&) = delete;
  AppStateKeyRequests& operator=(const AppStateKeyRequests&) = delete;

  // Never fails: a request that reached no device is logged and forgotten, so the next call asks again.
  [[nodiscard]] zadazi::runtime::Task<KeyRequestOutcome> request(std::vector<std::string> key_ids,
                                                                 zadazi::runtime::Duration retry_after);
  [[nodiscard]] std::size_t outstanding() const noexcept { return pending_.size(); }
  [[nodiscard]] zadazi::runtime::Runtime& runtime() const noexcept { return runtime_; }

 private:
  enum class Delivery : std::uint8_t { All, Some };
  [[nodiscard]] zadazi::runtime::Task<std::expected<Delivery, zadazi::base::DynError>> send(
      const std::vector<std::string>& key_ids, zadazi::runtime::Duration limit);

  zadazi::runtime::Runtime& runtime_;
  PeerMessenger& messenger_;
  std::unique_ptr<zadazi::runtime::AsyncMutex> lock_;
  std::unordered_map<std::string, std::uint64_t> pending_;
};

// True when every id is stored (at once for none) or a key share arrived within `timeout`; false when the
// time ran out first.
[[nodiscard]] zadazi::runtime::Task<bool> request_keys_and_wait(AppStateKeyRequests& requests,
                                                                const store::Backend& store,
                                                                const KeyShareSignal& shares,
                                                                std::vector<std::string> key_ids,
                                                                zadazi::runtime::Duration timeout);

}  // namespace orvalis::appstate
