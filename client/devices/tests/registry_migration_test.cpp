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
  RegistryMigrationHooks hooks() {
    RegistryMigrationHooks h;
    h.migrate_signal_sessions = [this](std::string pn, std::string lid) -> Task<void> {
      moved_.push_back("sessions " + pn + ">" + lid);
      co_return;
    };
    h.migrate_tc_tokens = [this](std::string pn, std::string lid) -> Task<void> {
      moved_.push_back("tokens " + pn + ">" + lid);
      co_return;
    };
    return h;
  }
  std::vector<std::string> moved_;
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
    moved_.clear();
    const std::uint64_t v0 = topology_->version();
    run(migrate_device_registry_to_lid(*registry_, rows, flags, hooks()));
    EXPECT_EQ(moved_,
              (std::vector<std::string>{"sessions " + pn_user + ">" + lid_user, "tokens " + pn_user + ">" + lid_user}));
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
  run(migrate_device_registry_to_lid(*registry_, rows, flags, hooks()));
  EXPECT_EQ(moved_, (std::vector<std::string>{"sessions 102>902", "tokens 102>902"}));
  EXPECT_TRUE(stored_row("101").has_value());
  EXPECT_TRUE(stored_row("102").has_value());
  EXPECT_FALSE(stored_row("902").has_value());

  // The ownership look-up fails: logged, the row stays, the sessions still move.
  moved_.clear();
  auto failing = hooks();
  failing.check_mapping_ownership =
      [](std::string_view, std::string_view,
         const zadazi::runtime::MutexGuard&) -> Task<std::expected<bool, zadazi::base::DynError>> {
    co_return std::unexpected(zadazi::base::make_error("mapping table unreadable"));
  };
  const store::LidPnMapping third[] = {{"903", "103", 1, "usync", 1}};
  const bool yes[] = {true};
  run(migrate_device_registry_to_lid(*registry_, third, yes, failing));
  EXPECT_EQ(moved_, (std::vector<std::string>{"sessions 103>903", "tokens 103>903"}));
  EXPECT_TRUE(stored_row("103").has_value());
  EXPECT_FALSE(stored_row("903").has_value());
}

// Learning a pairing runs the move for the pairs it had not stored before, once the update lock is free
// again (the move takes it itself).
TEST_F(RegistryMigrationTest, LearningAPairingMovesItsPhoneNumberRow) {
  mapping_->set_registry_migration([this](LearnedMappings learned) -> Task<void> {
    co_await migrate_device_registry_to_lid(*registry_, std::move(learned), hooks());
  });
  const std::vector<DeviceInfo> two{{0, std::nullopt, false}, {3, 1u, false}};
  put_row("111", two, 100);
  learn("900", "111");
  EXPECT_FALSE(stored_row("111").has_value());
  auto moved = stored_row("900");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->devices, two);
  EXPECT_EQ(moved_, (std::vector<std::string>{"sessions 111>900", "tokens 111>900"}));
  EXPECT_EQ(run(registry_->get_devices_from_registry(pn("111"))), (std::vector<Jid>{pn("111"), pn("111", 3)}));

  // The same pairing again is already stored: nothing to move.
  moved_.clear();
  learn("900", "111");
  EXPECT_TRUE(moved_.empty());
}

}  // namespace
}  // namespace orvalis::devices::testing
