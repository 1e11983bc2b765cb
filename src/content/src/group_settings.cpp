#include "velmora/content/group_settings.h"

#include <array>

#include "velmora/content/records.h"
#include "zadazi/base/try.h"

namespace velmora::content {
namespace {

constexpr std::array<std::string_view, 6> kGroupKeys = {"announce",           "members_add", "approval",
                                                        "members_share_link", "admins",      "super_admins"};

}  // namespace

json::Read<GroupSettings> read_group_settings(std::string_view text) {
  TRY_ASSIGN(value, json::parse_strict(text));
  TRY_ASSIGN(f, json::Fields::open(value, "struct GroupSettings", kGroupKeys));
  GroupSettings g;
  TRY(json::take(f, 0, kGroupKeys, g.announce, json::bool_of));
  TRY(json::take(f, 1, kGroupKeys, g.members_add, json::bool_of));
  TRY(json::take(f, 2, kGroupKeys, g.approval, json::bool_of));
  TRY(json::take(f, 3, kGroupKeys, g.members_share_link, json::bool_of));
  TRY(json::take(f, 4, kGroupKeys, g.admins, json::strings_of));
  TRY(json::take(f, 5, kGroupKeys, g.super_admins, json::strings_of));
  return g;
}

std::string serialize_group_settings(const GroupSettings& g) {
  json::Value o = json::Value::object();
  o["announce"] = g.announce;
  o["members_add"] = g.members_add;
  o["approval"] = g.approval;
  o["members_share_link"] = g.members_share_link;
  o["admins"] = g.admins;
  o["super_admins"] = g.super_admins;
  return compact(o).value_or("{}");
}

json::Read<settings::NotificationSound> read_chat_notification_sound(std::string_view text) {
  return settings::parse_notification_sound(text);
}

}  // namespace velmora::content
