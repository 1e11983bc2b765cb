// The stored-row codecs and the row statements that several operations share: the app-state hash state and
// sync key blobs (protobuf messages with fixed field numbers and fixed key and hash lengths), the listing of
// addresses, the app-state version upsert and the chunked MAC writes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/operations.h"
#include "orvalis/store/app_sync_backend.h"
#include "orvalis/store/device.h"

namespace orvalis::sqlite_storage_internal {

[[nodiscard]] std::vector<std::uint8_t> encode_hash_state(const store::HashState& state);
[[nodiscard]] StoreResult<store::HashState> decode_hash_state(std::span<const std::uint8_t> blob);

// The blob holds the key data: it wipes itself.
[[nodiscard]] WipedBuffer encode_app_state_sync_key(const store::AppStateSyncKey& key);
[[nodiscard]] StoreResult<store::AppStateSyncKey> decode_app_state_sync_key(std::span<const std::uint8_t> blob);

// The cached server certificate chain: field 1 the intermediate, field 2 the leaf (each a 32-byte key and
// two numbers written when not 0), field 3 the flag when set.
[[nodiscard]] std::vector<std::uint8_t> encode_server_cert_chain(const store::ServerCertChain& chain);
[[nodiscard]] StoreResult<store::ServerCertChain> parse_server_cert_chain(std::span<const std::uint8_t> blob);

// Whether `blob` is a well-formed protobuf message (fields of any number, nested up to 100 deep); the
// message of the first fault otherwise.
[[nodiscard]] std::expected<void, std::string> check_protobuf_message(std::span<const std::uint8_t> blob);

// The "address" column of every row, in row order.
[[nodiscard]] SqlResult<std::vector<std::string>> read_address_rows(sql::Statement& stmt);

[[nodiscard]] SqlResult<Unit> upsert_app_state_version_row(sql::Connection& c, std::string_view name,
                                                           std::span<const std::uint8_t> state, std::int32_t device);
inline constexpr std::size_t kMacInsertChunk = 100;
inline constexpr std::size_t kMacDeleteChunk = 500;
// One multi-row upsert per 100 pairs, every row at `version`; a stored pair takes the new version and value.
[[nodiscard]] SqlResult<Unit> insert_mutation_macs_chunked(sql::Connection& c, std::string_view name,
                                                           std::int64_t version,
                                                           std::span<const store::MutationMac> macs,
                                                           std::int32_t device);
// One DELETE per 500 index MACs.
[[nodiscard]] SqlResult<Unit> delete_mutation_macs_chunked(sql::Connection& c, std::string_view name,
                                                           std::span<const Bytes> index_macs, std::int32_t device);

}  // namespace orvalis::sqlite_storage_internal
