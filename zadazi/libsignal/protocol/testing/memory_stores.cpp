#include "memory_stores.h"

#include <cstdlib>

#include "internal/prim.h"
#include "zadazi/base/try.h"

namespace zadazi::libsignal::testing {

using protocol::CheckoutToken;
using protocol::SignalProtocolError;
using protocol::SyncCommitOutcome;
using protocol::TryCheckout;

MemorySessionStore::MemorySessionStore(std::map<std::string, std::vector<std::uint8_t>> durable)
    : durable_(std::move(durable)) {
  // A token that is new for every run: records written before a crash are never confirmed after it.
  crypto::thread_rng_fill(token_);
}

MemorySessionStore::Entry& MemorySessionStore::entry(const core::ProtocolAddress& a) {
  const std::string key(a.text());
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  Entry e;
  if (auto d = durable_.find(key); d != durable_.end()) {
    auto r = engine::decode_session_record(d->second, token_);
    if (r) e.record = std::move(*r);  // an unreadable row counts as absent
  }
  return cache_.emplace(key, std::move(e)).first->second;
}

Async<Result<std::optional<engine::SessionRecord>>> MemorySessionStore::load_session(const core::ProtocolAddress& a) {
  co_return entry(a).record;
}

Async<Result<void>> MemorySessionStore::store_session(const core::ProtocolAddress& a, engine::SessionRecord record) {
  auto& e = entry(a);
  e.record = std::move(record);
  e.dirty = true;
  co_return Result<void>{};
}

Async<Result<void>> MemorySessionStore::prefetch_sessions(std::span<const core::ProtocolAddress> addresses) {
  for (const auto& a : addresses) (void)entry(a);
  co_return Result<void>{};
}

std::optional<bool> MemorySessionStore::contains_session(const core::ProtocolAddress& a) {
  auto it = cache_.find(std::string(a.text()));
  if (it == cache_.end() || it->second.checkout != 0) return std::nullopt;  // not loaded, or held elsewhere
  return it->second.record.has_value();
}

Async<Result<std::shared_ptr<const engine::SessionRecord>>> MemorySessionStore::load_session_shared(
    const core::ProtocolAddress& a) {
  const auto& e = entry(a);
  if (!e.record) co_return std::shared_ptr<const engine::SessionRecord>();
  co_return std::make_shared<const engine::SessionRecord>(*e.record);
}

Async<TryCheckout> MemorySessionStore::checkout_session_wait(const core::ProtocolAddress& a) {
  const bool saved = would_block;
  would_block = false;
  auto r = try_checkout_session(a);
  would_block = saved;
  co_return r;
}

TryCheckout MemorySessionStore::try_checkout_session(const core::ProtocolAddress& a) {
  TryCheckout t;
  if (would_block) return t;
  auto& e = entry(a);
  if (e.checkout != 0) {
    t.kind = TryCheckout::Kind::Error;
    t.error = SignalProtocolError::backend_error("backend", "session is already checked out");
    return t;
  }
  e.checkout = next_id_++;
  t.token = CheckoutToken{e.checkout, generation_};
  if (!e.record) {
    t.kind = TryCheckout::Kind::Absent;
    return t;
  }
  t.kind = TryCheckout::Kind::Record;
  t.record = std::move(e.record);
  e.record.reset();
  return t;
}

SyncCommitOutcome MemorySessionStore::commit_checkout(const core::ProtocolAddress& a, engine::SessionRecord record,
                                                      CheckoutToken token, bool existed) {
  return commit_checkout_with_prekey(a, std::move(record), token, existed, 0, 0);
}

SyncCommitOutcome MemorySessionStore::commit_checkout_with_prekey(const core::ProtocolAddress& a,
                                                                  engine::SessionRecord record, CheckoutToken token,
                                                                  bool, protocol::CommitFlags flags,
                                                                  std::uint32_t pre_key_id) {
  SyncCommitOutcome o;
  if (hand_back || !token.present()) {
    o.kind = SyncCommitOutcome::Kind::HandedBack;
    o.record = std::move(record);
    return o;
  }
  auto& e = entry(a);
  if (stale_commits || token.generation != generation_ || e.checkout != token.id) {
    o.kind = SyncCommitOutcome::Kind::Stale;
    return o;
  }
  commit_flags.push_back(flags);
  if (flags & protocol::kCommitConsumedPreKey) consumed_pre_keys.push_back(pre_key_id);
  if (queue_commits) {
    o.kind = SyncCommitOutcome::Kind::Queued;
    o.done = std::make_shared<std::atomic<bool>>(false);
    queued_.push_back(Queued{std::string(a.text()), std::move(record), o.done});
    return o;
  }
  e.record = std::move(record);
  e.checkout = 0;
  e.dirty = true;
  return o;
}

void MemorySessionStore::restore_checkout(const core::ProtocolAddress& a, CheckoutToken token) {
  if (token.generation != generation_) return;
  auto& e = entry(a);
  if (e.checkout == token.id) e.checkout = 0;
}

Async<void> MemorySessionStore::await_cache_idle() {
  for (auto& q : queued_) {
    auto& e = cache_[q.key];
    e.record = std::move(q.record);
    e.checkout = 0;
    e.dirty = true;
    q.done->store(true);
  }
  queued_.clear();
  co_return;
}

Async<Result<void>> MemorySessionStore::persist_reservation(const core::ProtocolAddress& a) {
  ++persist_calls;
  if (fail_persist) co_return std::unexpected(SignalProtocolError::backend_error("persist_reservation", "disk full"));
  auto& e = entry(a);
  if (e.record) {
    std::vector<std::uint8_t> out;
    e.record->refresh_mark = false;
    engine::encode_session_record(*e.record, token_, out);
    durable_[std::string(a.text())] = std::move(out);
  }
  co_return Result<void>{};
}

void MemorySessionStore::flush() {
  for (auto& [key, e] : cache_) {
    if (!e.dirty || !e.record) continue;
    std::vector<std::uint8_t> out;
    engine::encode_session_record(*e.record, token_, out);
    durable_[key] = std::move(out);
    e.dirty = false;
  }
}

bool MemorySessionStore::is_checked_out(const core::ProtocolAddress& a) const {
  auto it = cache_.find(std::string(a.text()));
  return it != cache_.end() && it->second.checkout != 0;
}

bool MemorySessionStore::has_record(const core::ProtocolAddress& a) const {
  auto it = cache_.find(std::string(a.text()));
  if (it != cache_.end()) return it->second.record.has_value() || it->second.checkout != 0;
  return durable_.contains(std::string(a.text()));
}

std::optional<engine::SessionRecord> MemorySessionStore::peek(const core::ProtocolAddress& a) const {
  auto it = cache_.find(std::string(a.text()));
  if (it == cache_.end()) return std::nullopt;
  return it->second.record;
}

void MemorySessionStore::put(const core::ProtocolAddress& a, engine::SessionRecord r) {
  auto& e = entry(a);
  e.record = std::move(r);
  e.dirty = true;
}

// ---- identities

protocol::IdentityChange MemoryIdentityStore::save(const core::ProtocolAddress& a, const Key32& key) {
  protocol::IdentityChange c;
  c.saved = key;
  const std::string k(a.text());
  if (auto it = saved.find(k); it != saved.end() && it->second != key) {
    c.kind = 2;
    c.previous = it->second;
  }
  saved[k] = key;
  return c;
}

Async<Result<KeyPair>> MemoryIdentityStore::get_identity_key_pair() {
  if (fail_identity)
    co_return std::unexpected(SignalProtocolError::backend_error("get_identity_key_pair", "unavailable"));
  co_return identity_;
}
Async<Result<std::uint32_t>> MemoryIdentityStore::get_local_registration_id() { co_return registration_id_; }
Async<Result<protocol::IdentityChange>> MemoryIdentityStore::save_identity(const core::ProtocolAddress& a,
                                                                           const Key32& key) {
  ++async_calls;
  co_return save(a, key);
}
Async<Result<bool>> MemoryIdentityStore::is_trusted_identity(const core::ProtocolAddress&, const Key32&,
                                                             std::uint32_t) {
  ++async_calls;
  co_return !untrusted;
}
Async<Result<std::optional<Key32>>> MemoryIdentityStore::get_identity(const core::ProtocolAddress& a) {
  auto it = saved.find(std::string(a.text()));
  if (it == saved.end()) co_return std::optional<Key32>();
  co_return std::optional<Key32>(it->second);
}
Result<std::optional<bool>> MemoryIdentityStore::try_is_trusted_identity(const core::ProtocolAddress&, const Key32&,
                                                                         std::uint32_t) {
  if (busy) return std::optional<bool>();
  return std::optional<bool>(!untrusted);
}
Result<std::optional<protocol::IdentityChange>> MemoryIdentityStore::try_save_identity(const core::ProtocolAddress& a,
                                                                                       const Key32& key) {
  if (busy) return std::optional<protocol::IdentityChange>();
  return std::optional<protocol::IdentityChange>(save(a, key));
}

// ---- pre-keys

Async<Result<engine::PreKeyRecord>> MemoryPreKeyStore::load_pre_key(std::uint32_t id) {
  auto it = pre_keys.find(id);
  if (it == pre_keys.end()) co_return std::unexpected(SignalProtocolError::unknown_pre_key());
  CO_TRY_ASSIGN_WITH(r, engine::decode_pre_key_record(it->second), SignalProtocolError::engine);
  co_return std::move(r);
}
Async<Result<void>> MemoryPreKeyStore::store_pre_key(std::uint32_t id, engine::PreKeyRecord record) {
  pre_keys[id] = engine::serialize_pre_key_record(record);
  co_return Result<void>{};
}
Async<Result<void>> MemoryPreKeyStore::remove_pre_key(std::uint32_t id) {
  pre_keys.erase(id);
  co_return Result<void>{};
}
Async<Result<engine::SignedPreKeyRecord>> MemoryPreKeyStore::load_signed_pre_key(std::uint32_t id) {
  auto it = signed_pre_keys.find(id);
  if (it == signed_pre_keys.end()) co_return std::unexpected(SignalProtocolError::unknown_signed_pre_key());
  CO_TRY_ASSIGN_WITH(r, engine::decode_signed_pre_key_record(it->second), SignalProtocolError::engine);
  co_return std::move(r);
}
Async<Result<void>> MemoryPreKeyStore::save_signed_pre_key(std::uint32_t id, engine::SignedPreKeyRecord record) {
  signed_pre_keys[id] = engine::serialize_signed_pre_key_record(record);
  co_return Result<void>{};
}

// ---- sender keys

Async<Result<std::optional<engine::SenderKeyRecord>>> MemorySenderKeyStore::load_sender_key(
    const core::SenderKeyName& n) {
  auto it = records.find(n.text());
  if (it == records.end()) co_return std::optional<engine::SenderKeyRecord>();
  CO_TRY_ASSIGN_WITH(r, engine::decode_sender_key_record(it->second, token), SignalProtocolError::engine);
  co_return std::optional<engine::SenderKeyRecord>(std::move(r));
}

Async<Result<void>> MemorySenderKeyStore::store_sender_key(const core::SenderKeyName& n,
                                                           engine::SenderKeyRecord record) {
  records[n.text()] = engine::encode_sender_key_record(record, token);
  co_return Result<void>{};
}

// ---- a party

namespace {
KeyPair make_identity(RandomSource& rng) {
  auto kp = engine::generate_key_pair(rng);
  if (!kp) std::abort();
  return std::move(*kp);
}
}  // namespace

Party::Party(std::string name, std::uint32_t device, std::uint64_t seed)
    : address(name, device),
      rng(seed),
      identity(make_identity(rng)),
      registration_id(static_cast<std::uint32_t>(seed % 16380) + 1),
      identities(identity, registration_id) {
  auto spk = engine::generate_key_pair(rng);
  if (!spk) std::abort();
  engine::SignedPreKeyRecord r;
  r.id = signed_pre_key_id;
  r.key_pair = *spk;
  std::vector<std::uint8_t> serialized;
  protocol::put_public_key(serialized, spk->public_key.bytes());
  auto sig = prim_internal::xeddsa_sign(identity.private_key.bytes(), serialized, rng);
  if (sig) r.signature = *sig;
  r.timestamp = 1700000000;
  pre_keys.signed_pre_keys[r.id] = engine::serialize_signed_pre_key_record(r);
}

protocol::PreKeyBundle Party::bundle(bool with_one_time) {
  protocol::PreKeyBundle b;
  b.registration_id = registration_id;
  b.device_id = address.device_id();
  auto spk = engine::decode_signed_pre_key_record(pre_keys.signed_pre_keys.at(signed_pre_key_id));
  if (!spk) std::abort();
  b.signed_pre_key_id = spk->id;
  b.signed_pre_key = spk->key_pair.public_key.bytes();
  b.signed_pre_key_signature.assign(spk->signature.begin(), spk->signature.end());
  b.identity_key = identity.public_key.bytes();
  if (with_one_time) {
    auto kp = engine::generate_key_pair(rng);
    if (!kp) std::abort();
    engine::PreKeyRecord pk;
    pk.id = next_pre_key_id++;
    pk.key_pair = *kp;
    pre_keys.pre_keys[pk.id] = engine::serialize_pre_key_record(pk);
    b.pre_key = std::make_pair(pk.id, kp->public_key.bytes());
  }
  return b;
}

}  // namespace zadazi::libsignal::testing
