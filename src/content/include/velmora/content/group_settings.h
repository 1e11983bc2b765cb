// A group's permissions and administrators as the archive keeps them with the chat (compact JSON, members
// in declaration order), and the chat's own notification sound. Either column that cannot be read counts
// as absent for the row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/json/record.h"
#include "velmora/settings/enums.h"

namespace velmora::content {

struct GroupSettings {
  bool announce = false;
  bool members_add = false;
  bool approval = false;
  bool members_share_link = false;
  std::vector<std::string> admins = {};
  std::vector<std::string> super_admins = {};
  friend bool operator==(const GroupSettings&, const GroupSettings&) = default;
};

[[nodiscard]] json::Read<GroupSettings> read_group_settings(std::string_view text);
// "{}" in the one case a text could not be built (an id that is not UTF-8).
[[nodiscard]] std::string serialize_group_settings(const GroupSettings& settings);
[[nodiscard]] json::Read<settings::NotificationSound> read_chat_notification_sound(std::string_view text);

}  // namespace velmora::content
