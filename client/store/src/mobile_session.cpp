#include "orvalis/store/mobile_session.h"

#include <zadazi/crypto/digest.h>
#include <zadazi/libsignal/curve/keys.h>

#include <algorithm>
#include <string_view>

namespace orvalis::store {

namespace {

namespace curve = zadazi::libsignal::curve;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

constexpr std::string_view kIdentityLabel = "orvalis/mobile-registration-identity/v1";
constexpr std::uint32_t kSignedPreKeyIdMax = 0xFFFFFF;  // sent in three bytes

StoreError refused(std::string text) { return StoreError::validation(std::move(text)); }

bool gives_its_public_key(const KeyPair& pair) {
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

std::array<std::uint8_t, 32> identity_binding_hash(const KeyPair& identity, const KeyPair& noise) {
  zadazi::crypto::Sha256 hash;
  hash.update(kIdentityLabel);
  hash.update(identity.public_key);
  hash.update(noise.public_key);
  return hash.finalize();
}

StoreResult<void> check_binding_limits(const MobileSessionBinding& binding) {
  const auto optional_fits = [](const std::optional<SecretBytes>& bytes) {
    return !bytes || (!bytes->empty() && bytes->size() <= kCredentialBytesMax);
  };
  if (binding.schema_version != 1 || binding.registration_context.size() > kCredentialBytesMax ||
      !optional_fits(binding.registration_checkpoint) || !optional_fits(binding.primary_state))
    return std::unexpected(refused("invalid mobile session binding"));
  return {};
}

StoreResult<void> verify_mobile_session_binding(const MobileSessionBinding& binding, const Device& device) {
  if (auto limits = check_binding_limits(binding); !limits) return limits;
  if (identity_binding_hash(device.identity_key, device.noise_key) != binding.identity_hash)
    return std::unexpected(refused("mobile identity binding mismatch"));
  if (device.signed_pre_key_id > kSignedPreKeyIdMax || static_cast<std::int32_t>(device.registration_id) <= 0)
    return std::unexpected(refused("invalid mobile key identifiers"));
  if (!gives_its_public_key(device.noise_key) || !gives_its_public_key(device.identity_key) ||
      !gives_its_public_key(device.signed_pre_key))
    return std::unexpected(refused("mobile keypair mismatch"));
  const curve::PublicKey identity(device.identity_key.public_key);
  const auto signed_message = curve::PublicKey(device.signed_pre_key.public_key).serialize();
  if (!identity.verify_signature(signed_message, device.signed_pre_key_signature))
    return std::unexpected(refused("invalid mobile signed prekey signature"));
  return {};
}

StoreResult<void> validate_mobile_session(const Device& device, const MobileSessionBinding& binding,
                                          const std::optional<Jid>& primary, const std::optional<Jid>& lid) {
  if (auto verified = verify_mobile_session_binding(binding, device); !verified) return verified;
  if (primary && !is_plain_numeric(*primary, JidServer::Pn))
    return std::unexpected(refused("invalid canonical mobile primary identity"));
  if (lid && !is_plain_numeric(*lid, JidServer::Lid)) return std::unexpected(refused("invalid mobile LID identity"));
  return {};
}

}  // namespace orvalis::store
