#include "orvalis/requests/waiter_table.h"

#include <vector>

namespace orvalis::client {

WaiterTable::WaiterTable() : streaming_count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void WaiterTable::count_out(const WaiterEntry& entry) noexcept {
  if (std::holds_alternative<StreamingWaiter>(entry.waiter)) streaming_count_->fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t WaiterTable::insert_if_absent(std::string id, Waiter waiter) {
  const bool streaming = std::holds_alternative<StreamingWaiter>(waiter);
  const bool swept = std::holds_alternative<PhashCheck>(waiter);
  std::lock_guard lock(mutex_);
  if (entries_.find(std::string_view(id)) != entries_.end()) return 0;
  ++next_generation_;
  if (next_generation_ == 0) next_generation_ = 1;
  entries_.emplace(std::move(id), WaiterEntry{std::move(waiter), next_generation_,
                                              swept ? std::optional<std::uint64_t>(sweeps_) : std::nullopt});
  if (streaming) streaming_count_->fetch_add(1, std::memory_order_acq_rel);
  return next_generation_;
}

std::optional<WaiterEntry> WaiterTable::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  WaiterEntry entry = std::move(it->second);
  entries_.erase(it);
  count_out(entry);
  return entry;
}

std::optional<StreamingWaiter> WaiterTable::take_streaming(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !std::holds_alternative<StreamingWaiter>(it->second.waiter)) return std::nullopt;
  StreamingWaiter waiter = std::get<StreamingWaiter>(std::move(it->second.waiter));
  count_out(it->second);
  entries_.erase(it);
  return waiter;
}

bool WaiterTable::remove_if_current(std::string_view id, std::uint64_t stamp) {
  std::optional<WaiterEntry> gone;  // destroyed after the lock: dropping a sender wakes its receiver
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.generation != stamp) return false;
    gone.emplace(std::move(it->second));
    entries_.erase(it);
    count_out(*gone);
  }
  return true;
}

void WaiterTable::clear() {
  std::vector<WaiterEntry> gone;
  {
    std::lock_guard lock(mutex_);
    gone.reserve(entries_.size());
    for (auto& [id, entry] : entries_) {
      count_out(entry);
      gone.push_back(std::move(entry));
    }
    entries_.clear();
  }
}

std::size_t WaiterTable::sweep_stale() {
  std::vector<WaiterEntry> gone;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.sweep_stamp && *it->second.sweep_stamp < sweeps_) {
        count_out(it->second);
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    ++sweeps_;
  }
  return gone.size();
}

std::size_t WaiterTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool WaiterTable::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(id) != entries_.end();
}

void WaiterTable::set_last_stamp_for_test(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  next_generation_ = value;
}

}  // namespace orvalis::client
