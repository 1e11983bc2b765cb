#include "orvalis/devices/history_guard.h"

#include <gtest/gtest.h>

#include "zadazi/group_routing/routing_info.h"

namespace orvalis::devices {
namespace {

using zadazi::binary::Jid;
using S = zadazi::binary::JidServer;
using Kind = HistoryContent::Kind;

constexpr std::int64_t kNowSecs = 1'800'000'000;
constexpr std::int64_t kNowMs = kNowSecs * 1000 + 999;

HistoryBundleMetadata metadata(std::optional<std::int64_t> count, std::optional<std::int64_t> at) {
  return HistoryBundleMetadata{
      .message_count = count, .bundle_time_secs = at, .receivers = {Jid("222", S::Pn).to_string()}};
}

std::string message_of(const std::expected<void, zadazi::base::DynError>& r) {
  return r ? std::string("ok") : std::string(r.error().message());
}

struct Group {
  zadazi::group_routing::GroupRoutingInfo routing;
  GroupHistoryAllowance allowance;
  Group() {
    routing.participants = {Jid("111", S::Pn), Jid("222", S::Pn), Jid("333", S::Pn)};
    routing.replace_lid_pn_map({{"9222", Jid("222", S::Pn)}});
    allowance.participants = {{Jid("111", S::Pn), std::nullopt, std::nullopt},
                              {Jid("222", S::Pn), std::nullopt, Jid("9222", S::Lid)},
                              {Jid("333", S::Pn), std::nullopt, std::nullopt}};
  }
  [[nodiscard]] HistoryResendParties parties(Jid device) const {
    return HistoryResendParties{.route = RetransmissionClass::Group,
                                .chat = Jid("1203", S::Group),
                                .addressee = device.to_non_ad(),
                                .device = device};
  }
};

TEST(HistoryGuardTest, CountAndTimeLimits) {
  const GroupHistoryAllowance p{.max_message_count = 100, .window_secs = 3600, .participants = {}};
  struct Row {
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> at;
    bool holds;
  };
  const Row rows[] = {
      {0, kNowSecs, false},
      {1, kNowSecs, true},
      {100, kNowSecs, true},
      {101, kNowSecs, false},
      {-1, kNowSecs, false},
      {5, kNowSecs - 3600, true},
      {5, kNowSecs - 3601, false},
      {5, kNowSecs + 1, false},
      {5, -1, false},
      {std::nullopt, kNowSecs, false},
      {5, std::nullopt, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(history_limits_hold(metadata(r.count, r.at), p, kNowMs), r.holds)
        << r.count.value_or(-9) << " " << r.at.value_or(-9);
  EXPECT_FALSE(history_limits_hold(std::nullopt, p, kNowMs));
  // A window larger than the clock: every bundle time from 0 to now.
  const GroupHistoryAllowance wide{.max_message_count = 100, .window_secs = 5000, .participants = {}};
  for (const std::int64_t at : {0, 1, 4000}) EXPECT_TRUE(history_limits_hold(metadata(3, at), wide, 4'000'500));
  EXPECT_FALSE(history_limits_hold(metadata(3, 4001), wide, 4'000'500));
  // A clock before the epoch counts as 0.
  EXPECT_TRUE(history_limits_hold(metadata(3, 0), wide, -5000));
}

TEST(HistoryGuardTest, FirstChecksInTheirOrder) {
  const Group g;
  const HistoryContent bundle{Kind::Bundle, metadata(5, kNowSecs)};
  const Jid device("222", S::Pn, 0, 4);
  EXPECT_EQ(message_of(history_policy_checks(bundle, g.parties(device), g.allowance, kNowMs)), "ok");

  for (const RetransmissionClass route : {RetransmissionClass::Direct, RetransmissionClass::Broadcast}) {
    HistoryResendParties wrong = g.parties(device);
    wrong.route = route;
    EXPECT_EQ(
        message_of(history_policy_checks(bundle, wrong, std::unexpected(GroupHistoryDenial::SharingDisabled), kNowMs)),
        "history retransmission requires its group route");
  }
  HistoryResendParties not_group = g.parties(device);
  not_group.chat = Jid("222", S::Pn);
  EXPECT_EQ(message_of(history_policy_checks(bundle, not_group, g.allowance, kNowMs)),
            "history retransmission requires its group route");

  EXPECT_EQ(message_of(history_policy_checks(bundle, g.parties(device),
                                             std::unexpected(GroupHistoryDenial::SharingDisabled), kNowMs)),
            "group history retransmission is no longer authorized: SharingDisabled");
  const HistoryContent old{Kind::Bundle, metadata(5, 1000)};
  EXPECT_EQ(message_of(history_policy_checks(old, g.parties(device), g.allowance, kNowMs)),
            "group history bundle no longer fits current count and time-window limits");
  // A notice has no limits.
  const HistoryContent notice{Kind::Notice, std::nullopt};
  EXPECT_EQ(message_of(history_policy_checks(notice, g.parties(device), g.allowance, kNowMs)), "ok");
}

TEST(HistoryGuardTest, BundleAudience) {
  const Group g;
  const HistoryBundleMetadata m = metadata(5, kNowSecs);
  const std::optional<Jid> own_pn = Jid("111", S::Pn, 0, 2);
  const std::optional<Jid> own_lid = Jid("9111", S::Lid, 0, 2);
  struct Row {
    Jid jid;
    bool in;
  };
  const Row rows[] = {
      {Jid("222", S::Pn, 0, 1), true},       // named and a member
      {Jid("9222", S::Lid, 0, 1), true},     // the same, by its LID alias
      {Jid("333", S::Pn, 0, 1), false},      // a member the bundle does not name
      {Jid("444", S::Pn, 0, 1), false},      // neither
      {Jid("111", S::Pn, 0, 5), true},       // another device of the account
      {Jid("111", S::Pn, 0, 2), false},      // this very device
      {Jid("222", S::Pn, 0, 99), false},     // hosted device
      {Jid("222", S::Hosted, 0, 1), false},  // hosted server
  };
  for (const Row& r : rows)
    EXPECT_EQ(history_audience_contains(m, r.jid, g.routing, own_pn, own_lid), r.in) << r.jid.to_string();

  const HistoryContent bundle{Kind::Bundle, m};
  EXPECT_EQ(
      message_of(history_audience_checks(bundle, g.parties(Jid("9222", S::Lid, 0, 1)), g.routing, own_pn, own_lid)),
      "ok");
  EXPECT_EQ(message_of(history_audience_checks(bundle, g.parties(Jid("333", S::Pn, 0, 1)), g.routing, own_pn, own_lid)),
            "history retransmission requester is outside the authorized audience");
  // The addressee named, the device not (another user's device under a named addressee).
  HistoryResendParties mixed = g.parties(Jid("333", S::Pn, 0, 1));
  mixed.addressee = Jid("222", S::Pn);
  EXPECT_EQ(message_of(history_audience_checks(bundle, mixed, g.routing, own_pn, own_lid)),
            "history retransmission requester is outside the authorized audience");
}

TEST(HistoryGuardTest, NoticeNeedsItsMetadataAndCurrentMembers) {
  const Group g;
  const HistoryContent bare{Kind::Notice, std::nullopt};
  EXPECT_EQ(message_of(history_audience_checks(bare, g.parties(Jid("222", S::Pn, 0, 1)), g.routing, std::nullopt,
                                               std::nullopt)),
            "history notice retransmission requires current group members");
  const HistoryContent notice{Kind::Notice, HistoryBundleMetadata{}};
  EXPECT_EQ(message_of(history_audience_checks(notice, g.parties(Jid("9222", S::Lid, 0, 1)), g.routing, std::nullopt,
                                               std::nullopt)),
            "ok");
  EXPECT_EQ(message_of(history_audience_checks(notice, g.parties(Jid("333", S::Pn, 0, 1)), g.routing, std::nullopt,
                                               std::nullopt)),
            "ok");
  EXPECT_EQ(message_of(history_audience_checks(notice, g.parties(Jid("444", S::Pn, 0, 1)), g.routing, std::nullopt,
                                               std::nullopt)),
            "history notice retransmission requires current group members");
}

TEST(HistoryGuardTest, ParticipantsByEveryAddress) {
  const Group g;
  EXPECT_TRUE(all_are_group_participants(g.allowance.participants,
                                         std::vector<Jid>{Jid("222", S::Pn, 0, 3), Jid("9222", S::Lid, 0, 3)}));
  EXPECT_FALSE(
      all_are_group_participants(g.allowance.participants, std::vector<Jid>{Jid("222", S::Pn), Jid("9333", S::Lid)}));
  EXPECT_FALSE(all_are_group_participants(g.allowance.participants, std::vector<Jid>{}));
  EXPECT_FALSE(all_are_group_participants({}, std::vector<Jid>{Jid("222", S::Pn)}));
  // The server counts: a LID user text under the phone-number server is not the LID.
  EXPECT_FALSE(all_are_group_participants(g.allowance.participants, std::vector<Jid>{Jid("9222", S::Pn)}));
}

TEST(HistoryGuardTest, RechecksBeforeTheSend) {
  Group g;
  const HistoryContent bundle{Kind::Bundle, metadata(5, kNowSecs - 10)};
  const HistoryResendParties parties = g.parties(Jid("222", S::Pn, 0, 4));
  EXPECT_EQ(message_of(history_rechecks(bundle, parties, g.allowance, kNowMs, 7, 7)), "ok");
  EXPECT_EQ(message_of(history_rechecks(bundle, parties, std::unexpected(GroupHistoryDenial::GroupPropsUnavailable),
                                        kNowMs, 7, 7)),
            "history retransmission policy changed: GroupPropsUnavailable");
  // The requester removed between the encryption and the send.
  GroupHistoryAllowance left = g.allowance;
  left.participants.erase(left.participants.begin() + 1);
  EXPECT_EQ(message_of(history_rechecks(bundle, parties, left, kNowMs, 7, 7)),
            "history retransmission recipient left the group");
  GroupHistoryAllowance shorter = g.allowance;
  shorter.window_secs = 5;
  EXPECT_EQ(message_of(history_rechecks(bundle, parties, shorter, kNowMs, 7, 7)),
            "history bundle expired before retransmission");
  EXPECT_EQ(message_of(history_rechecks(bundle, parties, g.allowance, kNowMs, 7, 8)),
            "connection changed while preparing history retransmission");
  // A notice has no limits to re-check.
  const HistoryContent notice{Kind::Notice, HistoryBundleMetadata{}};
  EXPECT_EQ(message_of(history_rechecks(notice, parties, shorter, kNowMs, 7, 7)), "ok");
}

}  // namespace
}  // namespace orvalis::devices
