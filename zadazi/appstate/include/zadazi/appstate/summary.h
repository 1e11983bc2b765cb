// A one-line summary of decoded mutations for the processor's debug records, such as
// "SET pin_v1×3, REMOVE archive, SET <unknown-command>": grouped by operation and action, at most twelve
// groups, action names only from a fixed list of known ones, so no free text of an index reaches a log.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zadazi/appstate/mutation.h"

namespace zadazi::appstate {

// Whether the name is one of the known action names (exact, case-sensitive).
[[nodiscard]] bool is_known_action(std::string_view name) noexcept;

// Empty for no mutations.
[[nodiscard]] std::string summarize_mutations(std::span<const Mutation> mutations);

}  // namespace zadazi::appstate
