#include "orvalis/client/resend_rate_limiter.h"

#include <algorithm>
#include <limits>

namespace orvalis::client {

namespace {

std::optional<std::uint64_t> bucket_bound(std::uint64_t capacity) {
  if (capacity == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return std::max<std::uint64_t>(capacity, 1);
}

std::atomic<std::uint64_t> g_successor_generation{1};

}  // namespace

ResendRateLimiter::ResendRateLimiter(zadazi::runtime::Runtime& runtime, std::uint64_t capacity)
    : runtime_(runtime), buckets_(runtime, {bucket_bound(capacity), std::nullopt, std::nullopt, nullptr}) {}

std::uint64_t ResendRateLimiter::clock() const {
  const auto n = runtime_.now().count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

zadazi::runtime::Task<bool> ResendRateLimiter::try_acquire(const zadazi::binary::Jid& chat) {
  auto bucket = co_await buckets_.get_or_init(chat, [this]() -> zadazi::runtime::Task<std::shared_ptr<Bucket>> {
    auto fresh = std::make_shared<Bucket>();
    fresh->refilled_at = clock();
    co_return fresh;
  });
  bool granted = false;
  {
    auto held = co_await bucket->mutex.lock();
    const std::uint64_t now = clock();
    const std::uint64_t elapsed = now > bucket->refilled_at ? now - bucket->refilled_at : 0;
    const double rate = kRefillPerMinute / 60.0;
    const double seconds =
        static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
    bucket->tokens = std::min(static_cast<double>(kBurst), bucket->tokens + seconds * rate);
    bucket->refilled_at = now;
    if (bucket->tokens >= 1.0) {
      bucket->tokens -= 1.0;
      granted = true;
    }
  }
  if (!granted) throttled_.fetch_add(1, std::memory_order_relaxed);
  co_return granted;
}

std::shared_ptr<const PdoRequestRecord> PdoRequestRecord::successor(
    const PdoRequestRecord& current, const std::shared_ptr<const PdoRequestRecord>& existing,
    std::shared_ptr<const PdoRequestRecord>& out_slot, bool& out_flag) {
  std::shared_ptr<const PdoRequestRecord> link;
  if (existing) link = existing->request_id != current.request_id ? existing : existing->previous;
  current.state.store(Retired, std::memory_order_release);
  auto next = std::make_shared<PdoRequestRecord>();
  next->request_id = current.request_id;
  next->message = current.message;
  next->flagged = current.flagged;
  next->previous = std::move(link);
  next->generation = g_successor_generation.fetch_add(1, std::memory_order_relaxed);
  out_slot = next;
  if (next->flagged) out_flag = true;
  return next;
}

}  // namespace orvalis::client
