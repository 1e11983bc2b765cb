#include "zadazi/pairing/companion_check.h"

#include <algorithm>

#include "internal/record_bytes.h"
#include "message_schema/identity_entries.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/pairing/device_identity.h"

namespace zadazi::pairing {
bool is_hosted_device(const binary::Jid& device) noexcept {
  return device.server == binary::JidServer::Hosted || device.server == binary::JidServer::HostedLid ||
         device.device == 99;
}

AdvCheck check_companion_device_identity(std::span<const std::uint8_t> device_identity,
                                         std::span<const std::uint8_t, 32> device_identity_key,
                                         const std::optional<std::array<std::uint8_t, 32>>& account_key,
                                         const binary::Jid& device) {
  const AdvCheck invalid{};
  auto signed_identity = message_schema::decode_adv_signed_device_identity(device_identity);
  if (!signed_identity) return invalid;
  const auto& s = *signed_identity;
  if (!s.details || !s.account_signature || !s.device_signature) return invalid;
  if (s.account_signature->size() != 64 || s.device_signature->size() != 64) return invalid;
  auto inner = message_schema::decode_adv_device_identity(bytes_of(*s.details));
  if (!inner) return invalid;

  AdvCheck check;
  if (s.account_signature_key && !s.account_signature_key->empty()) {
    const auto embedded = bytes_of(*s.account_signature_key);
    if (embedded.size() != 32) return invalid;
    if (account_key && !std::equal(embedded.begin(), embedded.end(), account_key->begin())) return invalid;
    std::copy(embedded.begin(), embedded.end(), check.account_key.begin());
    check.key_source = account_key ? AdvKeySource::Given : AdvKeySource::Embedded;
  } else if (account_key) {
    check.account_key = *account_key;
    check.key_source = AdvKeySource::Given;
  } else {
    return {AdvCheckOutcome::AccountKeyUnavailable, AdvKeySource::Given, {}};
  }

  const libsignal::curve::PublicKey account_public(check.account_key);
  const AdvMessage account_message =
      adv_account_signature_message(bytes_of(*s.details), device_identity_key, inner->kind);
  if (!account_public.verify_signature(account_message, bytes_of(*s.account_signature).first<64>())) return invalid;

  const AdvMessage device_message =
      adv_device_signature_message(account_message, check.account_key, is_hosted_device(device));
  const libsignal::curve::PublicKey device_public(device_identity_key);
  if (!device_public.verify_signature(device_message, bytes_of(*s.device_signature).first<64>())) return invalid;

  check.outcome = AdvCheckOutcome::Valid;
  return check;
}

}  // namespace zadazi::pairing
