// Mutation keys and value encryption: the five keys expanded from one app-state sync key, the index MAC
// (HMAC-SHA256) and value MAC (HMAC-SHA512, first half) of a record, the encryption of an outgoing mutation
// and the verification and decryption of an incoming record. Keys are shared read-only between the
// operations that need them; every MAC is compared in constant time over its full length.
#pragma once

#include <zadazi/crypto/secret.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_schema/app_state_patch.schema.h"
#include "zadazi/appstate/errors.h"
#include "zadazi/appstate/mutation.h"

namespace zadazi::appstate {

using ByteView = crypto::ByteView;
using ValueMac = std::array<std::uint8_t, 32>;

struct MutationKeys {
  crypto::Secret<32> index_key;
  crypto::Secret<32> value_encryption_key;
  crypto::Secret<32> value_mac_key;
  crypto::Secret<32> snapshot_mac_key;
  crypto::Secret<32> patch_mac_key;
};
using SharedMutationKeys = std::shared_ptr<const MutationKeys>;
// Key id bytes to the keys derived from that sync key.
using MutationKeyMap = std::map<std::string, SharedMutationKeys, std::less<>>;
// A 32-byte index MAC to the value MAC the store holds for it.
using PreviousValueMacs = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// A decoded record with the MACs that travel beside it.
struct DecodedRecord {
  Mutation mutation;
  std::string index_mac;
  ValueMac value_mac{};
};

struct EncodedMutation {
  message_schema::SyncdMutation mutation;
  ValueMac value_mac{};
};

inline ByteView bytes_of(std::string_view s) noexcept { return crypto::as_bytes(s); }

// HKDF-SHA256, no salt, info "WhatsApp Mutation Keys", 160 bytes cut into the five keys in order.
[[nodiscard]] MutationKeys derive_mutation_keys(ByteView key_data);
[[nodiscard]] ValueMac compute_index_mac(const crypto::Secret<32>& index_key, ByteView index);
// MismatchingIndexMAC unless `expected` is exactly the 32-byte MAC of `index`.
[[nodiscard]] std::expected<void, AppStateError> verify_index_mac(ByteView index, ByteView expected,
                                                                  const MutationKeys& keys);
// First 32 bytes of HMAC-SHA512(op + 1 || key id || IV and ciphertext || 7 zero bytes || key id length + 1).
[[nodiscard]] ValueMac compute_value_mac(SyncdOperation operation, ByteView iv_and_ciphertext, ByteView key_id,
                                         const crypto::Secret<32>& value_mac_key);
// The last 32 bytes of a value blob (all of it when shorter).
[[nodiscard]] ByteView trailing_value_mac(ByteView blob) noexcept;

[[nodiscard]] EncodedMutation encode_mutation(SyncdOperation operation, ByteView index,
                                              const message_schema::SyncActionValue& value, const MutationKeys& keys,
                                              ByteView key_id, std::span<const std::uint8_t, 16> iv,
                                              std::int32_t version);
[[nodiscard]] std::expected<DecodedRecord, AppStateError> decode_mutation_record(
    SyncdOperation operation, const message_schema::SyncdRecord& record, const MutationKeys& keys, ByteView key_id,
    bool validate_macs);

[[nodiscard]] std::expected<SharedMutationKeys, AppStateError> lookup_mutation_keys(const MutationKeyMap& keys,
                                                                                    std::string_view key_id);
// Every distinct key id processing will need, first seen first: the snapshot's, its records', then each
// patch's own followed by its records'.
[[nodiscard]] std::vector<std::string> collect_key_ids(const message_schema::SyncdSnapshot* snapshot,
                                                       std::span<const message_schema::SyncdPatch> patches);

// The index JSON as a list of strings; empty for anything that is not a JSON array of strings.
[[nodiscard]] std::vector<std::string> parse_index(std::string_view json);

}  // namespace zadazi::appstate
