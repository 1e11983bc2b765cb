#include "zadazi/types/group_requests.h"

namespace zadazi::types {

GroupTextRequest GroupTextRequest::create(const binary::Jid& group, base::SmallString text) {
  return {std::move(text), group};
}

AddParticipantsRequest AddParticipantsRequest::create(const binary::Jid& group,
                                                      std::span<const binary::Jid> participants) {
  AddParticipantsRequest r{group, {}};
  r.entries.reserve(participants.size());
  for (const auto& p : participants) r.entries.push_back({std::nullopt, p, std::nullopt});
  return r;
}

}  // namespace zadazi::types
