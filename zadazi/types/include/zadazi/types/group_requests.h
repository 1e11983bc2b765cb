// The records that describe one group change to send; an info/query builder turns each into a request to
// the group. Every record owns a copy of the group address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"

namespace zadazi::types {

// A subject change (the text is the new subject), or a group information query (the text is the
// participant hash of the participants already known).
struct GroupTextRequest {
  base::SmallString text;
  binary::Jid group;

  [[nodiscard]] static GroupTextRequest create(const binary::Jid& group, base::SmallString text);
};

struct AddParticipantEntry {
  std::optional<std::vector<std::uint8_t>> privacy_token;
  binary::Jid participant;
  std::optional<binary::Jid> phone_number;
};

struct AddParticipantsRequest {
  binary::Jid group;
  std::vector<AddParticipantEntry> entries;

  // One entry per participant, in order, with no token and no phone number.
  [[nodiscard]] static AddParticipantsRequest create(const binary::Jid& group,
                                                     std::span<const binary::Jid> participants);
};

// The announcement setting or the locked setting.
struct GroupFlagRequest {
  binary::Jid group;
  bool enabled = false;

  [[nodiscard]] static GroupFlagRequest set(const binary::Jid& group) { return {group, true}; }
  [[nodiscard]] static GroupFlagRequest clear(const binary::Jid& group) { return {group, false}; }
};

struct GroupEphemeralRequest {
  std::optional<std::uint32_t> trigger;
  binary::Jid group;
  std::uint32_t expiration = 0;  // seconds; 0 switches disappearing messages off

  [[nodiscard]] static GroupEphemeralRequest enable(const binary::Jid& group, std::uint32_t expiration) {
    return {std::nullopt, group, expiration};
  }
  [[nodiscard]] static GroupEphemeralRequest disable(const binary::Jid& group) { return {std::nullopt, group, 0}; }

  friend bool operator==(const GroupEphemeralRequest&, const GroupEphemeralRequest&) = default;
};

}  // namespace zadazi::types
