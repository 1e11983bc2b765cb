#include "internal/device_identity.h"

#include <zadazi/crypto/digest.h>
#include <zadazi/libsignal/curve/keys.h>

#include <algorithm>
#include <string_view>

#include "internal/json_columns.h"

namespace orvalis::sqlite_storage_internal {
namespace {

namespace curve = zadazi::libsignal::curve;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

constexpr std::string_view kIdentityLabel = "orvalis/mobile-registration-identity/v1";
constexpr std::uint32_t kSignedPreKeyIdMax = 0xFFFFFF;  // sent in three bytes

store::StoreError refused(std::string text) { return store::StoreError::validation(std::move(text)); }

bool gives_its_public_key(const store::KeyPair& pair) {
  const curve::PrivateKey key(pair.private_key.span());
  return key.public_key().bytes() == pair.public_key;
}

// On `server`, without agent, device or integrator, and a user of one or more ASCII digits.
bool is_plain_numeric(const Jid& jid, JidServer server) {
  const std::string_view user = jid.user.view();
  return jid.server == server && jid.agent == 0 && jid.device == 0 && jid.integrator == 0 && !user.empty() &&
         std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::array<std::uint8_t, 32> identity_binding_hash(const store::KeyPair& identity, const store::KeyPair& noise) {
  zadazi::crypto::Sha256 hash;
  hash.update(kIdentityLabel);
  hash.update(identity.public_key);
  hash.update(noise.public_key);
  return hash.finalize();
}

store::StoreResult<void> resolve_mobile_primary_identity(const store::MobileSessionBinding& binding,
                                                         const store::Device& device, const std::optional<Jid>& pn,
                                                         const std::optional<Jid>& lid) {
  if (auto limits = validate_mobile_session_binding(binding); !limits) return std::unexpected(limits.error());
  if (identity_binding_hash(device.identity_key, device.noise_key) != binding.identity_hash) {
    return std::unexpected(refused("mobile identity binding mismatch"));
  }
  if (device.signed_pre_key_id > kSignedPreKeyIdMax || static_cast<std::int32_t>(device.registration_id) <= 0) {
    return std::unexpected(refused("invalid mobile key identifiers"));
  }
  if (!gives_its_public_key(device.noise_key) || !gives_its_public_key(device.identity_key) ||
      !gives_its_public_key(device.signed_pre_key)) {
    return std::unexpected(refused("mobile keypair mismatch"));
  }
  const curve::PublicKey identity(device.identity_key.public_key);
  const auto signed_message = curve::PublicKey(device.signed_pre_key.public_key).serialize();
  if (!identity.verify_signature(signed_message, device.signed_pre_key_signature)) {
    return std::unexpected(refused("invalid mobile signed prekey signature"));
  }
  if (pn && !is_plain_numeric(*pn, JidServer::Pn)) {
    return std::unexpected(refused("invalid canonical mobile primary identity"));
  }
  if (lid && !is_plain_numeric(*lid, JidServer::Lid)) return std::unexpected(refused("invalid mobile LID identity"));
  return {};
}

}  // namespace orvalis::sqlite_storage_internal
