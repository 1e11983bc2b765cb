// The asynchronous operations of the Signal cache: loads that read the store without holding a section
// lock, and the writes that only change the cache.
#include <optional>
#include <utility>

#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

// Optimistic attempts before a load reads the store under the lock, so that a load always ends.
constexpr int kOptimisticAttempts = 2;

std::optional<std::span<const std::uint8_t>> row_view(const std::optional<std::vector<std::uint8_t>>& row) {
  if (!row) return std::nullopt;
  return std::span<const std::uint8_t>(*row);
}

std::optional<bool> session_known(const SessionSection& data, std::string_view name) {
  const auto* slot = data.sessions.find(name);
  if (slot == nullptr) return std::nullopt;
  if (std::holds_alternative<SessionPresent>(slot->value)) return true;
  if (std::holds_alternative<SessionAbsent>(slot->value)) return false;
  return std::get<SessionCheckedOut>(slot->value).had_record;
}

// The answer of a checkout from a cached entry; none when the name is not cached.
std::optional<CacheResult<LoadedCheckout>> checkout_answer(CheckoutEntryResult& r) {
  switch (r.kind) {
    case CheckoutEntryResult::Kind::NotCached:
      return std::nullopt;
    case CheckoutEntryResult::Kind::AlreadyCheckedOut:
      return CacheResult<LoadedCheckout>(
          std::unexpected(CacheError{CacheError::Kind::AlreadyCheckedOut, std::string(kAlreadyCheckedOut)}));
    case CheckoutEntryResult::Kind::Empty:
      return LoadedCheckout{std::nullopt, r.token, r.generation};
    case CheckoutEntryResult::Kind::Record:
      break;
  }
  return LoadedCheckout{std::move(r.record), r.token, r.generation};
}

bool has_user_prefix(std::string_view name, std::string_view user) {
  return name.size() > user.size() && name.starts_with(user) && (name[user.size()] == ':' || name[user.size()] == '@');
}

}  // namespace

runtime::Task<CacheResult<bool>> SignalCache::load_session(SignalRowStore& store, const ProtocolAddress& address) {
  const std::string_view name = address.full_text();
  for (int attempt = 0;; ++attempt) {
    std::optional<Guard<SessionSection>> data;
    data.emplace(co_await lock_sessions_async());
    if (const auto known = session_known(**data, name)) co_return *known;
    if (attempt >= kOptimisticAttempts) {
      auto row = co_await store.get_session(name);
      if (!row) co_return std::unexpected(store_error(std::move(row.error())));
      co_return load_session_row(**data, address, row_view(*row)) != nullptr;
    }
    const std::uint64_t seq = (*data)->evictions.seq();
    const InstanceId epoch = (*data)->epoch;
    data.reset();
    auto row = co_await store.get_session(name);
    if (!row) co_return std::unexpected(store_error(std::move(row.error())));
    data.emplace(co_await lock_sessions_async());
    if (const auto known = session_known(**data, name)) co_return *known;
    if ((*data)->epoch != epoch || (*data)->evictions.changed_since(name, seq)) continue;
    co_return load_session_row(**data, address, row_view(*row)) != nullptr;
  }
}

runtime::Task<CacheResult<std::optional<SessionRecord>>> SignalCache::load_session_for_checkout(
    SignalRowStore& store, const ProtocolAddress& address) {
  auto known = co_await load_session(store, address);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto data = co_await lock_sessions_async();
  const auto* slot = data->sessions.find(address.full_text());
  if (slot == nullptr) co_return std::nullopt;  // evicted again meanwhile: the caller loads afresh
  if (const auto* present = std::get_if<SessionPresent>(&slot->value); present != nullptr && present->record) {
    co_return std::optional<SessionRecord>(*present->record);
  }
  co_return std::nullopt;
}

runtime::Task<CacheResult<LoadedCheckout>> SignalCache::checkout_session_async(SignalRowStore& store,
                                                                               const ProtocolAddress& address) {
  // A cached entry with the lock free is served by the fast path, without waiting for anything.
  CheckoutOutcome fast = checkout_session(address);
  if (auto* r = std::get_if<CheckoutRecord>(&fast)) {
    co_return LoadedCheckout{std::move(r->record), r->token, r->generation};
  }
  if (auto* e = std::get_if<CheckoutEmpty>(&fast)) co_return LoadedCheckout{std::nullopt, e->token, e->generation};
  if (std::holds_alternative<CheckoutFailed>(fast)) {
    co_return std::unexpected(CacheError{CacheError::Kind::AlreadyCheckedOut, std::string(kAlreadyCheckedOut)});
  }
  const std::string_view name = address.full_text();
  for (int attempt = 0;; ++attempt) {
    std::optional<Guard<SessionSection>> data;
    data.emplace(co_await lock_sessions_async());
    CheckoutEntryResult first = take_for_checkout(**data, name);
    if (auto answer = checkout_answer(first)) co_return std::move(*answer);
    if (attempt >= kOptimisticAttempts) {
      auto row = co_await store.get_session(name);
      if (!row) co_return std::unexpected(store_error(std::move(row.error())));
      co_return check_out_loaded_row(**data, address, row_view(*row), first.token, first.generation);
    }
    const std::uint64_t seq = (*data)->evictions.seq();
    const InstanceId epoch = (*data)->epoch;
    data.reset();
    auto row = co_await store.get_session(name);
    if (!row) co_return std::unexpected(store_error(std::move(row.error())));
    data.emplace(co_await lock_sessions_async());
    CheckoutEntryResult second = take_for_checkout(**data, name);
    if (auto answer = checkout_answer(second)) co_return std::move(*answer);
    if ((*data)->epoch != epoch || (*data)->evictions.changed_since(name, seq)) continue;
    co_return check_out_loaded_row(**data, address, row_view(*row), second.token, second.generation);
  }
}

runtime::Task<void> SignalCache::store_session(const ProtocolAddress& address, SessionRecord record) {
  auto data = co_await lock_sessions_async();
  put_session_record(*data, intern_session_name(*data, address.full_text()), std::move(record));
  trim_sessions(*data, capacity_);
}

// The row goes with the next flush. A checkout of the address is given up: its commit no longer matches.
runtime::Task<void> SignalCache::delete_session(const ProtocolAddress& address) {
  auto data = co_await lock_sessions_async();
  mark_session_absent(*data, address.full_text());
}

runtime::Task<CacheResult<std::optional<SharedKey>>> SignalCache::get_identity(SignalRowStore& store,
                                                                               const ProtocolAddress& address) {
  const std::string_view name = address.full_text();
  auto cache_read = [&](IdentitySection& d, const std::optional<IdentityKey>& key) {
    std::optional<SharedKey> value;
    if (key) value = std::make_shared<const std::vector<std::uint8_t>>(key->begin(), key->end());
    d.identities.insert(share_text(name), value);
    trim_identities(d, capacity_);
    return value;
  };
  for (int attempt = 0;; ++attempt) {
    std::optional<Guard<IdentitySection>> data;
    data.emplace(co_await lock_identities_async());
    if (const auto* slot = (*data)->identities.find(name)) co_return slot->value;
    if (attempt >= kOptimisticAttempts) {
      auto key = co_await store.load_identity(name);
      if (!key) co_return std::unexpected(store_error(std::move(key.error())));
      co_return cache_read(**data, *key);
    }
    const std::uint64_t seq = (*data)->evictions.seq();
    data.reset();
    auto key = co_await store.load_identity(name);
    if (!key) co_return std::unexpected(store_error(std::move(key.error())));
    data.emplace(co_await lock_identities_async());
    if (const auto* slot = (*data)->identities.find(name)) co_return slot->value;
    if ((*data)->evictions.changed_since(name, seq)) continue;
    co_return cache_read(**data, *key);
  }
}

runtime::Task<CacheResult<IdentitySaveOutcome>> SignalCache::save_identity(SignalRowStore& store,
                                                                           const ProtocolAddress& address,
                                                                           const IdentityKey& key) {
  for (;;) {
    auto loaded = co_await get_identity(store, address);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto data = co_await lock_identities_async();
    if (data->identities.find(address.full_text()) == nullptr) continue;  // evicted meanwhile
    auto saved = save_identity_locked(*data, address, key);
    if (!saved) co_return std::unexpected(CacheError{CacheError::Kind::CorruptIdentity, saved.error().message()});
    co_return std::move(*saved);
  }
}

runtime::Task<void> SignalCache::delete_identity(const ProtocolAddress& address, KeyMark mark) {
  auto data = co_await lock_identities_async();
  ChangeTicket ticket = journal_identity_user(address, mark);
  mark_identity_absent(*data, address.full_text());
}

runtime::Task<CacheResult<bool>> SignalCache::user_has_state(SignalRowStore& store, std::string_view text) {
  const std::string_view user = address_user(text);
  {
    auto data = co_await lock_sessions_async();
    if (data->sessions.has_user(user)) co_return true;
  }
  {
    auto data = co_await lock_identities_async();
    if (data->identities.has_user(user)) co_return true;
  }
  auto stored = co_await store.has_sessions_or_identities_for_user(user);
  if (!stored) co_return std::unexpected(store_error(std::move(stored.error())));
  co_return *stored;
}

runtime::Task<bool> SignalCache::user_has_unflushed_changes(std::string_view user) {
  bool found = false;
  auto match = [&](const SharedText& name) { found = found || has_user_prefix(*name, user); };
  {
    auto data = co_await lock_sessions_async();
    data->dirty.for_each(match);
    data->deleted.for_each(match);
  }
  if (found) co_return true;
  auto data = co_await lock_identities_async();
  data->dirty.for_each(match);
  data->deleted.for_each(match);
  co_return found;
}

}  // namespace zadazi::store
