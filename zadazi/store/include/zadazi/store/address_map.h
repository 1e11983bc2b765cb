// Maps keyed by shared address texts, with a keyed hash per map and a per-user index of the hashes of the
// addresses' user parts. Keys are shared immutable strings so that sets and queues can name an entry
// without copying its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zadazi/crypto/siphash.h"

namespace zadazi::store {

using SharedText = std::shared_ptr<const std::string>;

[[nodiscard]] inline SharedText share_text(std::string_view text) { return std::make_shared<const std::string>(text); }

// The text before a trailing "_status" when that text is an address on the phone-number or LID server.
[[nodiscard]] std::optional<std::string_view> strip_status_suffix(std::string_view text);

// The user part of an address name: `strip_status_suffix` applied, then the text before the first ':' or '@'.
[[nodiscard]] std::string_view address_user(std::string_view name) noexcept;

// The hash of a user part kept in per-user indexes: the journals' process-wide `hash_with_global_state`.
[[nodiscard]] std::uint64_t user_hash(std::string_view user) noexcept;

// The users that may have entries in a map: values are only added (a new key) until the index is rebuilt
// or cleared, so it over-approximates.
using UserIndex = std::unordered_set<std::uint64_t>;

struct KeyedTextHash {
  crypto::SipKey key = crypto::random_sip_key();
  std::size_t operator()(std::string_view text) const noexcept { return crypto::siphash13_text(key, text); }
};

// A set of shared texts.
class TextSet {
 public:
  bool insert(const SharedText& text) { return set_.emplace(*text, text).second; }
  bool erase(std::string_view text) { return set_.erase(text) != 0; }
  [[nodiscard]] bool contains(std::string_view text) const { return set_.contains(text); }
  [[nodiscard]] bool empty() const noexcept { return set_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return set_.size(); }
  void clear() noexcept { set_.clear(); }
  template <typename F>
  void for_each(F f) const {
    for (const auto& [view, text] : set_) f(text);
  }

 private:
  std::unordered_map<std::string_view, SharedText, KeyedTextHash> set_;
};

template <typename V>
class AddressMap {
 public:
  struct Slot {
    SharedText key;
    V value;
  };

  // Installs `value` under `key`, dropping the previous value; true when one was replaced. A new key
  // registers its user's hash.
  bool insert(SharedText key, V value) {
    auto it = map_.find(std::string_view(*key));
    if (it != map_.end()) {
      it->second.value = std::move(value);
      return true;
    }
    users_.insert(user_hash(address_user(*key)));
    const std::string_view view(*key);
    map_.emplace(view, Slot{std::move(key), std::move(value)});
    return false;
  }

  [[nodiscard]] Slot* find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const Slot* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool erase(std::string_view key) { return map_.erase(key) != 0; }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  void clear() noexcept {
    map_.clear();
    users_.clear();
  }

  // Removes entries for which `evict(key, value)` says so, until `stop()` says enough.
  template <typename Evict, typename Stop>
  void evict_while(Evict evict, Stop stop) {
    for (auto it = map_.begin(); it != map_.end() && !stop();) {
      if (evict(std::string_view(*it->second.key), it->second.value)) {
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  template <typename F>
  void for_each(F f) const {
    for (const auto& [k, slot] : map_) f(std::string_view(*slot.key), slot.value);
  }
  template <typename F>
  void for_each_slot(F f) const {
    for (const auto& [k, slot] : map_) f(slot.key, slot.value);
  }

  [[nodiscard]] bool has_user(std::string_view user) const { return users_.contains(user_hash(user)); }
  [[nodiscard]] std::size_t user_index_size() const noexcept { return users_.size(); }
  void clear_user_index() noexcept { users_.clear(); }
  void rebuild_user_index() {
    users_.clear();
    for (const auto& [k, slot] : map_) users_.insert(user_hash(address_user(*slot.key)));
  }

 private:
  std::unordered_map<std::string_view, Slot, KeyedTextHash> map_;
  UserIndex users_;
};

// Up to `target` names of `map` to evict, in map order, skipping those `skip` says so; `absent` entries are
// preferred and form a prefix of the answer, so absences go before records. Stops once it holds `target`
// preferred names.
template <typename V, typename Skip, typename Absent>
[[nodiscard]] std::vector<SharedText> eviction_collector(const AddressMap<V>& map, std::size_t target, Skip skip,
                                                         Absent absent) {
  std::vector<SharedText> names;
  names.reserve(target);
  std::size_t preferred = 0;
  map.for_each_slot([&](const SharedText& key, const V& value) {
    if (preferred == target || skip(std::string_view(*key), value)) return;
    const bool prefer = absent(value);
    if (names.size() < target) {
      names.push_back(key);
      if (prefer) std::swap(names[preferred++], names.back());
    } else if (prefer) {
      names[preferred++] = key;  // the first record goes
    }
  });
  return names;
}

// The trim bound of a map kept near `capacity`.
[[nodiscard]] constexpr std::uint64_t trim_limit(std::uint64_t capacity) noexcept {
  if (capacity <= 135) return capacity + 16;
  const std::uint64_t extra = capacity / 8;
  return capacity > ~std::uint64_t{0} - extra ? ~std::uint64_t{0} : capacity + extra;
}

// A capacity trim: above the limit (capacity plus slack), evicts clean entries down to `capacity` when there
// are that many, `protected_count` (names owed to the store) never counting; each eviction is logged.
template <typename V, typename Log, typename Skip, typename Absent>
void trim_to_capacity(AddressMap<V>& map, Log& evictions, std::uint64_t capacity, std::uint64_t protected_count,
                      Skip skip, Absent absent) {
  const std::uint64_t limit = trim_limit(capacity);
  const std::uint64_t count = map.size();
  if (map.user_index_size() > limit && map.user_index_size() > count) map.rebuild_user_index();
  if (count <= limit || protected_count >= count) return;
  const std::uint64_t target = std::min(count - protected_count, count - capacity);
  for (const SharedText& name : eviction_collector(map, static_cast<std::size_t>(target), skip, absent)) {
    map.erase(*name);
    evictions.note_eviction(*name);
  }
}

}  // namespace zadazi::store
