#include "orvalis/client/session_establishment.h"

#include <utility>

#include "internal/client_impl.h"
#include "message_schema/device_identity.schema.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/signal_adapter.h"
#include "zadazi/keys/protocol_address.h"
#include "zadazi/libsignal/protocol/operations.h"

namespace orvalis::client {

namespace {

namespace lp = zadazi::libsignal::protocol;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::runtime::Task;

Jid primary_of(const Jid& device) {
  return Jid(device.user.view(), zadazi::keys::unhosted_server(device.server), 0, 0);
}

bool same_account(const Jid& a, const std::optional<Jid>& own) {
  return own && a.user.view() == own->user.view() && a.server == own->server;
}

// The primary's key from the signed device identity recorded at pairing, for the account's own user.
std::expected<PrimaryIdentity, DynError> paired_primary_identity(const Client& client, const Jid& primary) {
  const auto snapshot = client.persistence().device_snapshot();
  if (!snapshot) return PrimaryIdentity{};
  const auto& row = snapshot->row;
  if (!same_account(primary, row.pn) && !same_account(primary, row.lid)) return PrimaryIdentity{};
  if (!row.account) return PrimaryIdentity{};
  auto identity = message_schema::ADVSignedDeviceIdentity::decode(
      std::span<const std::uint8_t>(row.account->data(), row.account->size()));
  if (!identity || !identity->account_signature_key) return PrimaryIdentity{};
  const auto& key = *identity->account_signature_key;
  if (key.size() != 32) return std::unexpected(make_error("invalid paired primary identity"));
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(out.data()));
  return PrimaryIdentity{out};
}

lp::SignalProtocolError refused(std::string_view text) {
  return lp::SignalProtocolError::invalid_argument(std::string(text));
}

}  // namespace

std::expected<PrimaryIdentity, DynError> stored_primary_identity(std::optional<std::span<const std::uint8_t>> stored) {
  if (!stored || stored->empty()) return PrimaryIdentity{};
  // Never cut to size: a key of another length is not the primary's.
  if (stored->size() != 32) return std::unexpected(make_error("invalid stored primary identity"));
  std::array<std::uint8_t, 32> key{};
  std::copy(stored->begin(), stored->end(), key.begin());
  return PrimaryIdentity{key};
}

Task<std::expected<PrimaryIdentity, DynError>> primary_identity_key(Client& client, const Jid& device) {
  const Jid primary = primary_of(device);
  const auto context = client.signal_operations().signal_context();
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  auto read = co_await context->cache->get_identity(*context->rows, message::signal_address_of(primary));
  if (!read) co_return std::unexpected(make_error(std::move(read.error().message)));
  std::optional<std::span<const std::uint8_t>> bytes;
  if (*read && **read) bytes = std::span<const std::uint8_t>(***read);
  auto stored = stored_primary_identity(bytes);
  if (!stored || *stored) co_return stored;
  co_return paired_primary_identity(client, primary);
}

Task<std::expected<void, lp::SignalProtocolError>> check_prekey_bundle_authenticity(
    const Jid& device, const zadazi::keys::PreKeyBundle& bundle, const PrimaryIdentityLookup& lookup) {
  using State = zadazi::keys::StoredPrimaryIdentity::State;
  if (device.device == 0) {
    const auto& at_fetch = bundle.primary_identity_at_fetch();
    if (at_fetch.state == State::NotNoted) co_return std::expected<void, lp::SignalProtocolError>{};
    auto current = co_await lookup(device);
    if (!current) co_return std::unexpected(refused(current.error().message()));
    const bool recorded = at_fetch.state == State::NotedPresent;
    if (recorded == current->has_value() && (!recorded || at_fetch.key == **current))
      co_return std::expected<void, lp::SignalProtocolError>{};
    // The bundle predates the current identity; it stands only when it carries that identity itself.
    if (*current && bundle.identity_key().bytes() == **current)
      co_return std::expected<void, lp::SignalProtocolError>{};
    co_return std::unexpected(refused(kPrimaryBundleStale));
  }
  const auto& vouched_by = bundle.authenticating_primary_identity();
  if (!vouched_by) co_return std::expected<void, lp::SignalProtocolError>{};
  auto current = co_await lookup(device);
  if (!current) co_return std::unexpected(refused(current.error().message()));
  if (*current && **current == *vouched_by) co_return std::expected<void, lp::SignalProtocolError>{};
  co_return std::unexpected(refused(kCompanionBundleRetired));
}

Task<std::expected<void, lp::SignalProtocolError>> check_prekey_bundle_authenticity(
    Client& client, const Jid& device, const zadazi::keys::PreKeyBundle& bundle) {
  PrimaryIdentityLookup lookup = [&client](const Jid& d) { return primary_identity_key(client, d); };
  co_return co_await check_prekey_bundle_authenticity(device, bundle, lookup);
}

std::expected<void, lp::SignalProtocolError> verify_bundle_signature(const zadazi::keys::PreKeyBundle& bundle) {
  const auto& signature = bundle.signature();
  if (signature.size() != zadazi::keys::PreKeyBundle::kSignatureLength)
    return std::unexpected(lp::SignalProtocolError::invalid_signature());
  const auto signed_key = bundle.signed_pre_key().serialize();
  if (!bundle.identity_key().verify_signature(signed_key, std::span<const std::uint8_t, 64>(signature.data(), 64)))
    return std::unexpected(lp::SignalProtocolError::invalid_signature());
  return {};
}

Task<std::expected<lp::IdentityChange, lp::SignalProtocolError>> build_session_from_bundle(
    Client& client, const Jid& device, const zadazi::keys::PreKeyBundle& bundle, persistence::SignalAdapter& adapter,
    zadazi::crypto::RandomSource& random) {
  const auto address = message::signal_address_of(device);
  auto& locks = client.caches().address_locks();
  // The user's lock before the device's own, as every holder of both takes them.
  auto user_lock = co_await message::lock_primary_device_address(locks, device);
  auto device_lock = co_await locks.lock(address);
  if (auto authentic = co_await check_prekey_bundle_authenticity(client, device, bundle); !authentic)
    co_return std::unexpected(std::move(authentic.error()));
  if (auto signed_by_identity = verify_bundle_signature(bundle); !signed_by_identity)
    co_return std::unexpected(std::move(signed_by_identity.error()));
  auto change =
      co_await lp::process_prekey_bundle(address, adapter, adapter, zadazi::keys::engine_bundle(bundle), random, false);
  device_lock = {};
  user_lock = {};
  if (!change) co_return std::unexpected(std::move(change.error()));
  if (change->kind != 0) spawn_user_background_task(client, device, *change);
  co_return *change;
}

void spawn_user_background_task(Client& client, const Jid& device, const lp::IdentityChange& change) {
  auto strong = client.weak_from_this().lock();
  if (!strong) return;  // being torn down
  auto* link = client_devices(client);
  if (!link) return;
  std::pair<devices::IdentityKey, devices::IdentityKey> keys{change.previous, change.saved};
  client.runtime()->spawn_detached([](std::shared_ptr<Client> held, std::shared_ptr<devices::DeviceChanges> changes,
                                      Jid user, std::pair<devices::IdentityKey, devices::IdentityKey> k) -> Task<void> {
    co_await changes->handle_identity_change(user, k);
    held.reset();
  }(std::move(strong), link->changes, device, keys));  // a companion's new identity is no identity change of the user
}

}  // namespace orvalis::client
