#include "zadazi/store/identity_write_through.h"

#include <algorithm>
#include <vector>

#include "zadazi/runtime/oneshot.h"

namespace zadazi::store {
namespace {

constexpr int kOptimisticPasses = 2;

bool holds(const std::optional<SharedKey>& value, std::span<const std::uint8_t> key) {
  return value.has_value() && *value != nullptr && (*value)->size() == 32 &&
         std::equal((*value)->begin(), (*value)->end(), key.begin(), key.end());
}

SharedKey shared_key(const IdentityKey& key) {
  return std::make_shared<const std::vector<std::uint8_t>>(key.begin(), key.end());
}

// Releases a cache lock taken by this task when the task leaves, however it leaves.
struct Held {
  CacheLock* lock = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (lock != nullptr) lock->unlock();
  }
  void release() {
    if (lock != nullptr) std::exchange(lock, nullptr)->unlock();
  }
};

}  // namespace

bool identities_match_expected(std::span<const IdentityTarget> targets, const IdentitySection& data) {
  if (targets.empty()) return true;
  if (data.identities.size() == 0) return false;
  for (const auto& t : targets) {
    const auto* slot = data.identities.find(t.address.full_text());
    if (slot == nullptr) return false;
    if (t.expected ? !holds(slot->value, *t.expected) : slot->value.has_value()) return false;
  }
  return true;
}

runtime::Task<CacheResult<bool>> persist_identities(SignalCache& cache, SignalRowStore& store,
                                                    std::optional<std::uint64_t> since,
                                                    std::span<const IdentityTarget> targets, const IdentityKey& key) {
  const auto& journal = cache.identity_journal();
  Held gate;
  std::optional<SignalCache::Guard<IdentitySection>> data;
  // Load every target; another task may evict one meanwhile, so after two tries the rest are read with
  // both locks held.
  for (int pass = 0;; ++pass) {
    for (const auto& t : targets) {
      auto loaded = co_await cache.get_identity(store, t.address);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    co_await cache.flush_lock().lock_async();
    gate.lock = &cache.flush_lock();
    data.emplace(co_await cache.lock_identities_async());
    const bool all = std::all_of(targets.begin(), targets.end(), [&](const IdentityTarget& t) {
      return (*data)->identities.find(t.address.full_text()) != nullptr;
    });
    if (all) break;
    if (pass < kOptimisticPasses) {
      data.reset();
      gate.release();
      continue;
    }
    for (const auto& t : targets) {
      if ((*data)->identities.find(t.address.full_text()) != nullptr) continue;
      auto stored = co_await store.load_identity(t.address.full_text());
      if (!stored) co_return std::unexpected(store_error(std::move(stored.error())));
      std::optional<SharedKey> value;
      if (*stored) value = shared_key(**stored);
      (*data)->identities.insert(share_text(t.address.full_text()), std::move(value));
    }
    break;
  }

  if (!identities_match_expected(targets, **data)) co_return false;
  std::vector<std::string_view> users;
  for (const auto& t : targets) users.push_back(address_user(t.address.name()));
  std::uint64_t from = 0;
  if (since) {
    from = *since;
  } else {
    const auto stable = journal->stable_position();
    if (!stable.valid) co_return false;
    from = stable.position;
  }
  JournalCheck check = journal->record_if_unchanged(1, from, users, users);
  if (!check.accepted) co_return false;
  const std::uint64_t checked_at = check.ticket ? check.ticket->seq() : from;
  // This task's own companion-device changes are journalled without the watched bit, so that its final
  // check does not see itself.
  std::vector<QueueTicket> tickets;
  for (const auto& t : targets) {
    if (t.expected && *t.expected != key && parse_address_jid(t.address)) {
      tickets.push_back(journal->record_with_ticket(address_user(t.address.name()), false, KeyMark::Plain));
    }
  }
  // Pinned: every name dirty or deleted, so that no trim drops it while the store is written.
  std::vector<std::optional<SharedKey>> kept;
  for (const auto& t : targets) {
    const SharedText name = (*data)->identities.find(t.address.full_text())->key;
    if (t.expected) {
      (*data)->identities.insert(name, std::optional<SharedKey>(shared_key(*t.expected)));
      (*data)->dirty.insert(name);
      (*data)->deleted.erase(*name);
    } else {
      (*data)->identities.insert(name, std::optional<SharedKey>());
      (*data)->dirty.erase(*name);
      (*data)->deleted.insert(name);
    }
    kept.push_back((*data)->identities.find(*name)->value);
  }
  data.reset();

  std::optional<CacheError> write_error;
  for (const auto& t : targets) {
    auto written = co_await store.identity_write(t.address.full_text(), key);
    if (!written) {
      write_error = store_error(std::move(written.error()));
      break;
    }
  }

  data.emplace(co_await cache.lock_identities_async());
  const bool current = journal->is_current(checked_at, users, true);
  const bool expected = identities_match_expected(targets, **data);
  if (current && expected && !write_error) {
    for (const auto& t : targets) {
      cache.put_identity_if_changed(**data, t.address.full_text(), key);
      (*data)->dirty.erase(t.address.full_text());
      (*data)->deleted.erase(t.address.full_text());
    }
    cache.trim_identities(**data, cache.capacity());
    co_return true;
  }
  if (!current) {
    // A primary identity of these users changed meanwhile: what this task wrote may be wrong, so the rows
    // of the targets nobody replaced are deleted and loaded afresh later.
    std::vector<std::size_t> untouched;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto* slot = (*data)->identities.find(targets[i].address.full_text());
      if (slot == nullptr) continue;
      const bool same =
          kept[i].has_value() ? slot->value.has_value() && *slot->value == *kept[i] : !slot->value.has_value();
      if (same) untouched.push_back(i);
    }
    std::vector<QueueTicket> marked;
    for (const std::size_t i : untouched) {
      marked.push_back(journal->record_with_ticket(users[i], true));
      const SharedText name = (*data)->identities.find(targets[i].address.full_text())->key;
      (*data)->identities.insert(name, std::optional<SharedKey>());
      (*data)->dirty.erase(*name);
      (*data)->deleted.insert(name);
    }
    for (const std::size_t i : untouched) {
      auto removed = co_await store.delete_identity(targets[i].address.full_text());
      if (!removed) co_return std::unexpected(store_error(std::move(removed.error())));
      (*data)->deleted.erase(targets[i].address.full_text());
    }
  }
  if (write_error) co_return std::unexpected(std::move(*write_error));
  co_return false;
}

namespace {

runtime::Task<void> run_hosted_identity_job(HostedIdentityJob job, runtime::OneshotSender<CacheResult<bool>> answer) {
  auto persisted = co_await persist_identities(*job.cache, *job.store, job.since, job.targets, job.key);
  (void)answer.send(std::move(persisted));
}

}  // namespace

runtime::Task<std::optional<CacheResult<bool>>> persist_hosted_identities(runtime::Runtime& runtime,
                                                                          HostedIdentityJob job) {
  auto [tx, rx] = runtime::make_oneshot<CacheResult<bool>>();
  runtime.spawn_detached(run_hosted_identity_job(std::move(job), std::move(tx)));
  auto answer = co_await rx.receive();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace zadazi::store
