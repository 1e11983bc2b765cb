// Decode and encode entries of the pairing and device-list records. Each returns the decoded record or the
// first decode error; limits and rules are those of every schema decode.
#pragma once

#include <concepts>

#include "message_schema/device_identity.schema.h"
#include "message_schema/key_index.schema.h"

namespace message_schema {

[[nodiscard]] inline std::expected<ADVHmacContainer, DecodeError> decode_adv_hmac_container(Input bytes) {
  return decode<ADVHmacContainer>(bytes);
}

[[nodiscard]] inline std::expected<ADVSignedDeviceIdentity, DecodeError> decode_adv_signed_device_identity(
    Input bytes) {
  return decode<ADVSignedDeviceIdentity>(bytes);
}

[[nodiscard]] inline Output encode_adv_signed_device_identity(const ADVSignedDeviceIdentity& identity) {
  return encode(identity);
}

[[nodiscard]] inline std::expected<ADVDeviceIdentity, DecodeError> decode_adv_device_identity(Input bytes) {
  return decode<ADVDeviceIdentity>(bytes);
}

// The signed key-index list and the verified-name certificate share one shape and one decoder.
template <typename T = SignedKeyIndexList>
requires std::same_as<T, SignedKeyIndexList> || std::same_as<T, VerifiedNameCertificate>
[[nodiscard]] std::expected<T, DecodeError> decode_signed_details_record(Input bytes) { return decode<T>(bytes); }

[[nodiscard]] inline std::expected<VerifiedNameDetails, DecodeError> decode_verified_name_details(Input bytes) {
  return decode<VerifiedNameDetails>(bytes);
}

[[nodiscard]] inline std::expected<MediaRetryNotification, DecodeError> decode_media_retry_notification(Input bytes) {
  return decode<MediaRetryNotification>(bytes);
}

[[nodiscard]] inline std::expected<ClientPropsPayload, DecodeError> decode_client_props(Input bytes) {
  return decode<ClientPropsPayload>(bytes);
}

// Depth limit only: the body is a flat record of four fields, so its caller sets no element budget.
[[nodiscard]] inline std::expected<SenderKeyDistributionBody, DecodeError> decode_sender_key_distribution_body(
    Input bytes) {
  SenderKeyDistributionBody body;
  DecodeContext ctx;
  auto r = engine::merge_fields(info_of(&body), &body, bytes, 0, ctx, kDefaultDepth);
  if (!r) return std::unexpected(r.error());
  return body;
}

}  // namespace message_schema
