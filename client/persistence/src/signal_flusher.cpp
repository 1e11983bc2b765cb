#include "orvalis/persistence/signal_flusher.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "platform/log/log.h"

namespace orvalis::persistence {

using zadazi::runtime::Duration;
using zadazi::runtime::Task;

namespace {

constexpr std::uint64_t kScheduled = 1;
constexpr std::uint64_t kRequestedAgain = 2;

std::uint64_t generation_of(std::uint64_t state) noexcept { return state >> 2; }
std::uint64_t state_of(std::uint64_t generation, std::uint64_t bits) noexcept { return (generation << 2) | bits; }

}  // namespace

std::string_view drain_commit_failed_text() noexcept {
  return "inbound drain batch commit failed; Signal cache left unflushed so the server redelivers";
}
std::string_view drain_shutting_down_text() noexcept {
  return "client dropping while inbound drain is active; skipping Signal flush";
}

std::string debug_duration(Duration d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

std::shared_ptr<SignalFlusher> SignalFlusher::create(std::shared_ptr<const SignalContext> context,
                                                     zadazi::runtime::Runtime& runtime,
                                                     std::weak_ptr<SignalFlushHost> host) {
  return std::shared_ptr<SignalFlusher>(new SignalFlusher(std::move(context), runtime, std::move(host)));
}

SignalFlusher::SignalFlusher(std::shared_ptr<const SignalContext> context, zadazi::runtime::Runtime& runtime,
                             std::weak_ptr<SignalFlushHost> host)
    : context_(std::move(context)), runtime_(runtime), host_(std::move(host)) {}

Task<FlushResult<void>> SignalFlusher::flush_signal_cache() {
  auto flushed = co_await context_->cache->flush(*context_->rows);
  if (!flushed) {
    co_return std::unexpected(
        SignalFlushError{SignalFlushError::Kind::Storage, "Failed to flush signal cache: " + flushed.error().message});
  }
  co_return FlushResult<void>();
}

Task<FlushResult<void>> SignalFlusher::flush_signal_cache_coalesced() {
  auto host = host_.lock();
  if (host == nullptr || !host->inbound_drain_active()) co_return co_await flush_signal_cache();
  if (host->closing()) {
    co_return std::unexpected(
        SignalFlushError{SignalFlushError::Kind::DrainShuttingDown, std::string(drain_shutting_down_text())});
  }
  if (!co_await host->end_drain()) {
    co_return std::unexpected(
        SignalFlushError{SignalFlushError::Kind::DrainCommitFailed, std::string(drain_commit_failed_text())});
  }
  co_return FlushResult<void>();
}

Task<FlushResult<bool>> SignalFlusher::commit_signal_cache() {
  auto host = host_.lock();
  // A raised session reservation and a fresh sender key are as pressing as a new record.
  bool fresh = host != nullptr && host->has_fresh_changes();
  if (!fresh) fresh = co_await context_->cache->has_fresh_changes();
  if (fresh) {
    auto flushed = co_await flush_signal_cache_coalesced();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return true;
  }
  if (host != nullptr) request_signal_flush(host->connection_generation());
  co_return false;
}

void SignalFlusher::request_signal_flush(std::uint64_t generation) {
  auto host = host_.lock();
  if (host == nullptr) return;
  for (;;) {
    if (host->connection_generation() != generation) return;
    std::uint64_t s = state_.load();
    if (generation_of(s) > generation) return;
    if (generation_of(s) == generation && (s & kScheduled) != 0) {
      if (state_.compare_exchange_weak(s, s | kRequestedAgain)) return;
      continue;
    }
    if (state_.compare_exchange_weak(s, state_of(generation, kScheduled))) break;
  }
  if (host->closing()) {
    state_.store(state_of(generation, 0));
    return;
  }
  runtime_.spawn_detached(coalesced_task(weak_from_this(), generation, runtime_));
}

Task<void> SignalFlusher::coalesced_task(std::weak_ptr<SignalFlusher> weak, std::uint64_t generation,
                                         zadazi::runtime::Runtime& runtime) {
  Duration delay = kFirstFlushDelay;
  for (;;) {
    co_await runtime.sleep(delay);
    auto self = weak.lock();
    if (self == nullptr) co_return;
    auto host = self->host_.lock();
    if (host == nullptr) co_return;
    FlushResult<void> flushed;
    {
      auto guard = co_await self->flush_lock_.lock();
      if (host->connection_generation() != generation) co_return;
      flushed = co_await self->flush_signal_cache_coalesced();
    }
    if (!flushed) {
      if (generation_of(self->state_.load()) != generation) co_return;
      delay = std::min(delay * 2, kMaxFlushDelay);
      platform::log::error(kSignalFlushLogTarget, "Coalesced signal flush failed; retrying in {}: {}",
                           debug_duration(delay), flushed.error().message);
      continue;
    }
    delay = kFirstFlushDelay;
    for (;;) {
      std::uint64_t s = self->state_.load();
      if (generation_of(s) != generation) co_return;
      const bool again = (s & kRequestedAgain) != 0;
      if (self->state_.compare_exchange_weak(s, state_of(generation, again ? kScheduled : 0))) {
        if (!again) co_return;
        break;
      }
    }
  }
}

Task<void> SignalFlusher::flush_signal_cache_logged(std::string context, std::optional<std::string> detail) {
  auto flushed = co_await flush_signal_cache_coalesced();
  if (flushed) co_return;
  if (detail) {
    platform::log::error(kClientAdaptersLogTarget, "Failed to flush signal cache ({} {}): {}", context, *detail,
                         flushed.error().message);
  } else {
    platform::log::error(kClientAdaptersLogTarget, "Failed to flush signal cache ({}): {}", context,
                         flushed.error().message);
  }
}

Task<std::expected<void, SignalFlusher::CommitThenSendError>> SignalFlusher::commit_then_send(Send send) {
  auto committed = co_await commit_signal_cache();
  if (!committed) {
    co_return std::unexpected(CommitThenSendError{CommitThenSendError::Kind::Commit, committed.error().message});
  }
  auto sent = co_await send();
  if (!sent) co_return std::unexpected(CommitThenSendError{CommitThenSendError::Kind::Send, std::move(sent.error())});
  co_return std::expected<void, CommitThenSendError>();
}

}  // namespace orvalis::persistence
