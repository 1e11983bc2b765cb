#include "orvalis/runtime_impl/session_inflight.h"

#include <algorithm>

#include "orvalis/runtime_impl/inflight.h"

namespace orvalis::runtime_impl {

SessionInflight::Claim SessionInflight::claim(std::span<const std::string> keys) {
  Claim claim(shared_from_this());
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& slot = entries_[keys[i]];
    if (slot) {
      claim.waiting_.push_back(Waiting{i, slot});
      continue;
    }
    slot = std::make_shared<Entry>();
    claim.owned_.push_back(i);
    claim.held_.push_back(Claim::Held{i, keys[i], slot});
  }
  return claim;
}

std::size_t SessionInflight::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void SessionInflight::Claim::resolve(std::span<Held*> held, bool success) {
  std::vector<std::shared_ptr<Entry>> resolved;
  resolved.reserve(held.size());
  {
    std::lock_guard lock(registry_->mutex_);
    for (Held* h : held) {
      if (!h->entry) continue;
      if (success) h->entry->succeeded.store(1, std::memory_order_release);
      (void)remove_if_same(registry_->entries_, h->key, [&](const auto& registered) { return registered == h->entry; });
      resolved.push_back(std::move(h->entry));
      h->entry = nullptr;
    }
  }
  // Woken after the lock is free: a waiter reads the flag, which was set first.
  for (const auto& entry : resolved) entry->done.cancel();
}

void SessionInflight::Claim::complete(std::span<const std::size_t> positions) {
  std::vector<Held*> picked;
  for (Held& h : held_)
    if (std::ranges::find(positions, h.position) != positions.end()) picked.push_back(&h);
  resolve(picked, true);
}

void SessionInflight::Claim::release() {
  if (!registry_) return;
  std::vector<Held*> all;
  all.reserve(held_.size());
  for (Held& h : held_) all.push_back(&h);
  resolve(all, false);
}

zadazi::runtime::Task<std::vector<std::size_t>> SessionInflight::wait(std::vector<Waiting> waiting) {
  std::vector<std::size_t> abandoned;
  for (const Waiting& w : waiting) {
    co_await w.entry->done.cancelled();
    if (w.entry->succeeded.load(std::memory_order_acquire) == 0) abandoned.push_back(w.position);
  }
  co_return abandoned;
}

}  // namespace orvalis::runtime_impl
