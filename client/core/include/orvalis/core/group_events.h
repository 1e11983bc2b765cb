// The payload of ClientEvent::GroupUpdate: one change to a group from a "w:gp2" notification, with the
// notification's identifiers and the action as parsed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zadazi/binary/jid.h"

namespace zadazi::iq {
struct GroupNotificationAction;
}

namespace orvalis::client {

struct GroupUpdateEvent {
  std::optional<std::string> notification_id;
  std::optional<std::string> notify;
  std::optional<std::string> offline;
  std::optional<std::string> participant_username;
  std::optional<std::string> participant_country_code;
  zadazi::binary::Jid group_jid;
  std::optional<zadazi::binary::Jid> participant;
  std::optional<zadazi::binary::Jid> participant_pn;
  std::shared_ptr<const zadazi::iq::GroupNotificationAction> action;
  std::chrono::sys_seconds timestamp{};
  std::uint32_t action_index = 0;
  bool is_lid_addressing_mode = false;
  bool missing_participant_identification = false;
};

}  // namespace orvalis::client
