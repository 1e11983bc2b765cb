// The operations the protocol and device contracts supply themselves, and the device record's equality.
#include "orvalis/store/device.h"
#include "orvalis/store/protocol_backend.h"

namespace orvalis::store {

StoreTask<void> ProtocolBackend::put_lid_mapping(const LidPnMapping& mapping) const {
  const std::array<LidPnMapping, 1> one{mapping};
  co_return co_await put_lid_mappings(one);
}

StoreTask<void> DeviceBackend::initialize_mobile_device() const {
  co_return std::unexpected(StoreError::invalid_config("atomic mobile initialization is unsupported by this backend"));
}

bool operator==(const Device& a, const Device& b) {
  const bool same_binding = (a.mobile_session_binding == nullptr || b.mobile_session_binding == nullptr)
                                ? a.mobile_session_binding == b.mobile_session_binding
                                : *a.mobile_session_binding == *b.mobile_session_binding;
  return same_binding && a.lid == b.lid && a.pn == b.pn && a.registration_id == b.registration_id &&
         a.noise_key == b.noise_key && a.identity_key == b.identity_key && a.signed_pre_key == b.signed_pre_key &&
         a.signed_pre_key_id == b.signed_pre_key_id && a.signed_pre_key_signature == b.signed_pre_key_signature &&
         a.adv_secret_key == b.adv_secret_key && a.account == b.account && a.push_name == b.push_name &&
         a.app_version_primary == b.app_version_primary && a.app_version_secondary == b.app_version_secondary &&
         a.app_version_tertiary == b.app_version_tertiary &&
         a.app_version_last_fetched_ms == b.app_version_last_fetched_ms && a.edge_routing_info == b.edge_routing_info &&
         a.props_hash == b.props_hash && a.next_pre_key_id == b.next_pre_key_id && a.nct_salt == b.nct_salt &&
         a.server_has_prekeys == b.server_has_prekeys && a.server_cert_chain == b.server_cert_chain &&
         a.login_counter == b.login_counter && a.first_unupload_pre_key_id == b.first_unupload_pre_key_id &&
         a.lid_migrated == b.lid_migrated && a.last_signed_pre_key_rotation_ms == b.last_signed_pre_key_rotation_ms &&
         a.read_receipts_disabled == b.read_receipts_disabled &&
         a.server_client_expiration == b.server_client_expiration && a.status_privacy == b.status_privacy;
}

}  // namespace orvalis::store
