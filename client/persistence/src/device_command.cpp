#include "orvalis/persistence/device_command.h"

#include <limits>

#include "orvalis/store/mobile_session.h"

namespace orvalis::persistence {

namespace {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

std::shared_ptr<const store::MobileSessionBinding> share(store::MobileSessionBinding binding) {
  return std::make_shared<const store::MobileSessionBinding>(std::move(binding));
}

void apply_override(DeviceRecord& d, DevicePropsOverride o) {
  // A snapshot may share the properties: change a copy, never the shared record.
  auto props = std::make_shared<DeviceProps>(*d.props);
  if (o.os) props->os = std::move(o.os);
  if (o.version) props->version = o.version;
  if (o.platform_type) props->platform_type = o.platform_type;
  if (o.require_full_sync) props->require_full_sync = o.require_full_sync;
  if (o.history_sync_config) props->history_sync_config = std::move(o.history_sync_config);
  d.props = std::move(props);
}

}  // namespace

store::StoreResult<void> check_command(const DeviceRecord& device, const DeviceCommand& command) {
  if (const auto* set = std::get_if<cmd::SetMobileSession>(&command))
    return store::validate_mobile_session(device.row, set->binding, std::nullopt, std::nullopt);
  if (const auto* init = std::get_if<cmd::InitMobileSession>(&command))
    return store::validate_mobile_session(device.row, init->binding, init->pn, init->lid);
  return {};
}

void apply_command(DeviceRecord& d, DeviceCommand command, std::int64_t now_ms) {
  store::Device& r = d.row;
  std::visit(Overload{
                 [&](cmd::SetPn& c) { r.pn = std::move(c.pn); },
                 [&](cmd::SetMobileSession& c) { r.mobile_session_binding = share(std::move(c.binding)); },
                 [&](cmd::InitMobileSession& c) {
                   r.mobile_session_binding = share(std::move(c.binding));
                   r.pn = std::move(c.pn);
                   r.lid = std::move(c.lid);
                 },
                 [&](cmd::SetLid& c) { r.lid = std::move(c.lid); },
                 [&](cmd::SetPushName& c) { r.push_name = std::move(c.name); },
                 [&](cmd::SetAccount& c) { r.account = std::move(c.account); },
                 [&](cmd::SetAppVersion& c) {
                   r.app_version_primary = c.primary;
                   r.app_version_secondary = c.secondary;
                   r.app_version_tertiary = c.tertiary;
                   r.app_version_last_fetched_ms = now_ms;
                 },
                 [&](cmd::ApplyPropsOverride& c) { apply_override(d, std::move(c.props)); },
                 [&](cmd::SetUserAgent& c) { d.user_agent = std::move(c.user_agent); },
                 [&](cmd::SetPropsHash& c) { r.props_hash = std::move(c.hash); },
                 [&](cmd::SetPreKeyWatermarks& c) {
                   r.next_pre_key_id = c.next_pre_key_id;
                   r.first_unupload_pre_key_id = c.first_unupload_pre_key_id;
                 },
                 [&](cmd::SetAdvSecretKey& c) { r.adv_secret_key = std::move(c.key); },
                 [&](cmd::SetNctSalt& c) {
                   r.nct_salt = std::move(c.salt);
                   d.nct_salt_pinned = true;
                 },
                 [&](cmd::SetNctSaltIfAbsent& c) {
                   // App-state sync's decision, even a removal, outranks a salt from history sync.
                   if (!c.salt.empty() && !d.nct_salt_pinned && !r.nct_salt) r.nct_salt = std::move(c.salt);
                 },
                 [&](cmd::SetStatusPrivacy& c) { r.status_privacy = std::move(c.encoded); },
                 [&](cmd::SetServerCertChain& c) { r.server_cert_chain = c.chain; },
                 [&](cmd::ClearServerCertChain&) { r.server_cert_chain.reset(); },
                 [&](cmd::IncrementLoginCounter&) {
                   constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
                   if (r.login_counter < kMax) ++r.login_counter;
                 },
                 [&](cmd::SetLidMigrated& c) { r.lid_migrated = c.migrated; },
                 [&](cmd::SetServerClientExpiration& c) { r.server_client_expiration = c.expiration; },
                 [&](cmd::RotateSignedPreKey& c) {
                   // Assignment overwrites the old private key in place; the moved-from payload wipes itself.
                   r.signed_pre_key.private_key.wipe();
                   r.signed_pre_key = std::move(c.key);
                   r.signed_pre_key_id = c.id;
                   r.last_signed_pre_key_rotation_ms = c.rotated_at_ms;
                   r.signed_pre_key_signature = c.signature;
                 },
                 [&](cmd::SetSignedPreKeyRotationTime& c) { r.last_signed_pre_key_rotation_ms = c.at_ms; },
                 [&](cmd::SetReadReceiptsDisabled& c) { r.read_receipts_disabled = c.disabled; },
             },
             command);
}

bool changes_identity(const DeviceCommand& command) noexcept {
  const auto tag = command.index();
  return tag == 0 || tag == 3 || tag == 5;
}

}  // namespace orvalis::persistence
