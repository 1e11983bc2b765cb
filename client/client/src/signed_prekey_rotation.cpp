#include "orvalis/client/signed_prekey_rotation.h"

#include <platform/log/log.h>

#include <algorithm>
#include <limits>
#include <string>

#include "internal/client_impl.h"
#include "internal/prekeys_state.h"
#include "message_schema/prekey_record.schema.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/failures.h"
#include "orvalis/requests/iq_request.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/prekeys/prekey_fetch.h"
#include "zadazi/prekeys/prekey_upload.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::features::rotate_key";
namespace zc = zadazi::libsignal::curve;
namespace le = zadazi::libsignal::engine;
namespace base = zadazi::base;
using zadazi::runtime::Task;
using Result = std::expected<void, SignalMaintenanceError>;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::unexpected<SignalMaintenanceError> storage(std::string context, store::StoreError error) {
  return std::unexpected(SignalMaintenanceError::storage(base::add_context(std::move(context), std::move(error))));
}
std::unexpected<SignalMaintenanceError> storage(base::StaticText context, store::StoreError error) {
  return std::unexpected(SignalMaintenanceError::storage(base::add_context(context, std::move(error))));
}
std::unexpected<SignalMaintenanceError> storage(std::string text) {
  return std::unexpected(SignalMaintenanceError::storage(base::make_error(std::move(text))));
}

struct RotationKey {
  zc::KeyPair pair;
  zc::Signature signature{};
};

// The staged record's key pair and signature, each defect with its own text.
std::expected<RotationKey, std::string> read_staged(const store::Bytes& record) {
  auto decoded = message_schema::SignedPreKeyRecordMessage::decode(record.span());
  if (!decoded) return std::unexpected("staged record decode: " + decoded.error().message());
  auto& m = *decoded;
  struct Wipe {
    std::string& s;
    ~Wipe() {
      s.resize(s.capacity());  // the bytes past the size may hold an older value
      zadazi::crypto::secure_wipe(s.data(), s.size());
      s.clear();
    }
  } wipe{m.private_key};
  if (m.public_key.empty()) return std::unexpected(std::string("staged record missing public"));
  const auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (m.public_key.size() != 32)
    return std::unexpected("staged record public key: expected 32 bytes, got " + std::to_string(m.public_key.size()));
  auto pub = zc::PublicKey::decode(as_bytes(m.public_key));
  if (!pub) return std::unexpected("staged record public key: " + std::string(zadazi::crypto::message(pub.error())));
  if (m.private_key.empty()) return std::unexpected(std::string("staged record missing private"));
  auto priv = zc::PrivateKey::decode(as_bytes(m.private_key));
  if (!priv) return std::unexpected("staged record private key: " + std::string(zadazi::crypto::message(priv.error())));
  if (m.signature.empty()) return std::unexpected(std::string("staged record missing signature"));
  if (m.signature.size() != 64) return std::unexpected(std::string("staged signature must be 64 bytes"));
  RotationKey out{zc::KeyPair{*pub, std::move(*priv)}, {}};
  std::copy_n(as_bytes(m.signature).begin(), 64, out.signature.begin());
  return out;
}

store::Bytes record_bytes(std::uint32_t id, const zc::KeyPair& pair, const zc::Signature& signature,
                          std::int64_t now_ms) {
  le::SignedPreKeyRecord record;
  record.id = id;
  record.key_pair = pair;
  record.signature = signature;
  record.timestamp = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  return store::Bytes::from_vector(le::serialize_signed_pre_key_record(record));
}

// The device record's key as the curve library's pair.
zc::KeyPair current_pair(const store::Device& row) {
  return zc::KeyPair{zc::PublicKey(row.signed_pre_key.public_key),
                     zc::PrivateKey(row.signed_pre_key.private_key.span())};
}

store::KeyPair stored_pair(const zc::KeyPair& pair) {
  store::KeyPair out;
  out.public_key = pair.public_key.bytes();
  out.private_key = zadazi::crypto::Secret<32>(pair.private_key.bytes().span());
  return out;
}

Task<Result> handle_refusal(SignedPreKeyRotationHost& host, IqError error, std::uint32_t staged_id, std::int64_t now) {
  const auto* server = error.server_error();
  if (error.kind() != IqError::Kind::ServerError || server == nullptr) {
    platform::log::warn(
        kLog, "signed pre-key rotation upload failed: {}; keeping the staged key, will retry on a later connect",
        error.debug_string());
    co_return std::unexpected(SignalMaintenanceError(std::move(error)));
  }
  const auto code = server->code;
  if (code == 409 || code == 406) {
    auto dropped = co_await host.signal_store().remove_signed_prekey(staged_id);
    if (!dropped)
      co_return storage("failed to drop rejected staged signed pre-key " + std::to_string(staged_id),
                        std::move(dropped.error()));
    platform::log::warn(kLog,
                        "signed pre-key rotation rejected (code={}, text='{}'); discarded the rejected key, will "
                        "remint on a later connect",
                        code, server->text);
  } else {
    platform::log::warn(kLog,
                        "signed pre-key rotation upload rejected (code={}, text='{}'); keeping the staged key, will "
                        "retry on a later connect",
                        code, server->text);
  }
  std::int64_t schedule = now;
  if (code >= 500) {
    const auto base_time = saturating_sub(now, kSignedPreKeyRotationIntervalMs);
    schedule = base_time > std::numeric_limits<std::int64_t>::max() - kSignedPreKeyRetryDelayMs
                   ? std::numeric_limits<std::int64_t>::max()
                   : base_time + kSignedPreKeyRetryDelayMs;
  }
  if (schedule == 0) schedule = 1;  // 0 means "no baseline"
  persistence::DeviceCommand reschedule = persistence::cmd::SetSignedPreKeyRotationTime{schedule};
  co_await host.apply_device_command(std::move(reschedule));
  if (auto flushed = co_await host.flush_device(); !flushed)
    platform::log::warn(kLog, "failed to persist the signed pre-key rotation schedule: {}", flushed.error().message());
  co_return std::unexpected(SignalMaintenanceError(std::move(error)));
}

}  // namespace

zadazi::iq::InfoQuery build_rotate_signed_prekey_iq(std::uint32_t id, std::span<const std::uint8_t> public_key,
                                                    std::span<const std::uint8_t> signature) {
  zadazi::binary::Node rotate("rotate");
  rotate.content =
      std::vector<zadazi::binary::Node>{zadazi::prekeys::build_signed_prekey_node(id, public_key, signature)};
  std::vector<zadazi::binary::Node> content;
  content.push_back(std::move(rotate));
  return zadazi::iq::InfoQuery::create("encrypt", zadazi::iq::server_address(), std::move(content));
}

std::uint32_t next_signed_prekey_id(std::uint32_t id) noexcept {
  return id < zadazi::prekeys::kMaxPreKeyId ? id + 1 : 1;
}

std::uint32_t rotations_before(std::uint32_t current, std::uint32_t id) noexcept {
  constexpr std::uint32_t kCycle = zadazi::prekeys::kMaxPreKeyId;
  if (id == current) return kCycle;  // the current key, not a retained one: pruned first
  return (current + kCycle - id % kCycle) % kCycle;
}

Task<Result> rotate_signed_pre_key_if_due(SignedPreKeyRotationHost& host) {
  {
    const auto device = host.device_snapshot();
    const auto last = device->row.last_signed_pre_key_rotation_ms;
    const auto now = host.now_ms();
    if (last == 0) {
      // The first check only starts the clock: the first rotation comes an interval later.
      persistence::DeviceCommand baseline = persistence::cmd::SetSignedPreKeyRotationTime{now};
      co_await host.apply_device_command(std::move(baseline));
      auto flushed = co_await host.flush_device();
      if (!flushed) co_return storage(kFlushRotationBaseline, std::move(flushed.error()));
      co_return Result{};
    }
    if (saturating_sub(now, last) < kSignedPreKeyRotationIntervalMs) co_return Result{};
  }

  const auto device = host.device_snapshot();
  const auto& row = device->row;
  const auto& store = host.signal_store();
  const auto now = host.now_ms();
  const auto staged_id = next_signed_prekey_id(row.signed_pre_key_id);

  auto loaded = co_await store.load_signed_prekey(staged_id);
  if (!loaded) co_return storage(kLoadStagedSignedPreKey, std::move(loaded.error()));
  RotationKey key;
  if (*loaded) {
    // An earlier attempt was interrupted: offer the same key again.
    auto staged = read_staged(**loaded);
    if (!staged) co_return std::unexpected(SignalMaintenanceError::corrupt_key(std::move(staged.error())));
    key = std::move(*staged);
  } else {
    key.pair = zc::KeyPair::generate();
    const auto message = key.pair.public_key.serialize();
    zadazi::crypto::ThreadRandom random;
    const zc::PrivateKey identity(row.identity_key.private_key.span());
    auto signed_key = identity.sign(message, random);
    if (!signed_key)
      co_return std::unexpected(SignalMaintenanceError(zadazi::libsignal::protocol::SignalProtocolError::invalid_state(
          "rotate_signed_pre_key", "the signer's random source failed")));
    key.signature = *signed_key;
    auto stored = co_await store.store_signed_prekey(staged_id, record_bytes(staged_id, key.pair, key.signature, now));
    if (!stored) co_return storage(kStageNewSignedPreKey, std::move(stored.error()));
  }

  auto retained = co_await store.store_signed_prekey(
      row.signed_pre_key_id, record_bytes(row.signed_pre_key_id, current_pair(row), row.signed_pre_key_signature, now));
  if (!retained) co_return storage(kRetainOldSignedPreKey, std::move(retained.error()));

  auto reply =
      co_await host.execute_iq(build_rotate_signed_prekey_iq(staged_id, key.pair.public_key.bytes(), key.signature));
  if (!reply) co_return co_await handle_refusal(host, std::move(reply.error()), staged_id, now);

  persistence::DeviceCommand commit =
      persistence::cmd::RotateSignedPreKey{stored_pair(key.pair), staged_id, now, key.signature};
  co_await host.apply_device_command(std::move(commit));
  if (auto flushed = co_await host.flush_device(); !flushed)
    co_return storage(kFlushRotatedSignedPreKey, std::move(flushed.error()));
  if (auto dropped = co_await store.remove_signed_prekey(staged_id); !dropped)
    platform::log::warn(kLog, "failed to drop staged signed pre-key {}: {}", staged_id, dropped.error().message());

  auto all = co_await store.load_signed_prekeys();
  if (!all) co_return storage(kLoadRetainedSignedPreKeys, std::move(all.error()));
  // Newest first by rotation order (ids counted back from the new current one), so that after the id wraps
  // the key just replaced stays. The current id itself is a staged row the drop above missed.
  std::vector<std::uint32_t> ids;
  ids.reserve(all->size());
  for (const auto& entry : *all) ids.push_back(entry.id);
  std::ranges::sort(ids, {}, [&](std::uint32_t id) { return rotations_before(staged_id, id); });
  for (std::size_t i = kRetainedSignedPreKeys; i < ids.size(); ++i) {
    if (auto removed = co_await store.remove_signed_prekey(ids[i]); !removed)
      platform::log::warn(kLog, "failed to prune retained signed pre-key {}: {}", ids[i], removed.error().message());
  }
  co_return Result{};
}

namespace {

class ClientRotationHost final : public SignedPreKeyRotationHost {
 public:
  ClientRotationHost(Client& client, std::shared_ptr<const store::Backend> store)
      : client_(client), store_(std::move(store)) {}
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override {
    return client_.persistence().device_snapshot();
  }
  const store::SignalBackend& signal_store() const override { return *store_; }
  std::int64_t now_ms() const override { return client_.wall_clock_ms(); }
  Task<void> apply_device_command(persistence::DeviceCommand command) override {
    co_await client_.persistence().process_device_command(std::move(command));
  }
  Task<store::StoreResult<void>> flush_device() override { co_return co_await client_.persistence().flush(); }
  Task<std::expected<zadazi::binary::Node, IqError>> execute_iq(zadazi::iq::InfoQuery query) override {
    auto reply = co_await send_iq(client_.routing().iq_link(), std::move(query));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return zadazi::binary::Node(**reply);
  }

 private:
  Client& client_;
  std::shared_ptr<const store::Backend> store_;
};

}  // namespace

Task<Result> check_signed_prekey_rotation(Client& client) {
  auto guard = prekeys_state(client).prekey_lock.try_lock();
  if (!guard) co_return Result{};  // an upload or digest check runs; the next tick checks again
  auto store = key_store(client);
  if (!store) co_return storage("no key store");
  ClientRotationHost host(client, std::move(store));
  co_return co_await rotate_signed_pre_key_if_due(host);
}

}  // namespace orvalis::client
