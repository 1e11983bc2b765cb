#include <cstdlib>
#include <type_traits>

#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::libsignal::protocol {

std::optional<Result<bool>> try_check_trusted_identity(IdentityKeyStore& store, const ProtocolAddress& a,
                                                       const Key32& key, std::uint32_t direction) {
  auto quick = store.try_is_trusted_identity(a, key, direction);
  if (!quick) return Result<bool>(std::unexpected(std::move(quick).error()));
  if (*quick) return Result<bool>(**quick);
  return std::nullopt;
}

std::optional<Result<IdentityChange>> try_save_identity_fast(IdentityKeyStore& store, const ProtocolAddress& a,
                                                             const Key32& key) {
  auto quick = store.try_save_identity(a, key);
  if (!quick) return Result<IdentityChange>(std::unexpected(std::move(quick).error()));
  if (*quick) return Result<IdentityChange>(**quick);
  return std::nullopt;
}

std::optional<Result<IdentityChange>> try_trust_and_save(IdentityKeyStore& store, const ProtocolAddress& a,
                                                         const Key32& key, std::uint32_t direction,
                                                         std::optional<Result<bool>>& trust) {
  trust = try_check_trusted_identity(store, a, key, direction);
  if (!trust) return std::nullopt;
  if (!*trust) return Result<IdentityChange>(std::unexpected(trust->error()));
  if (!**trust) return Result<IdentityChange>(std::unexpected(SignalProtocolError::untrusted_identity(a)));
  return try_save_identity_fast(store, a, key);
}

Async<Result<IdentityChange>> trust_and_save_waiting(IdentityKeyStore& store, const ProtocolAddress& a,
                                                     const Key32& key, std::uint32_t direction,
                                                     std::optional<Result<bool>> trust) {
  if (trust) co_return co_await store.save_identity(a, key);  // trusted at once; the save has to wait
  CO_TRY_ASSIGN(trusted, co_await store.is_trusted_identity(a, key, direction));
  if (!trusted) co_return std::unexpected(SignalProtocolError::untrusted_identity(a));
  co_return co_await save_identity_fast(store, a, key);
}

Async<Result<bool>> check_trusted_identity(IdentityKeyStore& store, const ProtocolAddress& a, const Key32& key,
                                           std::uint32_t direction) {
  if (auto quick = try_check_trusted_identity(store, a, key, direction)) co_return std::move(*quick);
  co_return co_await store.is_trusted_identity(a, key, direction);
}

Async<Result<IdentityChange>> save_identity_fast(IdentityKeyStore& store, const ProtocolAddress& a, const Key32& key) {
  if (auto quick = try_save_identity_fast(store, a, key)) co_return std::move(*quick);
  co_return co_await store.save_identity(a, key);
}

SessionCheckout::SessionCheckout(InPlace, SessionStore& store, const ProtocolAddress& a, CheckoutToken t, bool existed,
                                 SessionRecord&& r)
    : store_(&store), address_(a), token_(t), existed_(existed), record_(std::move(r)) {}

SessionCheckout::SessionCheckout(SessionCheckout&& o) noexcept
    : store_(o.store_),
      address_(std::move(o.address_)),
      token_(o.token_),
      existed_(o.existed_),
      record_(std::move(o.record_)),
      active_(o.active_) {
  o.active_ = false;
  o.record_.reset();
}

SessionCheckout::~SessionCheckout() { release(); }

SessionRecord& SessionCheckout::record() {
  if (!record_) std::abort();  // "checkout record is present until consumed"
  return *record_;
}

void SessionCheckout::replace_record(SessionRecord r) {
  if (!record_) std::abort();  // "checkout record is present until consumed"
  *record_ = std::move(r);
}

void SessionCheckout::release() {
  if (!active_) return;
  active_ = false;
  std::optional<SessionRecord> r = std::move(record_);
  record_.reset();
  if (!r) {
    if (token_.present()) store_->restore_checkout(address_, token_);
    return;
  }
  if (existed_ || r->current || r->archived_count() != 0) {
    auto o = store_->commit_checkout(address_, std::move(*r), token_, existed_);
    if (o.kind == SyncCommitOutcome::Kind::HandedBack && token_.present()) store_->restore_checkout(address_, token_);
    return;
  }
  if (token_.present()) store_->restore_checkout(address_, token_);
}

template <typename Out>
void SessionCheckout::adopt(Out& out, SessionStore& store, const ProtocolAddress& a, TryCheckout&& r) {
  // Out is std::optional<Result<std::optional<SessionCheckout>>>, or std::optional<Result<SessionCheckout>>
  // for the form that keeps an absent record as an empty one.
  constexpr bool or_new = std::is_same_v<typename Out::value_type::value_type, SessionCheckout>;
  switch (r.kind) {
    case TryCheckout::Kind::Error:
      out.emplace(std::unexpected(std::move(*r.error)));
      return;
    case TryCheckout::Kind::Absent:
      if constexpr (or_new) {
        out.emplace(std::in_place, InPlace{}, store, a, r.token, false, SessionRecord{});
      } else {
        if (r.token.present()) store.restore_checkout(a, r.token);
        out.emplace();
      }
      return;
    case TryCheckout::Kind::Record:
      if constexpr (or_new) {
        out.emplace(std::in_place, InPlace{}, store, a, r.token, true, std::move(*r.record));
      } else {
        out.emplace(std::in_place, std::in_place, InPlace{}, store, a, r.token, true, std::move(*r.record));
      }
      return;
    case TryCheckout::Kind::WouldBlock:
      break;
  }
  out.emplace(std::unexpected(SignalProtocolError::invalid_state("checkout", "store answered would-block when waiting")));
}

std::optional<Result<std::optional<SessionCheckout>>> SessionCheckout::try_acquire(SessionStore& store,
                                                                                  const ProtocolAddress& a) {
  std::optional<Result<std::optional<SessionCheckout>>> out;
  TryCheckout r = store.try_checkout_session(a);
  if (r.kind != TryCheckout::Kind::WouldBlock) adopt(out, store, a, std::move(r));
  return out;
}

Async<Result<std::optional<SessionCheckout>>> SessionCheckout::acquire_waiting(SessionStore& store,
                                                                              const ProtocolAddress& a) {
  std::optional<Result<std::optional<SessionCheckout>>> out;
  TryCheckout r = co_await store.checkout_session_wait(a);
  adopt(out, store, a, std::move(r));
  co_return std::move(*out);
}

std::optional<Result<SessionCheckout>> SessionCheckout::try_acquire_or_new(SessionStore& store,
                                                                          const ProtocolAddress& a) {
  std::optional<Result<SessionCheckout>> out;
  TryCheckout r = store.try_checkout_session(a);
  if (r.kind != TryCheckout::Kind::WouldBlock) adopt(out, store, a, std::move(r));
  return out;
}

Async<Result<SessionCheckout>> SessionCheckout::acquire_or_new_waiting(SessionStore& store, const ProtocolAddress& a) {
  std::optional<Result<SessionCheckout>> out;
  TryCheckout r = co_await store.checkout_session_wait(a);
  adopt(out, store, a, std::move(r));
  co_return std::move(*out);
}

Async<Result<std::optional<SessionCheckout>>> SessionCheckout::acquire(SessionStore& store, const ProtocolAddress& a) {
  if (auto quick = try_acquire(store, a)) co_return std::move(*quick);
  co_return co_await acquire_waiting(store, a);
}

Async<Result<SessionCheckout>> SessionCheckout::acquire_or_new(SessionStore& store, const ProtocolAddress& a) {
  if (auto quick = try_acquire_or_new(store, a)) co_return std::move(*quick);
  co_return co_await acquire_or_new_waiting(store, a);
}

Async<Result<void>> SessionCheckout::commit(CommitFlags flags, std::uint32_t pre_key_id) {
  if (!active_ || !record_) {
    co_return std::unexpected(SignalProtocolError::invalid_state("checkout", "record already consumed"));
  }
  auto o = store_->commit_checkout_with_prekey(address_, std::move(*record_), token_, existed_, flags, pre_key_id);
  record_.reset();
  switch (o.kind) {
    case SyncCommitOutcome::Kind::Committed:
      release();
      co_return Result<void>{};
    case SyncCommitOutcome::Kind::Stale:
      release();
      co_return std::unexpected(SignalProtocolError::invalid_state("SessionCheckout::commit", "stale checkout"));
    case SyncCommitOutcome::Kind::Queued: {
      if (o.done && o.done->load()) {
        release();
        co_return Result<void>{};
      }
      co_await store_->await_cache_idle();
      const bool applied = o.done && o.done->load();
      release();
      if (applied) co_return Result<void>{};
      co_return std::unexpected(
          SignalProtocolError::invalid_state("checkout", "host did not complete queued restoration"));
    }
    case SyncCommitOutcome::Kind::HandedBack:
      break;
  }
  if (token_.present()) {
    record_ = std::move(o.record);
    release();
    co_return std::unexpected(
        SignalProtocolError::invalid_state("checkout", "owned checkout must implement synchronous restoration"));
  }
  auto stored = co_await store_->store_session(address_, std::move(*o.record));
  release();
  co_return stored;
}

}  // namespace zadazi::libsignal::protocol
