// The client's own operations over the phone-number / LID mapping that need the whole client: whether the
// account is 1:1-LID-migrated, the address a one-to-one chat is kept under, and the hand-off of newly
// learned pairings to a learning task on the client's runtime, which a cancelled caller does not stop.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvalis/devices/lid_pn.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;

inline constexpr std::string_view kLidPnLog = "orvalis::client::lid_pn";
// "lid_one_on_one_migration_enabled".
inline constexpr std::int32_t kLidOneOnOneMigrationCode = 9435;

// What the learning task does besides learning the pairs; the client's own requests set everything.
struct LearningOptions {
  // The device lists and sessions kept under a newly learned pairing's phone number move to its LID.
  bool migrate_registry = true;
};

using LearningOutcome = std::expected<devices::LearnedMappings, zadazi::base::DynError>;

// The device record's flag, else the server property (off when the server sent none).
[[nodiscard]] zadazi::runtime::Task<bool> is_lid_one_on_one_migrated(Client& client);

// A migrated account's chats are kept under the LID (device kept); otherwise under the device-0 address,
// a LID turned into its phone number where the cache knows one.
[[nodiscard]] zadazi::runtime::Task<zadazi::binary::Jid> one_to_one_chat_jid(Client& client,
                                                                             const zadazi::binary::Jid& jid);

// Learns the pairs in a task of the client's runtime and waits for its answer: the rows it stored, with
// the pairings that were new flagged.
[[nodiscard]] zadazi::runtime::Task<LearningOutcome> persist_lid_pn_mapping(Client& client,
                                                                            std::vector<devices::LidPnPair> pairs,
                                                                            devices::LearningSource source,
                                                                            LearningOptions options);
// One pairing, every option set.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> add_lid_pn_mapping(
    Client& client, std::string_view lid, std::string_view pn, devices::LearningSource source);

}  // namespace orvalis::client
