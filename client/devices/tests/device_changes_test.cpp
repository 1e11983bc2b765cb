#include "orvalis/devices/device_changes.h"

#include "fixture.h"
#include "signing_phone.h"

namespace orvalis::devices::testing {
namespace {

using store::DeviceInfo;

class DeviceChangesTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    book_.set(pn("111"), alice_.key());
    make();
  }
  void make() {
    side_.book = &book_;
    side_.own = {pn("555", 4), lid("955", 4)};
    HostedSignal side;
    side.scope_current = [this] { return scope_checks_left_-- > 0; };
    side.flush = [this]() -> Task<std::expected<void, zadazi::base::DynError>> {
      ++flushes_;
      if (fail_flush_) co_return std::unexpected(zadazi::base::make_error("disk I/O error"));
      co_return std::expected<void, zadazi::base::DynError>{};
    };
    side_.hosted = std::move(side);
    changes_ = std::make_shared<DeviceChanges>(registry_, side_);
  }
  std::vector<DeviceInfo> devices_of(std::string_view user) {
    auto r = run(registry_->load_user_device_record(user));
    return r ? r->devices : std::vector<DeviceInfo>{};
  }
  void add(Jid device, std::optional<std::uint32_t> index, std::optional<std::vector<std::uint8_t>> list) {
    run(changes_->patch_device_add(pn("111"), device, index, std::move(list)));
  }

  Account alice_;
  IdentityBook book_;
  std::shared_ptr<DeviceChanges> changes_;
  int scope_checks_left_ = 1000;  // the scope stays current for this many checks
  bool fail_flush_ = false;
  int flushes_ = 0;
};

TEST_F(DeviceChangesTest, AddNeedsAStoredListAndAVerifiedSignature) {
  add(pn("111", 4), 4u, alice_.sign_list(7, 0, {4}));
  EXPECT_FALSE(run(registry_->load_user_device_record("111")).has_value());  // never creates a list

  store(record("111", {{0, std::nullopt, false}}, 7));
  add(pn("111", 4), 4u, std::nullopt);
  add(pn("111", 4), 4u, Account{}.sign_list(7, 0, {4}));
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{0, std::nullopt, false}}));

  add(pn("111", 4), 4u, alice_.sign_list(7, 0, {4}));
  add(Jid("111", JidServer::Pn, 0, 99), 5u, alice_.sign_list(7, 0, {4, 5}));
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{0, std::nullopt, false}, {4, 4u, false}, {99, 5u, true}}));

  // An index that is neither listed nor a known newer one is not added, but the list still prunes.
  add(pn("111", 6), 6u, alice_.sign_list(7, 6, {5}));
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{0, std::nullopt, false}, {99, 5u, true}}));
  EXPECT_TRUE(side_.retired.empty());  // pruned companions keep their sessions

  reopen();
  make();
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{0, std::nullopt, false}, {99, 5u, true}}));
}

TEST_F(DeviceChangesTest, NewRawIdResetsCompanions) {
  store(record("111", {{2, 2u, false}, {3, 3u, false}}, 7));  // no primary listed
  add(pn("111", 8), 8u, alice_.sign_list(9, 0, {8}));
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{8, 8u, false}, {0, std::nullopt, false}}));
  ASSERT_EQ(side_.retired.size(), 1u);
  EXPECT_EQ(side_.retired[0].second, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(run(registry_->load_user_device_record("111"))->raw_id, 9u);
}

TEST_F(DeviceChangesTest, RemoveRetiresTheDevice) {
  learn("900", "111");
  store(record("900", {{0, std::nullopt, false}, {3, 3u, false}}, 7));
  const std::vector<store::SenderKeyDeviceStatus> tracked{{store::share_text("111:3@s.whatsapp.net"), true},
                                                          {store::share_text("900:3@hosted.lid"), true},
                                                          {store::share_text("900:4@lid"), true}};
  ASSERT_TRUE(run(store_->set_sender_key_status("g@g.us", tracked)).has_value());
  for (std::uint32_t nothing : {0u, 4u, 65536u}) run(changes_->patch_device_remove(pn("111"), nothing));
  EXPECT_EQ(devices_of("900").size(), 2u);
  EXPECT_TRUE(side_.retired.empty());

  run(changes_->patch_device_remove(pn("111"), 3));
  EXPECT_EQ(devices_of("900"), (std::vector<DeviceInfo>{{0, std::nullopt, false}}));
  ASSERT_EQ(side_.retired.size(), 1u);
  EXPECT_EQ(side_.retired[0], (std::pair<std::string, std::vector<std::uint16_t>>{"900", {3}}));
  auto left = run(store_->get_sender_key_devices("g@g.us")).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0].device, "900:4@lid");
}

TEST_F(DeviceChangesTest, IdentityChangeClearsAndTells) {
  store(record("111", {{0, std::nullopt, false}, {2, 2u, false}}, 7));
  run(changes_->handle_identity_change(pn("111", 2)));  // a companion: nothing
  run(changes_->handle_identity_change(pn("555")));     // the account itself: nothing
  run(changes_->handle_identity_change(lid("955")));
  EXPECT_TRUE(side_.events.empty());
  EXPECT_TRUE(stored_row("111").has_value());

  Account next;
  EXPECT_FALSE(run(changes_->observe_primary_identity(pn("111"), alice_.key())));
  EXPECT_TRUE(run(changes_->observe_primary_identity(pn("111", 2), next.key())));
  ASSERT_EQ(side_.events.size(), 1u);
  EXPECT_EQ(side_.events[0].user, pn("111"));
  EXPECT_EQ(side_.events[0].previous, alice_.key());
  EXPECT_EQ(side_.events[0].current, next.key());
  EXPECT_TRUE(side_.events[0].local);
  EXPECT_EQ(side_.retired.size(), 1u);
  EXPECT_EQ(side_.retired[0].second, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(side_.logged_flushes, std::vector<std::string>{"delete_sessions_for_devices"});
  EXPECT_EQ(side_.maintenance_entries, 0);  // the reaction holds no scope of its own
  EXPECT_FALSE(stored_row("111").has_value());
  EXPECT_EQ(side_.reissued, (std::vector<Jid>{pn("111")}));

  // Without a stored list the reaction still runs; nobody listening: no event.
  side_.listening = false;
  run(changes_->handle_identity_change(pn("222")));
  EXPECT_EQ(side_.events.size(), 1u);
  EXPECT_EQ(side_.reissued.size(), 2u);
}

// Both patches hold Signal maintenance to their end; a retirement that cannot be committed, or a scope that
// moved before the write, leaves the stored list as it was.
TEST_F(DeviceChangesTest, PatchesCommitTheirRetirementsInsideSignalMaintenance) {
  enum class Op { AddReset, AddPlain, Remove };
  using Devices = std::vector<DeviceInfo>;
  const Devices before{{0, std::nullopt, false}, {2, 2u, false}, {3, 3u, false}};
  struct Case {
    const char* name;
    Op op;
    bool owner = true;
    bool refuse = false;
    bool fail_flush = false;
    int scope_checks = 1000;
    Devices after;  // the stored list once the patch ended
    std::vector<std::uint16_t> retired;
    int flushes = 0;
  };
  const Case cases[] = {
      {"reset", Op::AddReset, true, false, false, 1000, {{0, std::nullopt, false}, {8, 8u, false}}, {2, 3}, 1},
      {"reset, client gone", Op::AddReset, false, false, false, 1000, before, {}, 0},
      {"reset, maintenance refused", Op::AddReset, true, true, false, 1000, before, {}, 0},
      {"reset, commit fails", Op::AddReset, true, false, true, 1000, before, {2, 3}, 1},
      {"reset, scope moved before the retirement", Op::AddReset, true, false, false, 0, before, {}, 0},
      // Current for the check before the retirement and both checks of the commit, then moved.
      {"reset, scope moved before the write", Op::AddReset, true, false, false, 3, before, {2, 3}, 1},
      {"plain add",
       Op::AddPlain,
       true,
       false,
       false,
       1000,
       {{0, std::nullopt, false}, {2, 2u, false}, {3, 3u, false}, {4, 4u, false}},
       {},
       0},
      {"plain add, scope moved", Op::AddPlain, true, false, false, 0, before, {}, 0},
      {"remove", Op::Remove, true, false, false, 1000, {{0, std::nullopt, false}, {2, 2u, false}}, {3}, 1},
      {"remove, maintenance refused", Op::Remove, true, true, false, 1000, before, {}, 0},
      {"remove, commit fails", Op::Remove, true, false, true, 1000, before, {3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(record("111", before, 7));
    side_.retired.clear();
    flushes_ = 0;
    side_.maintenance_entries = 0;
    side_.alive = c.owner;
    side_.refuse_maintenance = c.refuse;
    fail_flush_ = c.fail_flush;
    scope_checks_left_ = c.scope_checks;
    switch (c.op) {
      case Op::AddReset:
        add(pn("111", 8), 8u, alice_.sign_list(9, 0, {8}));
        break;
      case Op::AddPlain:
        add(pn("111", 4), 4u, alice_.sign_list(7, 3, {2, 3, 4}));
        break;
      case Op::Remove:
        run(changes_->patch_device_remove(pn("111"), 3));
        break;
    }
    EXPECT_EQ(stored_row("111").value_or(store::DeviceListRecord{}).devices, c.after);
    std::vector<std::uint16_t> retired;
    for (const auto& r : side_.retired) retired.insert(retired.end(), r.second.begin(), r.second.end());
    EXPECT_EQ(retired, c.retired);
    EXPECT_EQ(flushes_, c.flushes);
    EXPECT_EQ(side_.maintenance_entries, c.owner ? 1 : 0);
    EXPECT_FALSE(side_.inside_maintenance);  // released whatever the path
  }
}

TEST(TcTokenTest, BotsAndStatusTakeNone) {
  struct Case {
    Jid user;
    bool takes;
  };
  const Case cases[] = {
      {Jid("status", JidServer::Broadcast), false},
      {Jid("x", JidServer::Bot), false},
      {pn("13135550001"), false},
      {pn("131655500"), false},
      {pn("131655"), true},
      {pn("1313555"), false},
      {pn("13135550001", 3), true},  // a companion of such a number does take one
      {pn("1316555"), true},
      {lid("13135550001"), true},
      {pn("15551234567"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(takes_tc_token(c.user), c.takes) << c.user.to_string();
}

}  // namespace
}  // namespace orvalis::devices::testing
