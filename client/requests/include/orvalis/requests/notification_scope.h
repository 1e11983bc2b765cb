// The scope of one connection: work that a stanza or a login starts belongs to the connection it came on,
// and stops having effects once that connection is retired or a newer one has taken its place.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/timeout.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvalis::client {

// Retired exactly once, when its connection ends; every listener is woken then.
class NotificationScope {
 public:
  // Whether this call retired it (false when it already was).
  bool retire() noexcept;
  [[nodiscard]] bool is_retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  [[nodiscard]] zadazi::runtime::EventListener listen() const { return event_.listen(); }

 private:
  std::atomic<bool> retired_{false};
  zadazi::runtime::Event event_;
};

using ScopeRef = std::shared_ptr<NotificationScope>;

// A captured scope that is absent counts as never retired.
[[nodiscard]] inline bool scope_retired(const ScopeRef& scope) noexcept { return scope && scope->is_retired(); }

// Completes once the scope is retired (at once when it already is); never for an absent scope, so race it.
[[nodiscard]] zadazi::runtime::Task<void> wait_retired(ScopeRef scope);

// The client's slot of the current scope. Readers clone the shared scope under a short lock.
class ScopeSlot {
 public:
  [[nodiscard]] ScopeRef current() const;
  // Retires the current scope (if any) and installs a fresh one, which it returns.
  ScopeRef install_fresh();
  // Retires the current scope and leaves the slot empty.
  void retire_current();

 private:
  mutable std::mutex mutex_;
  ScopeRef current_;
};

// Runs `work` while the captured scope is live and the connection generation is the captured one: the work
// is dropped unstarted when either has moved on, abandoned (cancelled at its next wait) when the scope is
// retired meanwhile, and its output is discarded when the generation changed before it finished.
template <typename T>
zadazi::runtime::Task<std::optional<T>> run_in_scope(ScopeRef scope, std::uint64_t generation,
                                                     std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                                     zadazi::runtime::Task<T> work) {
  const auto moved_on = [&] {
    return scope_retired(scope) || (current && current->load(std::memory_order_acquire) != generation);
  };
  if (moved_on()) co_return std::nullopt;
  std::optional<T> out;
  if (scope) {
    auto raced = co_await zadazi::runtime_internal::race_for(std::move(work), wait_retired(scope),
                                                             zadazi::runtime::RuntimeError::Cancelled);
    if (raced) out.emplace(std::move(*raced));
  } else {
    out.emplace(co_await std::move(work));
  }
  if (!out || moved_on()) co_return std::nullopt;
  co_return out;
}

// The same for work without an output: true when it ran to its end within the scope.
zadazi::runtime::Task<bool> run_in_scope(ScopeRef scope, std::uint64_t generation,
                                         std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                         zadazi::runtime::Task<void> work);

}  // namespace orvalis::client
