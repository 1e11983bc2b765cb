// The key-index list an account's primary device signs to say which companion devices are current, and its
// verification under the account's identity key. Nothing here reads a store or a clock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zadazi::pairing {

struct KeyIndexList {
  std::uint32_t raw_id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t current_index = 0;  // 0 when the list gave none
  std::vector<std::uint32_t> valid_indexes;

  // A device is vouched for when it has a key index that is listed or newer than the current index.
  [[nodiscard]] bool accepts(std::optional<std::uint32_t> key_index) const noexcept;

  friend bool operator==(const KeyIndexList&, const KeyIndexList&) = default;
};

enum class KeyIndexListError : std::uint8_t {
  Undecodable,         // the signed record does not decode
  MissingDetails,      // no details field
  BadSignatureLength,  // the account signature is not 64 bytes
  BadSignature,        // the signature does not verify under the key
  BadDetails,          // the details do not decode, or lack the raw id or timestamp
};
[[nodiscard]] std::string_view message(KeyIndexListError e) noexcept;

// The decoded signed record, before any check: the details, the account signature and the key the
// record carries (hosted accounts sign with it).
struct SignedKeyIndexListParts {
  std::vector<std::uint8_t> details;
  std::vector<std::uint8_t> account_signature;
  std::optional<std::vector<std::uint8_t>> account_signature_key;
};
[[nodiscard]] std::expected<SignedKeyIndexListParts, KeyIndexListError> decode_signed_key_index_list(
    std::span<const std::uint8_t> signed_list);

// The details without a signature check.
[[nodiscard]] std::expected<KeyIndexList, KeyIndexListError> decode_key_index_list(
    std::span<const std::uint8_t> signed_list);

// The details once the XEdDSA signature over 0x06 0x02 || details verifies under `identity_key`.
[[nodiscard]] std::expected<KeyIndexList, KeyIndexListError> verify_key_index_list(
    std::span<const std::uint8_t> signed_list, std::span<const std::uint8_t, 32> identity_key);

// The message the account signs.
[[nodiscard]] std::vector<std::uint8_t> key_index_list_signature_message(std::span<const std::uint8_t> details);

}  // namespace zadazi::pairing
