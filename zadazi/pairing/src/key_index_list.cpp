#include "zadazi/pairing/key_index_list.h"

#include <algorithm>

#include "internal/record_bytes.h"
#include "message_schema/identity_entries.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::pairing {

bool KeyIndexList::accepts(std::optional<std::uint32_t> key_index) const noexcept {
  if (!key_index) return false;
  return *key_index > current_index ||
         std::find(valid_indexes.begin(), valid_indexes.end(), *key_index) != valid_indexes.end();
}

std::string_view message(KeyIndexListError e) noexcept {
  switch (e) {
    case KeyIndexListError::Undecodable:
      return "signed key-index list does not decode";
    case KeyIndexListError::MissingDetails:
      return "signed key-index list has no details";
    case KeyIndexListError::BadSignatureLength:
      return "signed key-index list signature is not 64 bytes";
    case KeyIndexListError::BadSignature:
      return "signed key-index list signature does not verify";
    case KeyIndexListError::BadDetails:
      return "key-index list details do not decode";
  }
  return "signed key-index list error";
}

namespace {

std::vector<std::uint8_t> to_vec(const std::string& s) {
  const auto b = bytes_of(s);
  return {b.begin(), b.end()};
}

std::expected<KeyIndexList, KeyIndexListError> decode_details(std::span<const std::uint8_t> details) {
  auto decoded = message_schema::KeyIndexList::decode(details);
  if (!decoded || !decoded->field1 || !decoded->field2) return std::unexpected(KeyIndexListError::BadDetails);
  KeyIndexList list;
  list.raw_id = *decoded->field1;
  list.timestamp = *decoded->field2;
  list.current_index = decoded->field3.value_or(0);
  list.valid_indexes.assign(decoded->valid_indexes.begin(), decoded->valid_indexes.end());
  return list;
}

}  // namespace

std::expected<SignedKeyIndexListParts, KeyIndexListError> decode_signed_key_index_list(
    std::span<const std::uint8_t> signed_list) {
  auto record = message_schema::decode_signed_details_record(signed_list);
  if (!record) return std::unexpected(KeyIndexListError::Undecodable);
  if (!record->details) return std::unexpected(KeyIndexListError::MissingDetails);
  SignedKeyIndexListParts parts;
  parts.details = to_vec(*record->details);
  if (record->account_signature) parts.account_signature = to_vec(*record->account_signature);
  if (record->field3) parts.account_signature_key = to_vec(*record->field3);
  return parts;
}

std::expected<KeyIndexList, KeyIndexListError> decode_key_index_list(std::span<const std::uint8_t> signed_list) {
  auto parts = decode_signed_key_index_list(signed_list);
  if (!parts) return std::unexpected(parts.error());
  return decode_details(parts->details);
}

std::vector<std::uint8_t> key_index_list_signature_message(std::span<const std::uint8_t> details) {
  std::vector<std::uint8_t> m;
  m.reserve(details.size() + 2);
  m.push_back(0x06);
  m.push_back(0x02);
  m.insert(m.end(), details.begin(), details.end());
  return m;
}

std::expected<KeyIndexList, KeyIndexListError> verify_key_index_list(std::span<const std::uint8_t> signed_list,
                                                                     std::span<const std::uint8_t, 32> identity_key) {
  auto parts = decode_signed_key_index_list(signed_list);
  if (!parts) return std::unexpected(parts.error());
  if (parts->account_signature.size() != 64) return std::unexpected(KeyIndexListError::BadSignatureLength);
  const libsignal::curve::PublicKey key(identity_key);
  const auto signed_message = key_index_list_signature_message(parts->details);
  if (!key.verify_signature(signed_message, std::span<const std::uint8_t, 64>(parts->account_signature.data(), 64)))
    return std::unexpected(KeyIndexListError::BadSignature);
  return decode_details(parts->details);
}

}  // namespace zadazi::pairing
