// The pure readers of the account's own notices: the client-expiration rule, the dirty-bit reader and its
// clean request, and the own device list of an "account_sync" notification.
#include <gtest/gtest.h>

#include "orvalis/client/account_notifications.h"
#include "orvalis/client/ib_children.h"

namespace orvalis::client {
namespace {

using Kind = ExpirationChange::Kind;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

constexpr std::array<std::uint32_t, 3> kBuild{2, 3000, 7};
constexpr std::array<std::uint32_t, 3> kOlderBuild{2, 2999, 7};
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kFloor = kNow + 259'200;

struct ExpirationRow {
  const char* name;
  std::optional<std::int64_t> t;
  std::optional<store::ServerClientExpiration> stored;
  Kind kind;
  std::optional<std::int64_t> deadline;
};

class ExpirationRule : public ::testing::TestWithParam<ExpirationRow> {};

TEST_P(ExpirationRule, Decides) {
  const auto& row = GetParam();
  const auto change = decide_client_expiration(row.t, row.stored, kBuild, kNow);
  EXPECT_EQ(change.kind, row.kind);
  if (row.deadline) {
    ASSERT_TRUE(change.value);
    EXPECT_EQ(change.value->expires_at, *row.deadline);
    EXPECT_EQ(change.value->version, kBuild);
  } else {
    EXPECT_FALSE(change.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExpirationRule,
    ::testing::Values(
        ExpirationRow{"NothingHeldNoT", std::nullopt, std::nullopt, Kind::Nothing, std::nullopt},
        ExpirationRow{"OtherBuildNoTClearsSilently", std::nullopt, store::ServerClientExpiration{kNow, kOlderBuild},
                      Kind::ClearSilently, std::nullopt},
        ExpirationRow{"HeldNoTWithdraws", std::nullopt, store::ServerClientExpiration{kNow, kBuild}, Kind::Withdraw,
                      std::nullopt},
        ExpirationRow{"SoonTGetsTheThreeDayFloor", kNow + 60, std::nullopt, Kind::Set, kFloor},
        ExpirationRow{"FarTIsKept", 5'000'000'000, std::nullopt, Kind::Set, 5'000'000'000},
        ExpirationRow{"OtherBuildIsNotHeld", kNow + 60, store::ServerClientExpiration{kNow + 10, kOlderBuild}, Kind::Set,
                      kFloor},
        ExpirationRow{"LaterThanHeldIsIgnored", kFloor + 10, store::ServerClientExpiration{kFloor + 5, kBuild},
                      Kind::Ignore, std::nullopt},
        ExpirationRow{"EqualToHeldIsIgnored", kFloor + 5, store::ServerClientExpiration{kFloor + 5, kBuild},
                      Kind::Ignore, std::nullopt},
        ExpirationRow{"EarlierThanHeldReplaces", kFloor + 100, store::ServerClientExpiration{kFloor + 500, kBuild},
                      Kind::Set, kFloor + 100},
        // The floor would move a held deadline one day away out to three days: the earlier one stays.
        ExpirationRow{"FloorNeverMovesTheHeldDeadlineLater", kNow + 60, store::ServerClientExpiration{kNow + 86'400, kBuild},
                      Kind::Ignore, std::nullopt},
        ExpirationRow{"NegativeTGetsTheFloor", -5, std::nullopt, Kind::Set, kFloor}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirtyNotificationReader, TimestampsAndTheirErrors) {
  struct Row {
    std::optional<std::string_view> timestamp;
    std::optional<std::uint64_t> value;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"1700000000", 1'700'000'000u, std::nullopt},
      {"+42", 42u, std::nullopt},
      {"18446744073709551615", 18'446'744'073'709'551'615u, std::nullopt},
      {"-5", std::nullopt, "invalid timestamp '-5': invalid digit found in string"},
      {"", std::nullopt, "invalid timestamp '': cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid timestamp '+': invalid digit found in string"},
      {"12a", std::nullopt, "invalid timestamp '12a': invalid digit found in string"},
      {"18446744073709551616", std::nullopt,
       "invalid timestamp '18446744073709551616': number too large to fit in target type"},
  };
  for (const auto& row : rows) {
    const auto read = read_dirty_notification("groups", row.timestamp);
    if (row.error) {
      ASSERT_FALSE(read) << *row.timestamp;
      EXPECT_EQ(read.error(), *row.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->type, "groups");
      EXPECT_EQ(read->timestamp, row.value);
    }
  }
}

TEST(DirtyNotificationReader, TheCleanChildCarriesTheTypeAsReceived) {
  const auto with = build_clean_children(DirtyNotification{"syncd_app_state", 1'700'000'000u});
  EXPECT_EQ(with.tag.view(), "clean");
  ASSERT_NE(with.attr("type"), nullptr);
  EXPECT_EQ(with.attr("type")->as_str().view(), "syncd_app_state");
  ASSERT_NE(with.attr("timestamp"), nullptr);
  EXPECT_EQ(with.attr("timestamp")->as_str().view(), "1700000000");
  const auto without = build_clean_children(DirtyNotification{"", std::nullopt});
  ASSERT_NE(without.attr("type"), nullptr);
  EXPECT_EQ(without.attr("type")->as_str().view(), "");
  EXPECT_EQ(without.attr("timestamp"), nullptr);
}

Node device(std::optional<Jid> jid, std::optional<std::string> key_index = std::nullopt) {
  NodeBuilder b("device");
  if (jid) b.attr_jid_core("jid", *jid);
  if (key_index) b.attr_string_core("key-index", *key_index);
  return b.build();
}

Node account_sync(std::optional<Jid> from, std::vector<Node> devices, std::optional<std::string> t = std::nullopt) {
  NodeBuilder list("devices");
  list.attr_string_core("dhash", "2:h");
  list.children(std::move(devices));
  NodeBuilder n("notification");
  n.attr_string_core("type", "account_sync");
  if (from) n.attr_jid_core("from", *from);
  if (t) n.attr_string_core("t", *t);
  n.children(std::vector<Node>{list.build()});
  return n.build();
}

const Jid kPn("15551230000", JidServer::Pn);
const Jid kLid("98765", JidServer::Lid);

TEST(OwnDeviceListReader, OwnListsAndWhatIsSkipped) {
  // The own user on another server still counts: only user parts are compared.
  auto read = read_own_device_list(
      account_sync(Jid("15551230000", JidServer::Lid),
                   {device(Jid("15551230000", JidServer::Pn, 0, 0)), device(std::nullopt, "9"),
                    device(Jid("15551230000", JidServer::Pn, 0, 99), "2"), device(Jid("15551230000", JidServer::Hosted, 0, 3)),
                    device(Jid("15551230000", JidServer::Pn, 0, 5), "x")},
                   "4294967297"),
      kPn, std::nullopt, kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->record.user, "15551230000");
  EXPECT_EQ(read->record.timestamp, 4'294'967'297) << "all 64 bits of the time are kept";
  EXPECT_EQ(read->record.phash, std::optional<std::string>("2:h"));
  ASSERT_EQ(read->record.devices.size(), 4u);
  EXPECT_EQ(read->record.devices[0], (zadazi::store::DeviceInfo{0, std::nullopt, false}));
  EXPECT_EQ(read->record.devices[1], (zadazi::store::DeviceInfo{99, 2u, true}));
  EXPECT_EQ(read->record.devices[2], (zadazi::store::DeviceInfo{3, std::nullopt, true}));
  EXPECT_EQ(read->record.devices[3], (zadazi::store::DeviceInfo{5, std::nullopt, false})) << "an unreadable key index";

  // By the own LID user; no usable "t": now.
  auto by_lid = read_own_device_list(account_sync(kLid, {device(Jid("98765", JidServer::Lid, 0, 2))}, "soon"), kPn,
                                     kLid, kNow);
  ASSERT_TRUE(by_lid);
  EXPECT_EQ(by_lid->record.timestamp, kNow);

  EXPECT_FALSE(read_own_device_list(account_sync(Jid("15550000000", JidServer::Pn), {device(kPn)}), kPn, kLid, kNow))
      << "another account's list";
  EXPECT_FALSE(read_own_device_list(account_sync(std::nullopt, {device(kPn)}), kPn, kLid, kNow)) << "no from";
  EXPECT_FALSE(read_own_device_list(account_sync(kPn, {device(std::nullopt, "1")}), kPn, kLid, kNow))
      << "no usable device";
  EXPECT_FALSE(read_own_device_list(NodeBuilder("notification").build(), kPn, kLid, kNow)) << "no devices child";
}

}  // namespace
}  // namespace orvalis::client
