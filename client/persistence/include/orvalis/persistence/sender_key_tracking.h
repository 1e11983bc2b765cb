// Which devices of a group hold the account's current sender key: marking devices after a distribution
// or a retry, forgetting a group's tracking so the next send distributes to everyone, and retiring the
// account's own sender keys when participants leave. The in-memory map never claims more than the store.
#pragma once

#include <orvalis/store/protocol_backend.h>
#include <orvalis/store/signal_backend.h>
#include <zadazi/binary/jid.h>
#include <zadazi/store/sender_key_device_cache.h>

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/signal_adapter.h"

namespace orvalis::persistence {

inline constexpr std::string_view kSenderKeysLogTarget = "orvalis::client::sender_keys";

// The failures of a tracking reset whose clear failed and whose fallback failed too, by the store's messages.
[[nodiscard]] std::string tracker_read_fallback_failed_text(std::string_view clear, std::string_view read);
[[nodiscard]] std::string tracker_cold_mark_failed_text(std::string_view clear, std::string_view mark);

class SenderKeyTracking {
 public:
  SenderKeyTracking(std::shared_ptr<PersistenceManager> manager, std::shared_ptr<const store::ProtocolBackend> protocol,
                    std::shared_ptr<const store::SignalBackend> signal,
                    std::shared_ptr<zadazi::store::SenderKeyDeviceCache> cache,
                    std::shared_ptr<zadazi::store::SignalCache> lock_cache = nullptr,
                    std::shared_ptr<const SignalContext> signal_context = nullptr)
      : manager_(std::move(manager)),
        protocol_(std::move(protocol)),
        signal_(std::move(signal)),
        cache_(std::move(cache)),
        lock_cache_(std::move(lock_cache)),
        signal_context_(std::move(signal_context)) {}

  // Records whether `devices` hold the key (the account's own devices skipped when `skip_own`); the map is
  // changed only after the store took the rows.
  [[nodiscard]] zadazi::runtime::Task<store::StoreResult<void>> update_sender_key_devices(
      const std::string& group, std::span<const zadazi::binary::Jid> devices, bool has_key, bool skip_own);
  // Succeeds once the group's rows are gone or all say the key is lacking.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> reset_sender_key_device_tracking(
      const std::string& group);
  // Deletes the account's own sender keys for the group (phone-number identity first, each under its
  // name's lock), then resets the tracking; a failed delete is returned before the reset.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> retire_own_sender_key(const std::string& group);

 private:
  std::shared_ptr<PersistenceManager> manager_;
  std::shared_ptr<const store::ProtocolBackend> protocol_;
  std::shared_ptr<const store::SignalBackend> signal_;
  std::shared_ptr<zadazi::store::SenderKeyDeviceCache> cache_;
  // Whose per-name sender-key locks are held around each delete (else the Signal context's cache); the
  // adapters and the cache's own deletions take the same ones.
  std::shared_ptr<zadazi::store::SignalCache> lock_cache_;
  // With it, a retired key also leaves the Signal cache, which holds the sender keys the adapters stored.
  std::shared_ptr<const SignalContext> signal_context_;
};

}  // namespace orvalis::persistence
