#include "orvalis/devices/registry_migration.h"

#include "fixture.h"

namespace orvalis::devices::testing {
namespace {

using store::DeviceInfo;

class RegistryMigrationTest : public RegistryTest {
 protected:
  void put_row(std::string_view user, std::vector<DeviceInfo> devices, std::int64_t timestamp) {
    auto r = record(user, std::move(devices), 11);
    r.timestamp = timestamp;
    r.phash = "2:abc";
    ASSERT_TRUE(run(store_->update_device_list(r)).has_value());
  }
};

TEST_F(RegistryMigrationTest, ThePhoneNumberRowMovesToTheLidKey) {
  const std::vector<DeviceInfo> two{{0, std::nullopt, false}, {3, 1u, false}};
  const std::vector<DeviceInfo> one{{0, std::nullopt, false}};
  enum class Kept { PnRow, LidRow, Nothing };
  struct Case {
    const char* name;
    std::optional<std::pair<std::vector<DeviceInfo>, std::int64_t>> pn_row, lid_row;
    Kept kept;
  };
  const Case cases[] = {
      {"phone-number row only", {{two, 100}}, std::nullopt, Kept::PnRow},
      {"LID row newer", {{two, 100}}, {{one, 200}}, Kept::LidRow},
      {"same time: the LID row", {{two, 100}}, {{one, 100}}, Kept::LidRow},
      {"LID row empty", {{two, 100}}, {{{}, 200}}, Kept::PnRow},
      {"phone-number row empty", {{{}, 300}}, {{one, 200}}, Kept::LidRow},
      {"LID row older", {{two, 300}}, {{one, 200}}, Kept::PnRow},
      {"no phone-number row", std::nullopt, {{one, 200}}, Kept::Nothing},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pn_user = "10" + std::to_string(n);
    const std::string lid_user = "90" + std::to_string(n++);
    if (c.pn_row) put_row(pn_user, c.pn_row->first, c.pn_row->second);
    if (c.lid_row) put_row(lid_user, c.lid_row->first, c.lid_row->second);
    learn(lid_user, pn_user);
    const store::LidPnMapping rows[] = {{lid_user, pn_user, 1, "usync", 1}};
    const bool flags[] = {true};
    side_.migrated.clear();
    const std::uint64_t v0 = topology_->version();
    run(migrate_device_registry_to_lid(*registry_, rows, flags, side_));
    EXPECT_EQ(side_.migrated, (std::vector<std::string>{"sessions " + pn_user + ">" + lid_user}));
    EXPECT_FALSE(stored_row(pn_user).has_value());
    auto at_lid = stored_row(lid_user);
    if (c.kept == Kept::Nothing) {
      ASSERT_TRUE(at_lid.has_value());
      EXPECT_EQ(at_lid->timestamp, c.lid_row->second);  // untouched
      EXPECT_EQ(topology_->version(), v0);
      continue;
    }
    ASSERT_TRUE(at_lid.has_value());
    const auto& want = c.kept == Kept::PnRow ? *c.pn_row : *c.lid_row;
    EXPECT_EQ(at_lid->devices, want.first);
    EXPECT_EQ(at_lid->timestamp, want.second);
    EXPECT_EQ(at_lid->phash, "2:abc");
    EXPECT_EQ(at_lid->raw_id, 11u);
    EXPECT_EQ(*at_lid->user, lid_user);
    ASSERT_NE(cached(lid_user), nullptr);
    EXPECT_EQ(cached(lid_user)->timestamp, want.second);
    EXPECT_EQ(cached(pn_user), nullptr);
    EXPECT_GT(topology_->version(), v0);
  }
}

TEST_F(RegistryMigrationTest, UnflaggedUnownedAndFailedChecksLeaveTheRowButNotTheSessions) {
  const std::vector<DeviceInfo> two{{0, std::nullopt, false}, {3, 1u, false}};
  put_row("101", two, 100);
  put_row("102", two, 100);
  put_row("103", two, 100);
  learn("901", "101");
  learn("902", "999");  // 102 is not the phone number of 902
  learn("903", "103");
  // More flags than rows: the extra one is ignored.
  const store::LidPnMapping rows[] = {{"901", "101", 1, "usync", 1}, {"902", "102", 1, "usync", 1}};
  const bool flags[] = {false, true, true};
  run(migrate_device_registry_to_lid(*registry_, rows, flags, side_));
  EXPECT_EQ(side_.migrated, (std::vector<std::string>{"sessions 102>902"}));
  EXPECT_TRUE(stored_row("101").has_value());
  EXPECT_TRUE(stored_row("102").has_value());
  EXPECT_FALSE(stored_row("902").has_value());

  // The ownership look-up fails: logged, the row stays, the sessions still move.
  side_.migrated.clear();
  const MappingOwnershipCheck failing =
      [](std::string_view, std::string_view,
         const zadazi::runtime::MutexGuard&) -> Task<std::expected<bool, zadazi::base::DynError>> {
    co_return std::unexpected(zadazi::base::make_error("mapping table unreadable"));
  };
  const store::LidPnMapping third[] = {{"903", "103", 1, "usync", 1}};
  const bool yes[] = {true};
  run(migrate_device_registry_to_lid(*registry_, third, yes, side_, failing));
  EXPECT_EQ(side_.migrated, (std::vector<std::string>{"sessions 103>903"}));
  EXPECT_TRUE(stored_row("103").has_value());
  EXPECT_FALSE(stored_row("903").has_value());
}

// Learning a pairing runs the move for the pairs it had not stored before, once the update lock is free
// again (the move takes it itself).
TEST_F(RegistryMigrationTest, LearningAPairingMovesItsPhoneNumberRow) {
  mapping_->set_registry_migration([this](LearnedMappings learned) -> Task<void> {
    co_await migrate_device_registry_to_lid(*registry_, std::move(learned), side_);
  });
  const std::vector<DeviceInfo> two{{0, std::nullopt, false}, {3, 1u, false}};
  put_row("111", two, 100);
  learn("900", "111");
  EXPECT_FALSE(stored_row("111").has_value());
  auto moved = stored_row("900");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->devices, two);
  EXPECT_EQ(side_.migrated, (std::vector<std::string>{"sessions 111>900"}));
  EXPECT_EQ(run(registry_->get_devices_from_registry(pn("111"))), (std::vector<Jid>{pn("111"), pn("111", 3)}));

  // The same pairing again is already stored: nothing to move.
  side_.migrated.clear();
  learn("900", "111");
  EXPECT_TRUE(side_.migrated.empty());
}

store::TcTokenEntry token(std::string_view text, std::int64_t at, std::optional<std::int64_t> sent) {
  return {zadazi::base::Bytes::copy_from(text), at, sent};
}

// The token moves only while the cache maps the pair both ways; the phone number's row goes last.
TEST_F(RegistryMigrationTest, TheTrustedContactTokenFollowsThePairing) {
  struct Case {
    const char* name;
    bool mapped;
    std::optional<store::TcTokenEntry> pn_row, lid_row, want_lid;
    bool pn_kept;
  };
  const Case cases[] = {
      {"token and sender time move", true, token("a", 100, 150), std::nullopt, token("a", 100, 150), false},
      {"a newer LID token stays, the newest sender time wins", true, token("a", 100, 300), token("b", 200, 250),
       token("b", 200, 300), false},
      {"an empty token moves only its sender time", true, token("", 90, 150), std::nullopt, token("", 150, 150), false},
      {"no sender time", true, token("a", 100, std::nullopt), std::nullopt, token("a", 100, std::nullopt), false},
      {"an unmapped pair is left alone", false, token("a", 100, 150), std::nullopt, std::nullopt, true},
      {"nothing under the phone number", true, std::nullopt, token("b", 200, 250), token("b", 200, 250), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pn_user = "10" + std::to_string(n);
    const std::string lid_user = "90" + std::to_string(n++);
    if (c.pn_row) {
      ASSERT_TRUE(run(store_->put_tc_token(pn_user, *c.pn_row)).has_value());
    }
    if (c.lid_row) {
      ASSERT_TRUE(run(store_->put_tc_token(lid_user, *c.lid_row)).has_value());
    }
    if (c.mapped) learn(lid_user, pn_user);
    run(migrate_tc_token_to_lid(*registry_, pn_user, lid_user));
    auto at_lid = run(store_->get_tc_token(lid_user));
    auto at_pn = run(store_->get_tc_token(pn_user));
    ASSERT_TRUE(at_lid.has_value() && at_pn.has_value());
    EXPECT_EQ(*at_lid, c.want_lid);
    EXPECT_EQ(at_pn->has_value(), c.pn_kept);
  }
}

// The client's walk runs the token move after the registry row, without the registry's locks held.
TEST_F(RegistryMigrationTest, TheWalkMovesTheTokenAfterTheRow) {
  put_row("111", {{0, std::nullopt, false}}, 100);
  ASSERT_TRUE(run(store_->put_tc_token("111", token("a", 100, 150))).has_value());
  learn("900", "111");
  const store::LidPnMapping rows[] = {{"900", "111", 1, "usync", 1}};
  const bool flags[] = {true};
  run(migrate_device_registry_to_lid(*registry_, rows, flags, side_));
  EXPECT_TRUE(stored_row("900").has_value());
  EXPECT_EQ(*run(store_->get_tc_token("900")), token("a", 100, 150));
  EXPECT_FALSE(run(store_->get_tc_token("111"))->has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
