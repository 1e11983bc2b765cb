// Pre-keys and signed pre-keys: straight to the store, in the engine's stored forms. Sender keys: through the
// account's cache, which writes them when flushed.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "internal/signal_adapter_internal.h"
#include "orvalis/persistence/signal_adapter.h"
#include "platform/log/log.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace orvalis::persistence {

using signal_adapter_internal::backend_failure;

namespace {

lp::SignalProtocolError store_failure(const char* label, const store::StoreError& e) {
  return backend_failure(label, store::error_chain(e));
}

lp::SignalProtocolError undecodable(const le::EngineError& e) { return backend_failure("stored record", e.message()); }

// Seconds since 1970 on the system clock, stamped on the current signed pre-key's record.
std::uint64_t wall_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

// The current signed pre-key from the snapshot, or the retained row of an older one; none when neither.
lp::Async<lp::Result<std::optional<le::SignedPreKeyRecord>>> find_signed_pre_key(const SignalContext& context,
                                                                                 const DeviceRecord& device,
                                                                                 std::uint32_t id) {
  const store::Device& row = device.row;
  if (id == row.signed_pre_key_id) {
    le::SignedPreKeyRecord record;
    record.id = id;
    record.key_pair = zl::KeyPair{zadazi::libsignal::curve::PublicKey(row.signed_pre_key.public_key),
                                  zadazi::libsignal::curve::PrivateKey(row.signed_pre_key.private_key.span())};
    record.signature = row.signed_pre_key_signature;
    record.timestamp = wall_seconds();
    co_return record;
  }
  auto stored = co_await context.backend->load_signed_prekey(id);
  if (!stored) co_return std::unexpected(store_failure("backend", stored.error()));
  if (!*stored) co_return std::nullopt;
  auto decoded = le::decode_signed_pre_key_record((*stored)->span());
  if (!decoded) co_return std::unexpected(undecodable(decoded.error()));
  co_return std::move(*decoded);
}

// A record the cache has not seen in this form (a new chain in front, or another counter reservation) must
// reach the store soon: the commit after the operation then flushes at once. Further iterations under the
// same reservation wait for the delayed flush.
bool is_fresh_sender_key(const std::optional<zadazi::store::SharedSenderKey>* cached,
                         const le::SenderKeyRecord& record) {
  if (cached == nullptr || !cached->has_value() || **cached == nullptr) return true;
  const le::SenderKeyRecord& held = ***cached;
  if (held.reservation_ceiling != record.reservation_ceiling || held.states.size() != record.states.size()) return true;
  if (record.states.empty()) return false;
  const auto& was = held.states.front();
  const auto& now = record.states.front();
  return was.chain_id != now.chain_id || was.signing_public != now.signing_public;
}

}  // namespace

lp::Async<lp::Result<le::PreKeyRecord>> SignalAdapter::load_pre_key(std::uint32_t id) {
  auto stored = co_await context_->backend->load_prekey(id);
  if (!stored) co_return std::unexpected(store_failure("backend", stored.error()));
  if (!*stored) co_return std::unexpected(lp::SignalProtocolError::unknown_pre_key());
  auto decoded = le::decode_pre_key_record((*stored)->span());
  if (!decoded) co_return std::unexpected(undecodable(decoded.error()));
  co_return std::move(*decoded);
}

lp::Async<lp::Result<void>> SignalAdapter::store_pre_key(std::uint32_t id, le::PreKeyRecord record) {
  auto bytes = le::serialize_pre_key_record(record);
  // What goes to the store must read back as a record.
  if (!le::decode_pre_key_record(bytes))
    co_return std::unexpected(lp::SignalProtocolError::invalid_protobuf_encoding());
  auto stored = co_await context_->backend->store_prekey(id, store::Bytes::from_vector(std::move(bytes)), false);
  if (!stored) co_return std::unexpected(store_failure("backend", stored.error()));
  co_return lp::Result<void>();
}

lp::Async<lp::Result<void>> SignalAdapter::remove_pre_key(std::uint32_t id) {
  auto removed = co_await context_->backend->remove_prekey(id);
  if (!removed) co_return std::unexpected(store_failure("backend", removed.error()));
  co_return lp::Result<void>();
}

lp::Async<lp::Result<le::SignedPreKeyRecord>> SignalAdapter::load_signed_pre_key(std::uint32_t id) {
  auto first = context_->manager->device_snapshot();
  auto found = co_await find_signed_pre_key(*context_, *first, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);
  // A rotation may have published a newer record meanwhile.
  auto second = context_->manager->device_snapshot();
  found = co_await find_signed_pre_key(*context_, *second, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);
  platform::log::warn(kSignalAdapterLogTarget,
                      "signed pre-key {} is not addressable; no retained record exists for it and the current id is {}",
                      id, second->row.signed_pre_key_id);
  co_return std::unexpected(lp::SignalProtocolError::unknown_signed_pre_key());
}

lp::Async<lp::Result<void>> SignalAdapter::save_signed_pre_key(std::uint32_t, le::SignedPreKeyRecord) {
  co_return std::unexpected(backend_failure("save_signed_pre_key", std::string(kSignedPreKeyRotationOwned)));
}

std::shared_ptr<zadazi::runtime::AsyncMutex> SignalAdapter::sender_key_lock(const lc::SenderKeyName& n) const {
  return context_->cache->sender_key_lock(n.text());
}

std::shared_ptr<zadazi::runtime::AsyncMutex> SignalAdapter::sender_key_setup_lock(const lc::SenderKeyName& n) const {
  return context_->cache->sender_key_lock(n.text() + "::setup");
}

lp::Async<lp::Result<std::optional<le::SenderKeyRecord>>> SignalAdapter::load_sender_key(const lc::SenderKeyName& n) {
  const std::string name = n.text();
  auto loaded = co_await context_->cache->load_sender_key(*context_->rows, name);
  if (!loaded) {
    const bool undecodable = loaded.error().kind == zadazi::store::CacheError::Kind::UndecodableRecord;
    co_return std::unexpected(
        backend_failure(undecodable ? "stored record" : "backend", std::move(loaded.error().message)));
  }
  if (!loaded->has_value() || **loaded == nullptr) co_return std::nullopt;
  co_return std::optional<le::SenderKeyRecord>(***loaded);  // the cache keeps its own
}

lp::Async<lp::Result<void>> SignalAdapter::store_sender_key(const lc::SenderKeyName& n, le::SenderKeyRecord record) {
  const std::string name = n.text();
  zadazi::store::SignalCache& cache = *context_->cache;
  auto data = co_await cache.lock_sender_keys_async();
  const auto* slot = data->keys.find(name);
  const bool fresh = is_fresh_sender_key(slot == nullptr ? nullptr : &slot->value, record);
  cache.put_sender_key_record(*data, name, std::move(record), fresh);
  cache.trim_sender_keys(*data, cache.capacity());
  co_return lp::Result<void>();
}

}  // namespace orvalis::persistence
