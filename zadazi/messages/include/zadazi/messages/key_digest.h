// Checks on the account's device identities. The primary device signs the list of its companions' key
// indexes (verified and decoded by pairing::verify_key_index_list and pairing::decode_key_index_list);
// the device registry then accepts or drops devices by key index with `key_index_accepted`. The pre-key
// code compares the digest the server holds of this device's keys with `key_digest` over the local ones.
// Every function answers "nothing" or false instead of an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zadazi/crypto/sha1.h"

namespace zadazi::pairing {
struct KeyIndexList;
}  // namespace zadazi::pairing

namespace zadazi::messages {

using KeyBytes = std::span<const std::uint8_t>;

// False unless `enabled` is 1; then true when the index is listed or newer (unsigned) than the current one.
[[nodiscard]] bool key_index_accepted(std::uint32_t enabled, std::uint32_t key_index,
                                      const pairing::KeyIndexList& list) noexcept;

// SHA-1 over the three strings in order, then every string of the list in order.
[[nodiscard]] crypto::Digest20 key_digest(KeyBytes first, KeyBytes second, KeyBytes third,
                                          std::span<const std::vector<std::uint8_t>> rest);

// The public key (field 2) of a stored pre-key record: the last one when the field repeats; none when the
// record does not read to its end or has no such field.
[[nodiscard]] std::optional<KeyBytes> pre_key_public_from_record(KeyBytes record) noexcept;

// A base-128 varint of at most 10 bytes, the tenth 0 or 1: (value, length); none when it runs past the
// input or past 64 bits.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::size_t>> read_strict_varint(KeyBytes bytes) noexcept;

}  // namespace zadazi::messages
