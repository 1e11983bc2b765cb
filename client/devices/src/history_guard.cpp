#include "orvalis/devices/history_guard.h"

#include <algorithm>
#include <array>

#include "zadazi/group_routing/routing_info.h"

namespace orvalis::devices {

using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

namespace {

std::int64_t now_secs(std::int64_t now_ms) noexcept { return std::max<std::int64_t>(now_ms / 1000, 0); }

bool same_user_and_server(const Jid& a, const Jid& b) noexcept {
  return a.user.view() == b.user.view() && a.server == b.server;
}

bool is_participant_address(const GroupHistoryParticipant& p, const Jid& jid) noexcept {
  return same_user_and_server(p.jid, jid) || (p.phone_number && same_user_and_server(*p.phone_number, jid)) ||
         (p.lid && same_user_and_server(*p.lid, jid));
}

}  // namespace

bool history_limits_hold(const std::optional<HistoryBundleMetadata>& metadata, const GroupHistoryAllowance& policy,
                         std::int64_t now_ms) noexcept {
  if (!metadata || !metadata->message_count || !metadata->bundle_time_secs) return false;
  const std::int64_t count = *metadata->message_count;
  if (count < 1 || static_cast<std::uint64_t>(count) > policy.max_message_count) return false;
  const auto now = static_cast<std::uint64_t>(now_secs(now_ms));
  const std::uint64_t earliest = policy.window_secs > now ? 0 : now - policy.window_secs;
  const std::int64_t at = *metadata->bundle_time_secs;
  if (at < 0) return false;
  const auto time = static_cast<std::uint64_t>(at);
  return time >= earliest && time <= now;
}

bool all_are_group_participants(std::span<const GroupHistoryParticipant> participants, std::span<const Jid> jids) {
  if (participants.empty() || jids.empty()) return false;
  return std::all_of(jids.begin(), jids.end(), [&](const Jid& jid) {
    return std::any_of(participants.begin(), participants.end(),
                       [&](const GroupHistoryParticipant& p) { return is_participant_address(p, jid); });
  });
}

bool history_audience_contains(const HistoryBundleMetadata& metadata, const Jid& jid,
                               const zadazi::group_routing::GroupRoutingInfo& routing, const std::optional<Jid>& own_pn,
                               const std::optional<Jid>& own_lid) {
  const HistoryAudience participants{routing.participants, &routing};
  if (!history_audience_accepts(jid, participants, own_pn, own_lid)) return false;
  const bool own_user =
      (own_pn && own_pn->user.view() == jid.user.view()) || (own_lid && own_lid->user.view() == jid.user.view());
  if (own_user) return true;
  std::vector<Jid> receivers;
  receivers.reserve(metadata.receivers.size());
  for (const std::string& text : metadata.receivers)
    if (auto parsed = zadazi::binary::parse_jid(text)) receivers.push_back(std::move(*parsed));
  return history_audience_accepts(jid, HistoryAudience{receivers, &routing}, own_pn, own_lid);
}

std::expected<void, zadazi::base::DynError> history_policy_checks(const HistoryContent& content,
                                                                  const HistoryResendParties& parties,
                                                                  const GroupHistoryPolicy& policy,
                                                                  std::int64_t now_ms) {
  if (parties.route != RetransmissionClass::Group || parties.chat.server != JidServer::Group)
    return std::unexpected(make_error("history retransmission requires its group route"));
  if (!policy) return std::unexpected(zadazi::send::retransmission_not_authorized(policy.error()));
  if (content.kind == HistoryContent::Kind::Bundle && !history_limits_hold(content.metadata, *policy, now_ms))
    return std::unexpected(make_error("group history bundle no longer fits current count and time-window limits"));
  return {};
}

std::expected<void, zadazi::base::DynError> history_audience_checks(
    const HistoryContent& content, const HistoryResendParties& parties,
    const zadazi::group_routing::GroupRoutingInfo& current, const std::optional<Jid>& own_pn,
    const std::optional<Jid>& own_lid) {
  const std::array<const Jid*, 2> asked{&parties.addressee, &parties.device};
  if (content.kind == HistoryContent::Kind::Bundle) {
    if (!content.metadata)
      return std::unexpected(make_error("group history bundle no longer fits current count and time-window limits"));
    for (const Jid* jid : asked)
      if (!history_audience_contains(*content.metadata, *jid, current, own_pn, own_lid))
        return std::unexpected(make_error("history retransmission requester is outside the authorized audience"));
    return {};
  }
  if (!content.metadata)
    return std::unexpected(make_error("history notice retransmission requires current group members"));
  for (const Jid* jid : asked)
    if (std::none_of(current.participants.begin(), current.participants.end(),
                     [&](const Jid& p) { return zadazi::group_routing::matches_with_lid_aliases(*jid, p, &current); }))
      return std::unexpected(make_error("history notice retransmission requires current group members"));
  return {};
}

std::expected<void, zadazi::base::DynError> history_rechecks(const HistoryContent& content,
                                                             const HistoryResendParties& parties,
                                                             const GroupHistoryPolicy& policy, std::int64_t now_ms,
                                                             std::uint64_t generation_at_start,
                                                             std::uint64_t generation_now) {
  if (!policy) return std::unexpected(zadazi::send::retransmission_policy_changed(policy.error()));
  const std::array<Jid, 2> both{parties.addressee, parties.device};
  if (!all_are_group_participants(policy->participants, both))
    return std::unexpected(make_error("history retransmission recipient left the group"));
  if (content.kind == HistoryContent::Kind::Bundle && !history_limits_hold(content.metadata, *policy, now_ms))
    return std::unexpected(make_error("history bundle expired before retransmission"));
  if (generation_at_start != generation_now)
    return std::unexpected(make_error("connection changed while preparing history retransmission"));
  return {};
}

}  // namespace orvalis::devices
