// Guards that withdraw an in-flight registration (an IQ waiter, a shared media-connection refresh, an
// app-state collection writer, a media re-upload request, an ADV bootstrap) when its operation ends,
// however it ends: completed, failed, timed out or dropped because its task was cancelled.
//
// One rule for all of them: under the registry's lock, find the entry under the guard's key and remove it
// only when its identity is the guard's own. A newer registration that replaced this one survives. What
// the removed entry held is released after the lock is free, so no destructor runs under it.
// The registries belong to the subsystems that use them; these templates need only their shape.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvalis::runtime_impl {

// Removes map[key] when `same` says it is the guard's own registration; gives the removed entry back.
template <class Map, class Same>
std::optional<typename Map::mapped_type> remove_if_same(Map& map, const typename Map::key_type& key, Same&& same) {
  auto it = map.find(key);
  if (it == map.end() || !same(it->second)) return std::nullopt;
  std::optional<typename Map::mapped_type> removed(std::move(it->second));
  map.erase(it);
  return removed;
}

// Move-only base of the guards: a moved-from guard releases nothing.
class ReleaseOnce {
 public:
  ReleaseOnce() = default;
  ReleaseOnce(ReleaseOnce&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  ReleaseOnce& operator=(ReleaseOnce&&) = delete;
  ReleaseOnce(const ReleaseOnce&) = delete;
  ReleaseOnce& operator=(const ReleaseOnce&) = delete;

 protected:
  ~ReleaseOnce() = default;
  bool take() noexcept { return std::exchange(armed_, false); }

 private:
  bool armed_ = true;
};

// --- the shared media-connection refresh: one slot, the attempt that later callers share ---
template <class Attempt>
struct MediaConnRefreshSlot {
  std::mutex mutex;
  std::shared_ptr<Attempt> attempt;
};

template <class Attempt>
class SharedRefreshGuard : ReleaseOnce {
 public:
  SharedRefreshGuard(std::shared_ptr<MediaConnRefreshSlot<Attempt>> slot, std::shared_ptr<Attempt> attempt)
      : slot_(std::move(slot)), attempt_(std::move(attempt)) {}
  SharedRefreshGuard(SharedRefreshGuard&&) noexcept = default;
  ~SharedRefreshGuard() {
    if (!take()) return;
    std::shared_ptr<Attempt> released;
    std::lock_guard lock(slot_->mutex);
    if (slot_->attempt == attempt_) released = std::move(slot_->attempt);
  }

 private:
  std::shared_ptr<MediaConnRefreshSlot<Attempt>> slot_;
  std::shared_ptr<Attempt> attempt_;
};

// --- app-state collection writers: one writer per collection; waiters listen on `changed` ---
struct CollectionWriter {
  std::uint64_t writer_id = 0;
  std::uint64_t word = 0;
};
struct CollectionWriterRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint8_t, CollectionWriter> writers;
  zadazi::runtime::Event changed;
};

// The drop of CollectionWriterGuard: removes the writer if it is still this one, then wakes every
// listener whether or not anything was removed (a waiter may be looking at a stale registration).
void inflight_map_remove(CollectionWriterRegistry& registry, std::uint8_t collection, std::uint64_t writer_id);

class CollectionWriterGuard : ReleaseOnce {
 public:
  CollectionWriterGuard(std::shared_ptr<CollectionWriterRegistry> registry, std::uint64_t writer_id,
                        std::uint8_t collection)
      : registry_(std::move(registry)), writer_id_(writer_id), collection_(collection) {}
  CollectionWriterGuard(CollectionWriterGuard&&) noexcept = default;
  ~CollectionWriterGuard() {
    if (take()) inflight_map_remove(*registry_, collection_, writer_id_);
  }

 private:
  std::shared_ptr<CollectionWriterRegistry> registry_;
  std::uint64_t writer_id_;
  std::uint8_t collection_;
};

// --- media re-upload requests, registered in the client by their key text ---
template <class Entry, class Companion>
struct ReuploadRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<std::shared_ptr<Entry>, std::weak_ptr<Companion>>> requests;
};

// Owner (the client) gives its registry through reupload_registry(); Entry names its key as `key`.
template <class Owner, class Entry>
class ReuploadInflightGuard : ReleaseOnce {
 public:
  ReuploadInflightGuard(std::weak_ptr<Owner> owner, std::shared_ptr<Entry> entry)
      : owner_(std::move(owner)), entry_(std::move(entry)) {}
  ReuploadInflightGuard(ReuploadInflightGuard&&) noexcept = default;
  ~ReuploadInflightGuard() {
    if (!take()) return;
    std::shared_ptr<Owner> owner = owner_.lock();
    if (!owner) return;  // the client is gone and its registry with it
    auto& registry = owner->reupload_registry();
    using Requests = std::remove_reference_t<decltype(registry.requests)>;
    std::optional<typename Requests::mapped_type> released;  // freed after the lock
    std::lock_guard lock(registry.mutex);
    released = remove_if_same(registry.requests, entry_->key,
                              [&](const auto& registered) { return registered.first == entry_; });
  }

 private:
  std::weak_ptr<Owner> owner_;
  std::shared_ptr<Entry> entry_;
};

// --- ADV bootstraps, by bootstrap key ---
template <class Key, class Attempt, class Hash = std::hash<Key>>
struct AdvBootstrapRegistry {
  std::mutex mutex;
  std::unordered_map<Key, std::shared_ptr<Attempt>, Hash> attempts;
};

template <class Key, class Attempt, class Hash = std::hash<Key>>
class AdvBootstrapGuard : ReleaseOnce {
 public:
  using Registry = AdvBootstrapRegistry<Key, Attempt, Hash>;
  AdvBootstrapGuard(std::shared_ptr<Registry> registry, std::shared_ptr<Attempt> attempt, Key key)
      : registry_(std::move(registry)), attempt_(std::move(attempt)), key_(std::move(key)) {}
  AdvBootstrapGuard(AdvBootstrapGuard&&) noexcept = default;
  ~AdvBootstrapGuard() {
    if (!take()) return;
    std::optional<std::shared_ptr<Attempt>> released;
    std::lock_guard lock(registry_->mutex);
    released = remove_if_same(registry_->attempts, key_, [&](const auto& registered) { return registered == attempt_; });
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Attempt> attempt_;
  Key key_;
};

// --- IQ response waiters, by request id; Waiter names its registration `token` and says `streaming` ---
template <class Waiter>
struct IqWaiterRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, Waiter> waiters;
  std::atomic<std::size_t> streaming{0};
};

// The drop of IqWaiterGuard: removes the waiter if the token is still this one's; a streaming waiter
// lowers the count of live streaming waiters by one, under the lock. Dropping the waiter record closes
// its sending end, so a receiver still waiting sees it gone.
template <class Waiter>
void shared_map_remove_on_drop(IqWaiterRegistry<Waiter>& registry, const std::string& request_id, std::uint64_t token) {
  std::optional<Waiter> released;
  std::lock_guard lock(registry.mutex);
  released = remove_if_same(registry.waiters, request_id, [&](const Waiter& w) { return w.token == token; });
  if (released && released->streaming) registry.streaming.fetch_sub(1, std::memory_order_acq_rel);
}

template <class Waiter>
class IqWaiterGuard : ReleaseOnce {
 public:
  IqWaiterGuard(std::string request_id, std::shared_ptr<IqWaiterRegistry<Waiter>> registry, std::uint64_t token)
      : request_id_(std::move(request_id)), registry_(std::move(registry)), token_(token) {}
  IqWaiterGuard(IqWaiterGuard&&) noexcept = default;
  ~IqWaiterGuard() {
    if (take()) shared_map_remove_on_drop(*registry_, request_id_, token_);
  }

 private:
  std::string request_id_;
  std::shared_ptr<IqWaiterRegistry<Waiter>> registry_;
  std::uint64_t token_;
};

// --- message-secret backpressure ---
// "message-secret queue dropped mid-backpressure; force-buffered {} entr{y|ies}" at warn.
void log_forced_secret_buffering(std::size_t count);

// Holds, while a sender is held back by the message-secret buffer, the entries it has not handed over.
// Dropped before handing them over (its task cancelled), it forces them all into the buffer past its
// bound, so no message secret is lost, and then has the buffer persisted.
//
// Buffer gives: mutex(); insert(Entry, std::size_t limit) (replacing the value of a key already buffered);
// immediate_persist(); persist() -> Task<void>; schedule_flush(); runtime() -> Runtime&.
template <class Buffer, class Entry>
class SecretBackpressureGuard : ReleaseOnce {
 public:
  SecretBackpressureGuard(std::shared_ptr<Buffer> buffer, std::vector<Entry> entries)
      : buffer_(std::move(buffer)), entries_(std::move(entries)) {}
  SecretBackpressureGuard(SecretBackpressureGuard&&) noexcept = default;
  // The sender handed its entries over itself: nothing left to force.
  std::vector<Entry> take_entries() noexcept { return std::exchange(entries_, {}); }
  ~SecretBackpressureGuard() {
    if (!take() || entries_.empty()) return;
    std::size_t count = 0;
    {
      std::lock_guard lock(buffer_->mutex());
      for (Entry& entry : entries_) {
        buffer_->insert(std::move(entry), std::numeric_limits<std::size_t>::max());
        ++count;
      }
    }
    log_forced_secret_buffering(count);
    if (buffer_->immediate_persist()) {
      buffer_->runtime().spawn(persist_now(buffer_)).detach();
    } else {
      buffer_->schedule_flush();
    }
  }

 private:
  static zadazi::runtime::Task<void> persist_now(std::shared_ptr<Buffer> buffer) { co_await buffer->persist(); }

  std::shared_ptr<Buffer> buffer_;
  std::vector<Entry> entries_;
};

}  // namespace orvalis::runtime_impl
