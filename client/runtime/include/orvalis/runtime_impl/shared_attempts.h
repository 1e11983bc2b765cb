// Attempts that concurrent callers of one operation share: the first caller for a key creates the attempt,
// the later ones join it and wait on its notification. Finding or creating happens under the table's (or
// slot's) mutex, so every caller for one key receives the same attempt.
#pragma once

#include <zadazi/binary/jid.h>
#include <zadazi/runtime/event.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orvalis/runtime_impl/inflight.h"

namespace orvalis::runtime_impl {

// `state` starts empty; whoever runs the attempt fills it under `mutex` and then notifies `done`.
template <class Key, class State>
struct SharedAttempt {
  explicit SharedAttempt(Key k) : key(std::move(k)) {}
  const Key key;
  std::mutex mutex;
  zadazi::runtime::Event done;
  std::optional<State> state;
};

struct AttemptKey {
  std::uint64_t key = 0;
  zadazi::binary::Jid jid;
  friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
};
struct AttemptKeyHash {
  std::size_t operator()(const AttemptKey& k) const noexcept {
    return zadazi::binary::JidHash()(k.jid) ^ (std::hash<std::uint64_t>()(k.key) * 0x9e3779b97f4a7c15ULL);
  }
};

template <class State>
class SharedAttemptTable {
 public:
  using Attempt = SharedAttempt<AttemptKey, State>;

  // The attempt stored for (key, jid), or a new one stored there.
  [[nodiscard]] std::shared_ptr<Attempt> join(std::uint64_t key, const zadazi::binary::Jid& jid) {
    AttemptKey k{key, jid};
    std::lock_guard lock(mutex_);
    auto& slot = attempts_[k];
    if (!slot) slot = std::make_shared<Attempt>(std::move(k));
    return slot;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<AttemptKey, std::shared_ptr<Attempt>, AttemptKeyHash> attempts_;
};

// --- the shared media-connection refresh, per connection generation ---
struct ConnectionChanged {
  friend bool operator==(ConnectionChanged, ConnectionChanged) = default;
};

// A refresh attempt of one generation; only the caller that created it holds `owner`, whose drop clears
// the slot if it still holds this attempt.
template <class State>
struct RefreshJoin {
  std::shared_ptr<SharedAttempt<std::uint64_t, State>> attempt;
  std::optional<SharedRefreshGuard<SharedAttempt<std::uint64_t, State>>> owner;
};

// Joins the slot's attempt for `generation`, or creates one, replacing an attempt of an older generation.
// An outdated generation creates nothing.
template <class State>
[[nodiscard]] std::expected<RefreshJoin<State>, ConnectionChanged> join_refresh(
    const std::shared_ptr<MediaConnRefreshSlot<SharedAttempt<std::uint64_t, State>>>& slot,
    std::uint64_t current_generation, std::uint64_t generation) {
  using Attempt = SharedAttempt<std::uint64_t, State>;
  std::shared_ptr<Attempt> replaced;  // released after the lock
  std::lock_guard lock(slot->mutex);
  if (generation != current_generation) return std::unexpected(ConnectionChanged{});
  if (slot->attempt && slot->attempt->key == generation) return RefreshJoin<State>{slot->attempt, std::nullopt};
  auto attempt = std::make_shared<Attempt>(generation);
  replaced = std::exchange(slot->attempt, attempt);
  RefreshJoin<State> created{attempt, std::nullopt};
  created.owner.emplace(slot, std::move(attempt));
  return created;
}

}  // namespace orvalis::runtime_impl
