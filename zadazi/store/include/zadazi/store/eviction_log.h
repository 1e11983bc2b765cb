// The eviction log of a cache section: a short history of evicted names under a sequence counter, so that
// a loader that released the section's lock for a store read can tell whether its read went stale.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace zadazi::store {

inline constexpr std::size_t kEvictionLogBound = 64;

class EvictionLog {
 public:
  void note_eviction(std::string_view name) {
    ++seq_;
    if (entries_.size() >= kEvictionLogBound) entries_.pop_front();
    entries_.push_back({seq_, std::string(name)});
  }
  // A clear of the section makes every earlier snapshot stale.
  void note_clear() noexcept {
    ++seq_;
    floor_ = seq_;
  }
  [[nodiscard]] std::uint64_t seq() const noexcept { return seq_; }
  [[nodiscard]] std::uint64_t floor() const noexcept { return floor_; }

  // Whether a read of `name` begun at `snapshot` may have missed an eviction or a clear. Past the log's
  // bound the history is incomplete, so the answer is changed.
  [[nodiscard]] bool changed_since(std::string_view name, std::uint64_t snapshot) const noexcept {
    if (snapshot < floor_) return true;
    if (seq_ > snapshot && seq_ - snapshot > kEvictionLogBound) return true;
    for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq > snapshot; ++it) {
      if (it->name == name) return true;
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t seq;
    std::string name;
  };
  std::deque<Entry> entries_;
  std::uint64_t seq_ = 0;
  std::uint64_t floor_ = 0;
};

}  // namespace zadazi::store
