#include "velmora/state/new_group.h"

#include <algorithm>

namespace velmora::state {

bool NewGroupForm::contains(std::string_view id) const {
  return std::find(members.begin(), members.end(), id) != members.end();
}

bool NewGroupForm::toggle_member(std::string_view id) {
  if (busy) return false;
  if (std::find(fixed_members.begin(), fixed_members.end(), id) != fixed_members.end()) return false;
  if (auto it = std::find(members.begin(), members.end(), id); it != members.end()) {
    members.erase(it);
    return !target_group && members.empty();
  }
  members.emplace_back(id);
  return false;
}

}  // namespace velmora::state
