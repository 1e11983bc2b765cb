#include "zadazi/keys/key_pair.h"

#include "zadazi/libsignal/protocol/operations.h"

namespace zadazi::keys {

std::expected<PreKeyBundle, SignalProtocolError> PreKeyBundle::create(
    std::uint32_t registration_id, std::uint32_t device_id, std::optional<OneTimePreKey> pre_key,
    std::uint32_t signed_pre_key_id, PublicKey signed_pre_key, std::vector<std::uint8_t>&& signature,
    PublicKey identity_key) {
  if (signature.size() != kSignatureLength) {
    std::vector<std::uint8_t>().swap(signature);
    return std::unexpected(SignalProtocolError::invalid_argument("signature length"));
  }
  PreKeyBundle b;
  b.registration_id_ = registration_id;
  b.device_id_ = device_id;
  b.pre_key_ = pre_key;
  b.signed_pre_key_id_ = signed_pre_key_id;
  b.signed_pre_key_ = signed_pre_key;
  b.signature_ = std::move(signature);
  b.identity_key_ = identity_key;
  return b;
}

PlatformInfo PlatformInfo::desktop_default() {
  return PlatformInfo{
      .device_kind = "Desktop",
      .version = "0.1.0",
      .extra = {},
      .language = "en",
      .country = "US",
      .optional_text = std::nullopt,
      .optional_number = 0,
      .platform_code = 14,
  };
}

libsignal::protocol::PreKeyBundle engine_bundle(const PreKeyBundle& b) {
  libsignal::protocol::PreKeyBundle out;
  out.registration_id = b.registration_id();
  out.device_id = b.device_id();
  if (b.pre_key()) out.pre_key = std::pair(b.pre_key()->id, b.pre_key()->key.bytes());
  out.signed_pre_key_id = b.signed_pre_key_id();
  out.signed_pre_key = b.signed_pre_key().bytes();
  out.signed_pre_key_signature = b.signature();
  out.identity_key = b.identity_key().bytes();
  return out;
}

}  // namespace zadazi::keys
