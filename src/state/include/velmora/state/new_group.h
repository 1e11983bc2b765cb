// The member selection of the dialog that creates a group or adds people to one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state {

struct NewGroupForm {
  std::vector<std::string> members;        // in the order they were selected
  std::vector<std::string> fixed_members;  // the group's current members when adding to one
  std::optional<std::string> target_group;
  bool busy = false;  // the request was sent: the selection is frozen

  [[nodiscard]] bool contains(std::string_view id) const;
  // Selects or deselects; true when the form should now be discarded (a new group left with nobody).
  [[nodiscard]] bool toggle_member(std::string_view id);
};

}  // namespace velmora::state
