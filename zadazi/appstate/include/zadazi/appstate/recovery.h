// The records of a collection that the primary device sends back: checked all or nothing, each index MAC
// recomputed with the collection's own index key, each payload turned into a SET mutation. The records
// arrive in plaintext, so nothing is decrypted; the carried LT-hash must be the sum of the kept records'
// value MACs before the collection may replace the stored one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/appstate/keys.h"
#include "zadazi/appstate/lthash.h"
#include "zadazi/appstate/processor.h"

namespace message_schema {
struct SyncActionPayload;
[[nodiscard]] const MessageInfo& info_of(const SyncActionPayload*) noexcept;
}  // namespace message_schema

namespace zadazi::appstate {

struct RecoveryRecord {
  std::optional<std::string> key_id;
  std::optional<std::string> value_mac;
  message_schema::Box<message_schema::SyncActionPayload> payload;
};

struct DecodedRecovery {
  std::vector<Mutation> mutations;
  std::vector<IndexValueMac> macs;  // recomputed index MAC, the record's value MAC
};

// Of records with the same index and key id only the last is kept; the first bad kept record fails it all.
[[nodiscard]] std::expected<DecodedRecovery, std::string> decode_recovery_records(std::vector<RecoveryRecord> records,
                                                                                  const MutationKeyMap& keys,
                                                                                  std::string_view collection);
// The LT-hash of the decoded records' value MACs, compared in constant time with the carried one.
[[nodiscard]] std::expected<void, std::string> verify_recovery_hash(const DecodedRecovery& decoded, ByteView lthash,
                                                                    std::string_view collection);

}  // namespace zadazi::appstate
