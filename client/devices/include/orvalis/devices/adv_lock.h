// The lock that freezes the account aliases an ADV operation relies on: the session-initialisation locks of
// every alias and of its alternate form (phone number <-> LID), then the LID-PN cache's update lock, handed
// out only once the alternates read before and after taking the locks agree. Mapping learning and
// migration hold the same update lock, so no alias changes while it is held.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvalis/devices/device_registry.h"
#include "zadazi/iq/usync_devices.h"

namespace orvalis::devices {

// Held session locks of the given keys (sorted, distinct); dropping the handle releases them.
using SessionLockHandle = std::shared_ptr<void>;
using LockDeviceSessions = std::function<Task<SessionLockHandle>(std::vector<zadazi::binary::Jid> sorted_keys)>;

class AdvLockGuard {
 public:
  AdvLockGuard(SessionLockHandle sessions, std::vector<zadazi::binary::Jid> keys, zadazi::runtime::MutexGuard update)
      : sessions_(std::move(sessions)), keys_(std::move(keys)), update_(std::move(update)) {}
  [[nodiscard]] const std::vector<zadazi::binary::Jid>& session_keys() const noexcept { return keys_; }
  [[nodiscard]] const zadazi::runtime::MutexGuard& update_lock() const noexcept { return update_; }
  // Gives up the session-initialisation locks early; the update lock stays held.
  void release_sessions() noexcept { sessions_.reset(); }

 private:
  // Released in reverse order: the update lock first, then the session locks.
  SessionLockHandle sessions_;
  std::vector<zadazi::binary::Jid> keys_;
  zadazi::runtime::MutexGuard update_;
};

// The recovery's view of the account: its address, the alternate it expects and the alias it names.
struct AdvRecoveryCheck {
  zadazi::binary::Jid anchor;
  std::optional<zadazi::binary::Jid> expected_alternate;
  std::optional<zadazi::binary::Jid> alias;
};

// "account alias changed during ADV recovery"
[[nodiscard]] zadazi::base::DynError recovery_alias_changed();

// The address with device 0, hosted forms folded onto the plain ones.
[[nodiscard]] zadazi::binary::Jid adv_lock_key(const zadazi::binary::Jid& address);
// Whether two addresses name one user under one ADV lock key; two absent addresses count as the same.
[[nodiscard]] bool same_adv_user(const zadazi::binary::Jid& a, const zadazi::binary::Jid& b);
[[nodiscard]] bool same_adv_user(const std::optional<zadazi::binary::Jid>& a,
                                 const std::optional<zadazi::binary::Jid>& b);

// The alias's other form as the LID-PN cache knows it (device 0), or none.
Task<std::optional<zadazi::binary::Jid>> adv_alternate(DeviceRegistry& registry, const zadazi::binary::Jid& alias);

// At most three attempts. `expected`: the alternates the caller saw, one per alias.
Task<std::expected<AdvLockGuard, zadazi::base::DynError>> acquire_adv_lock(
    DeviceRegistry& registry, const LockDeviceSessions& lock_sessions, std::span<const zadazi::binary::Jid> aliases,
    std::optional<std::span<const std::optional<zadazi::binary::Jid>>> expected = std::nullopt,
    const AdvRecoveryCheck* recovery = nullptr);

// A recovery's two aliases (one phone number, one LID) against the stored mapping rows and the LID-PN
// cache. No alternate: nothing to check.
Task<std::expected<void, zadazi::base::DynError>> verify_recovery_aliases(
    DeviceRegistry& registry, const zadazi::binary::Jid& user, const std::optional<zadazi::binary::Jid>& alternate);

// Every pair of the response that names the user or its alternate must be exactly the two of them.
[[nodiscard]] std::expected<void, zadazi::base::DynError> check_response_alias_pairs(
    const zadazi::iq::DeviceListResponse& response, const zadazi::binary::Jid& user,
    const std::optional<zadazi::binary::Jid>& alternate);

}  // namespace orvalis::devices
