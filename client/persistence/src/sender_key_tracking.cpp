#include "orvalis/persistence/sender_key_tracking.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "orvalis/persistence/device_accessors.h"
#include "platform/log/log.h"
#include "zadazi/libsignal/protocol/address.h"

namespace orvalis::persistence {

using zadazi::runtime::Task;

namespace {

struct OwnUsers {
  std::optional<zadazi::binary::Jid> pn;
  std::optional<zadazi::binary::Jid> lid;

  [[nodiscard]] bool owns(std::string_view user) const {
    return (pn && pn->user.view() == user) || (lid && lid->user.view() == user);
  }
};

OwnUsers own_users(const PersistenceManager& manager) { return {own_pn(manager), own_lid(manager)}; }

}  // namespace

std::string tracker_read_fallback_failed_text(std::string_view clear, std::string_view read) {
  return fmt::format("sender-key tracker clear failed ({}); fallback read failed: {}", clear, read);
}

std::string tracker_cold_mark_failed_text(std::string_view clear, std::string_view mark) {
  return fmt::format("sender-key tracker clear failed ({}); cold-mark fallback failed: {}", clear, mark);
}

Task<store::StoreResult<void>> SenderKeyTracking::update_sender_key_devices(
    const std::string& group, std::span<const zadazi::binary::Jid> devices, bool has_key, bool skip_own) {
  OwnUsers own;
  if (skip_own) own = own_users(*manager_);
  boost::container::small_vector<store::SenderKeyDeviceStatus, 4> entries;
  for (const auto& device : devices) {
    if (skip_own && own.owns(device.user.view())) continue;
    entries.push_back({store::share_text(device.to_string()), has_key});
  }
  if (entries.empty()) co_return store::StoreResult<void>();
  auto written = co_await protocol_->set_sender_key_status(
      group, std::span<const store::SenderKeyDeviceStatus>(entries.data(), entries.size()));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (has_key) {
    co_await cache_->invalidate_group(group);
  } else {
    std::optional<std::string_view> pn_user;
    std::optional<std::string_view> lid_user;
    if (skip_own && own.pn) pn_user = own.pn->user.view();
    if (skip_own && own.lid) lid_user = own.lid->user.view();
    co_await cache_->mark_without_key(group, devices, pn_user, lid_user);
  }
  co_return store::StoreResult<void>();
}

Task<std::expected<void, std::string>> SenderKeyTracking::reset_sender_key_device_tracking(const std::string& group) {
  auto cleared = co_await protocol_->clear_sender_key_devices(group);
  if (!cleared) {
    const std::string first = store::error_chain(cleared.error());
    auto rows = co_await protocol_->get_sender_key_devices(group);
    if (!rows) {
      co_return std::unexpected(tracker_read_fallback_failed_text(first, store::error_chain(rows.error())));
    }
    if (!rows->empty()) {
      for (auto& row : *rows) row.has_key = false;
      auto cold = co_await protocol_->set_sender_key_status(group, *rows);
      if (!cold) {
        co_return std::unexpected(tracker_cold_mark_failed_text(first, store::error_chain(cold.error())));
      }
    }
    platform::log::warn(kSenderKeysLogTarget,
                        "reset_sender_key_device_tracking: clear failed for {}; marked {} existing rows cold: {}",
                        group, rows->size(), first);
  }
  co_await cache_->invalidate_group(group);
  co_return std::expected<void, std::string>();
}

Task<std::expected<void, std::string>> SenderKeyTracking::retire_own_sender_key(const std::string& group) {
  const OwnUsers own = own_users(*manager_);
  for (const auto* jid : {&own.pn, &own.lid}) {
    if (!*jid) continue;
    zadazi::libsignal::core::ProtocolAddress sender(0);
    sender.assign_jid(**jid);
    const zadazi::libsignal::core::SenderKeyName name(group, sender.text());
    zadazi::store::SignalCache* locks = lock_cache_       ? lock_cache_.get()
                                        : signal_context_ ? signal_context_->cache.get()
                                                          : nullptr;
    const auto named = locks != nullptr ? locks->sender_key_lock(name.text()) : nullptr;
    std::optional<zadazi::runtime::MutexGuard> held;
    if (named) held.emplace(co_await named->lock());
    if (signal_context_ != nullptr) {
      auto deleted = co_await signal_context_->cache->delete_sender_key_now(*signal_context_->rows, name.text());
      if (!deleted) co_return std::unexpected(std::move(deleted.error().message));
      continue;
    }
    auto deleted = co_await signal_->delete_sender_key(name.text());
    if (!deleted) co_return std::unexpected(store::error_chain(deleted.error()));
  }
  co_return co_await reset_sender_key_device_tracking(group);
}

}  // namespace orvalis::persistence
