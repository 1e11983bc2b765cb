// Small helpers over decoded app-state mutations shared by the app-state processor and the code that
// applies mutations: two actions read out of a mutation, the index MACs of a patch, and the wrapping of a
// failure that came after some mutations were committed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zadazi/appstate/errors.h"
#include "zadazi/appstate/mutation.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace message_schema {
struct StatusPrivacyAction;
struct SyncdMutation;
struct SyncdSnapshot;
}  // namespace message_schema

namespace zadazi::messages {

// A chat's LID address and its phone-number address, both plain user addresses.
struct PnForLidChat {
  binary::Jid lid;
  binary::Jid pn;
  friend bool operator==(const PnForLidChat&, const PnForLidChat&) = default;
};

// A SET of ["pnForLidChat", <LID address>] whose action names a phone-number address; none otherwise.
[[nodiscard]] std::optional<PnForLidChat> parse_pn_for_lid_chat_action(const appstate::Mutation& mutation);

// The action of a SET of ["status_privacy"] whose mode is set; none otherwise.
[[nodiscard]] const message_schema::StatusPrivacyAction* status_privacy_action(
    const appstate::Mutation& mutation) noexcept;

using IndexMac = std::array<std::uint8_t, 32>;
// The distinct 32-byte index blobs of the mutations' records. Up to 64 mutations: in order of first
// appearance; more: sorted bytewise. Callers use the result as a set.
[[nodiscard]] std::vector<IndexMac> collect_unique_index_macs(std::span<const message_schema::SyncdMutation> mutations);

// The error unchanged when nothing was committed; otherwise a CommittedMutationsError that carries the
// committed mutations, a copy of the state and the collection, with the error as its source.
[[nodiscard]] base::DynError attach_committed_mutations(base::DynError error, std::vector<appstate::Mutation> mutations,
                                                        const appstate::HashState& state,
                                                        appstate::WAPatchName collection);

// A snapshot of the collection before it is applied: its version (when it has one), its key id and MAC
// (when it has a key id), then each record; the first failure. The collection's name goes into the texts.
[[nodiscard]] std::optional<base::DynError> validate_snapshot(const message_schema::SyncdSnapshot& snapshot,
                                                              appstate::WAPatchName collection);
// The key id and MAC part: a missing MAC or key id is SnapshotMACMissing, the check's failure its context.
[[nodiscard]] std::optional<base::DynError> validate_snapshot_key(std::string_view collection,
                                                                  const message_schema::SyncdSnapshot& snapshot);

}  // namespace zadazi::messages
