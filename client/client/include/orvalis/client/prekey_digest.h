// The check of the key bundle the server holds for this device against the local keys: a server without a
// record of the device gets a fresh upload; any other disagreement is only logged and no key is changed.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class Client;

struct PreKeyDigest {
  std::uint32_t registration_id = 0;
  std::vector<std::uint8_t> identity;
  std::uint32_t signed_id = 0;
  std::vector<std::uint8_t> signed_value;
  std::vector<std::uint8_t> signed_signature;
  std::vector<std::uint32_t> ids;  // in reply order, duplicates kept
  std::vector<std::uint8_t> hash;
};

// The reply's <digest>; a number is the first four content bytes at most, read big-endian.
[[nodiscard]] std::expected<PreKeyDigest, std::string> parse_prekey_digest_response(const zadazi::binary::Node& reply);

// The public key of a stored pre-key record: its last length-delimited field 2; none for a malformed record.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> prekey_record_public_key(std::span<const std::uint8_t> record);

// Fails only when the re-upload it starts fails. Holds the pre-key lock for its whole run.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> check_prekey_digest(Client& client);

}  // namespace orvalis::client
