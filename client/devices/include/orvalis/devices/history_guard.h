// The checks on a resend of a group-history message (a history bundle or a history notice) in answer to a
// retry receipt: the first checks before anything is encrypted, the re-checks after the Signal cache is
// committed and right before the stanza goes out. The caller fetches the group's history policy, the
// group's current routing record and the clock; the checks themselves are pure. Any failed check ends the
// resend with its message and nothing is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/devices/retransmission.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/send/send_errors.h"

namespace zadazi::group_routing {
struct GroupRoutingInfo;
}

namespace orvalis::devices {

// Why the group's history authorization refused.
using GroupHistoryDenial = zadazi::send::HistoryRetransmissionRefusal;

// A current participant: its main address and its other addresses.
struct GroupHistoryParticipant {
  zadazi::binary::Jid jid;
  std::optional<zadazi::binary::Jid> phone_number;
  std::optional<zadazi::binary::Jid> lid;
};

inline constexpr std::uint64_t kDefaultHistoryMessageCountLimit = 100;
inline constexpr std::uint64_t kDefaultHistoryTimeWindowSecs = 2592000;  // 30 days

struct GroupHistoryAllowance {
  std::uint64_t max_message_count = kDefaultHistoryMessageCountLimit;
  std::uint64_t window_secs = kDefaultHistoryTimeWindowSecs;
  std::vector<GroupHistoryParticipant> participants;
};

// What the group's history authorization answered.
using GroupHistoryPolicy = std::expected<GroupHistoryAllowance, GroupHistoryDenial>;

struct HistoryBundleMetadata {
  std::optional<std::int64_t> message_count;
  std::optional<std::int64_t> bundle_time_secs;  // since the epoch
  std::vector<std::string> receivers;            // in text form
};

// The history part of the message to resend: a bundle (with its metadata, if any) or a notice (whose
// metadata, if any, only matters for being there).
struct HistoryContent {
  enum class Kind : std::uint8_t { Bundle, Notice };
  Kind kind = Kind::Bundle;
  std::optional<HistoryBundleMetadata> metadata;
};

// The count and time limits at `now_ms` (wall clock, milliseconds).
[[nodiscard]] bool history_limits_hold(const std::optional<HistoryBundleMetadata>& metadata,
                                       const GroupHistoryAllowance& policy, std::int64_t now_ms) noexcept;

// Every `Jid` equals (user and server) one of the addresses of some participant; false when either list is
// empty.
[[nodiscard]] bool all_are_group_participants(std::span<const GroupHistoryParticipant> participants,
                                              std::span<const zadazi::binary::Jid> jids);

// A device of the bundle's audience: a current participant (LID aliases included) that the metadata also
// names, or another device of the account itself; never a hosted device nor this very device.
[[nodiscard]] bool history_audience_contains(const HistoryBundleMetadata& metadata, const zadazi::binary::Jid& jid,
                                             const zadazi::group_routing::GroupRoutingInfo& routing,
                                             const std::optional<zadazi::binary::Jid>& own_pn,
                                             const std::optional<zadazi::binary::Jid>& own_lid);

struct HistoryResendParties {
  RetransmissionClass route = RetransmissionClass::Direct;
  zadazi::binary::Jid chat;
  zadazi::binary::Jid addressee;
  zadazi::binary::Jid device;
};

// Before encryption, the route and the policy (the caller then reads the group's current routing record,
// which becomes the resend's own).
[[nodiscard]] std::expected<void, zadazi::base::DynError> history_policy_checks(const HistoryContent& content,
                                                                                const HistoryResendParties& parties,
                                                                                const GroupHistoryPolicy& policy,
                                                                                std::int64_t now_ms);

// Before encryption, after the routing record is read: addressee and device in the bundle's audience, or
// among the current members for a notice.
[[nodiscard]] std::expected<void, zadazi::base::DynError> history_audience_checks(
    const HistoryContent& content, const HistoryResendParties& parties,
    const zadazi::group_routing::GroupRoutingInfo& current, const std::optional<zadazi::binary::Jid>& own_pn,
    const std::optional<zadazi::binary::Jid>& own_lid);

// After the commit, before the send: the policy asked again, both still participants, the bundle still in
// its limits, the connection the one the resend began on.
[[nodiscard]] std::expected<void, zadazi::base::DynError> history_rechecks(
    const HistoryContent& content, const HistoryResendParties& parties, const GroupHistoryPolicy& policy,
    std::int64_t now_ms, std::uint64_t generation_at_start, std::uint64_t generation_now);

}  // namespace orvalis::devices
