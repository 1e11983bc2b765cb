// Sessions and identities: through the account's cache, which reads the store on a miss and writes it
// when flushed.
#include "orvalis/persistence/signal_adapter.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <unordered_map>

#include "internal/signal_adapter_internal.h"
#include "zadazi/crypto/errors.h"

namespace orvalis::persistence {

namespace zs = zadazi::store;
using signal_adapter_internal::backend_failure;

std::shared_ptr<const SignalContext> make_signal_context(std::shared_ptr<PersistenceManager> manager,
                                                         std::shared_ptr<zs::SignalCache> cache,
                                                         std::shared_ptr<const store::SignalBackend> backend) {
  auto context = std::make_shared<SignalContext>();
  context->manager = std::move(manager);
  context->cache = std::move(cache);
  context->rows = std::make_shared<BackendRowStore>(backend);
  context->backend = std::move(backend);
  return context;
}

namespace {

lp::TryCheckout checkout_of(std::optional<le::SessionRecord> record, std::uint64_t token, std::uint64_t generation) {
  lp::TryCheckout out;
  out.token = {token, generation};
  out.kind = record ? lp::TryCheckout::Kind::Record : lp::TryCheckout::Kind::Absent;
  out.record = std::move(record);
  return out;
}

lp::TryCheckout checkout_failed(std::string text) {
  lp::TryCheckout out;
  out.kind = lp::TryCheckout::Kind::Error;
  out.error = backend_failure("backend", std::move(text));
  return out;
}

lp::IdentityChange change_of(const zs::IdentitySaveOutcome& outcome) {
  lp::IdentityChange change;
  change.saved = outcome.key;
  if (outcome.kind == zs::IdentitySaveOutcome::Kind::Replaced) {
    change.kind = 2;
    if (outcome.previous) change.previous = *outcome.previous;
  }
  return change;
}

// A stored identity is usable only at 32 bytes; none or empty means no identity.
lp::Result<std::optional<zl::Key32>> identity_from_stored(const std::optional<zs::SharedKey>& stored) {
  if (!stored || *stored == nullptr || (*stored)->empty()) return std::nullopt;
  const auto& bytes = **stored;
  if (bytes.size() != 32) {
    return std::unexpected(
        backend_failure("stored record", std::string(zadazi::crypto::message(zadazi::crypto::CurveError::InvalidKey))));
  }
  zl::Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

// --- sessions ---

lp::Async<lp::Result<std::optional<le::SessionRecord>>> SignalAdapter::load_session(const lp::ProtocolAddress& a) {
  auto loaded = co_await context_->cache->load_session_for_checkout(*context_->rows, a);
  if (!loaded) co_return std::unexpected(backend_failure("backend", std::move(loaded.error().message)));
  co_return std::move(*loaded);
}

lp::Async<lp::Result<void>> SignalAdapter::store_session(const lp::ProtocolAddress& a, le::SessionRecord record) {
  auto busy = context_->cache->try_store_session(a, std::move(record));
  if (busy) co_await context_->cache->store_session(a, std::move(*busy));
  co_return lp::Result<void>();
}

lp::Async<lp::Result<void>> SignalAdapter::prefetch_sessions(std::span<const lp::ProtocolAddress> addresses) {
  zs::SignalCache& cache = *context_->cache;
  std::vector<zs::SharedText> missing;
  std::vector<const lp::ProtocolAddress*> missing_addresses;
  std::uint64_t seq = 0;
  zs::InstanceId epoch{};
  {
    auto data = co_await cache.lock_sessions_async();
    for (const auto& a : addresses) {
      if (data->sessions.find(a.full_text()) != nullptr) continue;  // absence counts as known
      missing.push_back(cache.intern_session_key(*data, a.full_text()));
      missing_addresses.push_back(&a);
    }
    seq = data->evictions.seq();
    epoch = data->epoch;
  }
  if (missing.empty()) co_return lp::Result<void>();
  auto rows = co_await context_->backend->get_sessions_batch(missing);
  if (!rows) co_return std::unexpected(backend_failure("backend", store::error_chain(rows.error())));
  std::unordered_map<std::string_view, const store::Bytes*> by_address;
  for (const auto& row : *rows) by_address.emplace(*row.address, &row.record);
  auto data = co_await cache.lock_sessions_async();
  if (data->epoch != epoch) co_return lp::Result<void>();  // a reset made every read stale
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const std::string_view name = *missing[i];
    if (data->sessions.find(name) != nullptr || data->evictions.changed_since(name, seq)) continue;
    std::optional<std::span<const std::uint8_t>> row;
    if (auto it = by_address.find(name); it != by_address.end()) row = it->second->span();
    (void)cache.load_session_row(*data, *missing_addresses[i], row);
  }
  co_return lp::Result<void>();
}

lp::Async<lp::TryCheckout> SignalAdapter::checkout_session_wait(const lp::ProtocolAddress& a) {
  auto loaded = co_await context_->cache->checkout_session_async(*context_->rows, a);
  if (!loaded) co_return checkout_failed(std::move(loaded.error().message));
  co_return checkout_of(std::move(loaded->record), loaded->token, loaded->generation);
}

lp::TryCheckout SignalAdapter::try_checkout_session(const lp::ProtocolAddress& a) {
  auto outcome = context_->cache->checkout_session(a);
  if (auto* record = std::get_if<zs::CheckoutRecord>(&outcome)) {
    return checkout_of(std::move(record->record), record->token, record->generation);
  }
  if (auto* empty = std::get_if<zs::CheckoutEmpty>(&outcome))
    return checkout_of(std::nullopt, empty->token, empty->generation);
  if (auto* failed = std::get_if<zs::CheckoutFailed>(&outcome)) return checkout_failed(std::string(failed->message));
  return {};  // would block: the lock is taken or the session is not cached
}

lp::SyncCommitOutcome SignalAdapter::commit_checkout(const lp::ProtocolAddress& a, le::SessionRecord record,
                                                     lp::CheckoutToken token, bool existed) {
  return commit_checkout_with_prekey(a, std::move(record), token, existed, 0, 0);
}

lp::SyncCommitOutcome SignalAdapter::commit_checkout_with_prekey(const lp::ProtocolAddress& a, le::SessionRecord record,
                                                                 lp::CheckoutToken token, bool existed,
                                                                 lp::CommitFlags flags, std::uint32_t pre_key_id) {
  lp::SyncCommitOutcome out;
  if (!token.present()) {
    out.kind = lp::SyncCommitOutcome::Kind::HandedBack;
    out.record = std::move(record);
    return out;
  }
  // A consumed pre-key indexes the session by the pre-key's id.
  const std::uint32_t index_flags = (flags & lp::kCommitConsumedPreKey) != 0 ? zs::kIndexByKey : 0;
  auto outcome = context_->cache->commit_checkout(a, std::move(record), token.id, token.generation, existed,
                                                  index_flags, pre_key_id);
  if (auto* queued = std::get_if<zs::CommitQueued>(&outcome)) {
    out.kind = lp::SyncCommitOutcome::Kind::Queued;
    out.done = queued->completion;
  } else if (std::holds_alternative<zs::CommitStale>(outcome)) {
    out.kind = lp::SyncCommitOutcome::Kind::Stale;
  }
  return out;
}

void SignalAdapter::restore_checkout(const lp::ProtocolAddress& a, lp::CheckoutToken token) {
  if (token.present()) context_->cache->restore_checkout(a, token.id, token.generation);
}

lp::Async<void> SignalAdapter::await_cache_idle() {
  // Taking the lock applies whatever commits were queued behind the holder.
  auto guard = co_await context_->cache->lock_sessions_async();
}

std::optional<bool> SignalAdapter::contains_session(const lp::ProtocolAddress& a) {
  return context_->cache->has_session(a);
}

lp::Async<lp::Result<bool>> SignalAdapter::has_session(const lp::ProtocolAddress& a) {
  if (auto known = context_->cache->has_session(a)) co_return *known;
  auto loaded = co_await context_->cache->load_session(*context_->rows, a);
  if (!loaded) co_return std::unexpected(backend_failure("backend", std::move(loaded.error().message)));
  co_return *loaded;
}

lp::Async<lp::Result<std::shared_ptr<const le::SessionRecord>>> SignalAdapter::load_session_shared(
    const lp::ProtocolAddress& a) {
  auto loaded = co_await load_session(a);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::shared_ptr<const le::SessionRecord>();
  co_return std::make_shared<const le::SessionRecord>(std::move(**loaded));
}

lp::Async<lp::Result<void>> SignalAdapter::persist_reservation(const lp::ProtocolAddress& a) {
  auto written = co_await context_->cache->persist_session(*context_->rows, a);
  if (!written) co_return std::unexpected(backend_failure("backend", std::move(written.error().message)));
  co_return lp::Result<void>();
}

// --- identities ---

lp::Async<lp::Result<zl::KeyPair>> SignalAdapter::get_identity_key_pair() {
  const auto snapshot = context_->manager->device_snapshot();
  const auto& pair = snapshot->row.identity_key;
  co_return zl::KeyPair{zadazi::libsignal::curve::PublicKey(pair.public_key),
                        zadazi::libsignal::curve::PrivateKey(pair.private_key.span())};
}

lp::Async<lp::Result<std::uint32_t>> SignalAdapter::get_local_registration_id() {
  co_return context_->manager->device_snapshot()->row.registration_id;
}

lp::Async<lp::Result<lp::IdentityChange>> SignalAdapter::save_identity(const lp::ProtocolAddress& a,
                                                                       const zl::Key32& key) {
  if (auto fast = context_->cache->try_save_identity(a, key)) {
    if (!*fast) co_return std::unexpected(std::move(fast->error()));
    co_return change_of(**fast);
  }
  auto saved = co_await context_->cache->save_identity(*context_->rows, a, key);
  if (!saved) co_return std::unexpected(backend_failure("backend get_identity", std::move(saved.error().message)));
  co_return change_of(*saved);
}

lp::Async<lp::Result<bool>> SignalAdapter::is_trusted_identity(const lp::ProtocolAddress&, const zl::Key32&,
                                                               std::uint32_t) {
  co_return true;
}

lp::Async<lp::Result<std::optional<zl::Key32>>> SignalAdapter::get_identity(const lp::ProtocolAddress& a) {
  auto fast = context_->cache->try_get_identity(a);
  if (fast.cached) co_return identity_from_stored(fast.identity);
  auto loaded = co_await context_->cache->get_identity(*context_->rows, a);
  if (!loaded) co_return std::unexpected(backend_failure("get_identity", std::move(loaded.error().message)));
  co_return identity_from_stored(*loaded);
}

lp::Result<std::optional<bool>> SignalAdapter::try_is_trusted_identity(const lp::ProtocolAddress&, const zl::Key32&,
                                                                       std::uint32_t) {
  return true;
}

lp::Result<std::optional<lp::IdentityChange>> SignalAdapter::try_save_identity(const lp::ProtocolAddress& a,
                                                                               const zl::Key32& key) {
  auto fast = context_->cache->try_save_identity(a, key);
  if (!fast) return std::nullopt;  // busy
  if (!*fast) return std::unexpected(std::move(fast->error()));
  return change_of(**fast);
}

}  // namespace orvalis::persistence
