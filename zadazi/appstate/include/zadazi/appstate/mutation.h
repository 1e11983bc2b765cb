// Mutation: one decoded app-state mutation (its action value, its index as a list of strings, the
// operation). It carries no MACs and no version.
#pragma once

#include <string>
#include <vector>

#include "message_schema/app_state_patch.schema.h"

namespace message_schema {
struct SyncActionValue;
[[nodiscard]] const MessageInfo& info_of(const SyncActionValue*) noexcept;
}  // namespace message_schema

namespace zadazi::appstate {

using SyncdOperation = message_schema::SyncdMutation::SyncdOperation;

struct Mutation {
  message_schema::Box<message_schema::SyncActionValue> value;
  std::vector<std::string> index;  // the action name first; empty when the index was no JSON array of strings
  SyncdOperation operation = SyncdOperation::SET;
};

}  // namespace zadazi::appstate
