#include "orvalis/devices/retry_session.h"

#include <algorithm>

#include "platform/log/log.h"

namespace orvalis::devices {

namespace {

constexpr std::string_view kRetryLog = "orvalis::retry";

}  // namespace

std::optional<std::uint32_t> receipt_registration_for_check(const zadazi::binary::Node& receipt) {
  if (receipt.child_by_tag("keys") != nullptr) return std::nullopt;
  const zadazi::binary::Node* registration = receipt.child_by_tag("registration");
  if (registration == nullptr || registration->bytes() == nullptr) return std::nullopt;
  const auto& bytes = *registration->bytes();
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  std::uint32_t id = 0;
  for (const std::uint8_t b : bytes) id = (id << 8) | b;
  return id;
}

zadazi::runtime::Task<RetrySessionCheck> check_retry_session(RetrySessionSide& side,
                                                             const RetrySessionRequest& request) {
  RetrySessionCheck out;
  std::optional<std::string> flush_label;
  {
    std::shared_ptr<void> lock = co_await side.lock_session(request.address);
    bool to_base_key = true;
    if (const auto received = receipt_registration_for_check(request.receipt)) {
      auto loaded = co_await side.load_session(request.address);
      if (loaded && *loaded && (**loaded).remote_registration_id) {
        const std::uint32_t stored = *(**loaded).remote_registration_id;
        if (stored != 0 && stored != *received) {
          platform::log::info(kRetryLog,
                              "Registration ID mismatch for {} (stored: {}, received: {}). Deleting session since "
                              "no key bundle provided.",
                              request.address, stored, *received);
          co_await side.delete_session(request.address);
          flush_label = "reg ID mismatch session deletion";
          out.registration_mismatch = true;
          to_base_key = false;
        }
      }
    }
    if (to_base_key) {
      auto loaded = co_await side.load_session(request.address);
      if (loaded && *loaded && (**loaded).base_key) {
        std::vector<std::uint8_t> base_key = std::move(*(**loaded).base_key);
        if (request.retry_count < kSaveBaseKeyAtRetry) {
          out.base_key = BaseKeyOutcome::Nothing;
        } else if (request.retry_count == kSaveBaseKeyAtRetry) {
          auto saved = co_await side.save_base_key(request.address, request.message_id, std::move(base_key));
          if (saved) {
            platform::log::info(kRetryLog, "Saved base key for {} at retry #{} for collision detection",
                                request.address, request.retry_count);
            out.base_key = BaseKeyOutcome::Saved;
          } else {
            platform::log::warn(kRetryLog, "Failed to save base key for {}: {}", request.address,
                                saved.error().alternate());
            out.base_key = BaseKeyOutcome::SaveFailed;
          }
        } else {
          auto kept = co_await side.get_base_key(request.address, request.message_id);
          if (!kept) {
            platform::log::warn(kRetryLog, "Failed to check base key for {}: {}", request.address,
                                kept.error().alternate());
            out.base_key = BaseKeyOutcome::CheckFailed;
          } else if (*kept && **kept == base_key) {
            platform::log::info(kRetryLog,
                                "Base key collision detected for {} (msg {}) at retry #{}. Session hasn't been "
                                "regenerated. Forcing fresh session.",
                                request.address, request.message_id, request.retry_count);
            (void)co_await side.delete_base_key(request.address, request.message_id);
            co_await side.delete_session(request.address);
            flush_label = "base key collision \u2014 forcing fresh session";
            out.base_key = BaseKeyOutcome::Collision;
          } else {
            platform::log::info(kRetryLog, "Base key changed for {} (msg {}) at retry #{} - session regenerated",
                                request.address, request.message_id, request.retry_count);
            (void)co_await side.delete_base_key(request.address, request.message_id);
            out.base_key = BaseKeyOutcome::Changed;
          }
        }
      }
    }
  }
  if (flush_label) co_await side.flush_signal_cache_logged(std::move(*flush_label), std::nullopt);
  co_return out;
}

zadazi::runtime::Task<std::optional<std::string>> recreate_retry_session(RetrySessionSide& side,
                                                                         const RetrySessionRequest& request) {
  std::optional<std::string> reason;
  {
    std::shared_ptr<void> lock = co_await side.lock_session(request.address);
    const std::uint64_t now = side.monotonic_now_ns();
    auto has = co_await side.has_session(request.address);
    if (!has) {
      platform::log::warn(kRetryLog, "should_recreate_session: has_session failed for {}: {} \u2014 skipping recreate",
                          request.address, has.error().alternate());
      co_return std::nullopt;
    }
    if (!*has) {
      reason = "we don't have a Signal session with them";
    } else if (request.retry_count >= 2) {
      const auto last = co_await side.last_recreation(request.device);
      const std::uint64_t since = last && now > *last ? now - *last : 0;
      if (!last || since >= kSessionRecreateIntervalNs)
        reason = "retry count > 1 and over an hour since last recreation";
    }
    if (!reason) co_return std::nullopt;
    co_await side.set_last_recreation(request.device, now);
    platform::log::info(kRetryLog, "Recreating session with {} for retry of {}: {}", request.device.to_string(),
                        request.message_id, *reason);
    co_await side.delete_session(request.address);
  }
  co_await side.flush_signal_cache_logged("should_recreate_session", request.message_id);
  co_return reason;
}

}  // namespace orvalis::devices
