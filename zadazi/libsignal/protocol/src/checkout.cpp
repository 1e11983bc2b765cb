#include <cstdlib>

#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::libsignal::protocol {

Async<Result<bool>> check_trusted_identity(IdentityKeyStore& store, const ProtocolAddress& a, const Key32& key,
                                           std::uint32_t direction) {
  CO_TRY_ASSIGN(quick, store.try_is_trusted_identity(a, key, direction));
  if (quick) co_return *quick;
  co_return co_await store.is_trusted_identity(a, key, direction);
}

Async<Result<IdentityChange>> save_identity_fast(IdentityKeyStore& store, const ProtocolAddress& a, const Key32& key) {
  CO_TRY_ASSIGN(quick, store.try_save_identity(a, key));
  if (quick) co_return *quick;
  co_return co_await store.save_identity(a, key);
}

SessionCheckout::SessionCheckout(SessionStore& store, ProtocolAddress a, CheckoutToken t, bool existed, SessionRecord r)
    : store_(&store), address_(std::move(a)), token_(t), existed_(existed), record_(std::move(r)) {}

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
  record_ = std::move(r);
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

Async<Result<std::optional<SessionCheckout>>> SessionCheckout::acquire(SessionStore& store, const ProtocolAddress& a) {
  TryCheckout r = store.try_checkout_session(a);
  if (r.kind == TryCheckout::Kind::WouldBlock) r = co_await store.checkout_session_wait(a);
  switch (r.kind) {
    case TryCheckout::Kind::Error:
      co_return std::unexpected(*r.error);
    case TryCheckout::Kind::Absent:
      if (r.token.present()) store.restore_checkout(a, r.token);
      co_return std::optional<SessionCheckout>();
    case TryCheckout::Kind::Record:
      co_return std::optional<SessionCheckout>(SessionCheckout(store, a, r.token, true, std::move(*r.record)));
    case TryCheckout::Kind::WouldBlock:
      break;
  }
  co_return std::unexpected(SignalProtocolError::invalid_state("checkout", "store answered would-block when waiting"));
}

Async<Result<SessionCheckout>> SessionCheckout::acquire_or_new(SessionStore& store, const ProtocolAddress& a) {
  TryCheckout r = store.try_checkout_session(a);
  if (r.kind == TryCheckout::Kind::WouldBlock) r = co_await store.checkout_session_wait(a);
  switch (r.kind) {
    case TryCheckout::Kind::Error:
      co_return std::unexpected(*r.error);
    case TryCheckout::Kind::Absent:
      co_return SessionCheckout(store, a, r.token, false, SessionRecord{});
    case TryCheckout::Kind::Record:
      co_return SessionCheckout(store, a, r.token, true, std::move(*r.record));
    case TryCheckout::Kind::WouldBlock:
      break;
  }
  co_return std::unexpected(SignalProtocolError::invalid_state("checkout", "store answered would-block when waiting"));
}

Async<Result<void>> SessionCheckout::commit(CommitFlags flags, std::uint32_t pre_key_id) {
  if (!active_ || !record_) {
    co_return std::unexpected(SignalProtocolError::invalid_state("checkout", "record already consumed"));
  }
  SessionRecord r = std::move(*record_);
  record_.reset();
  auto o = store_->commit_checkout_with_prekey(address_, std::move(r), token_, existed_, flags, pre_key_id);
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
