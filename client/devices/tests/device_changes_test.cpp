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
    DeviceChangeHooks hooks;
    hooks.primary_identity = book_.source();
    hooks.retire_device_sessions = [this](const RegistryKeys& keys, std::vector<std::uint16_t> d) -> Task<void> {
      retired_.emplace_back(keys.primary, std::move(d));
      co_return;
    };
    hooks.own_addresses = [] { return std::pair{std::optional<Jid>(pn("555", 4)), std::optional<Jid>(lid("955", 4))}; };
    hooks.reissue_tc_token = [this](const Jid& user) -> Task<void> {
      reissued_.push_back(user);
      co_return;
    };
    hooks.wants_identity_events = [this] { return listening_; };
    hooks.publish_identity_change = [this](DeviceIdentityChangeEvent e) { events_.push_back(std::move(e)); };
    changes_ = std::make_shared<DeviceChanges>(registry_, std::move(hooks));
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
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> retired_;
  std::vector<Jid> reissued_;
  std::vector<DeviceIdentityChangeEvent> events_;
  bool listening_ = true;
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
  EXPECT_TRUE(retired_.empty());  // pruned companions keep their sessions

  reopen();
  make();
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{0, std::nullopt, false}, {99, 5u, true}}));
}

TEST_F(DeviceChangesTest, NewRawIdResetsCompanions) {
  store(record("111", {{2, 2u, false}, {3, 3u, false}}, 7));  // no primary listed
  add(pn("111", 8), 8u, alice_.sign_list(9, 0, {8}));
  EXPECT_EQ(devices_of("111"), (std::vector<DeviceInfo>{{8, 8u, false}, {0, std::nullopt, false}}));
  ASSERT_EQ(retired_.size(), 1u);
  EXPECT_EQ(retired_[0].second, (std::vector<std::uint16_t>{2, 3}));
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
  EXPECT_TRUE(retired_.empty());

  run(changes_->patch_device_remove(pn("111"), 3));
  EXPECT_EQ(devices_of("900"), (std::vector<DeviceInfo>{{0, std::nullopt, false}}));
  ASSERT_EQ(retired_.size(), 1u);
  EXPECT_EQ(retired_[0], (std::pair<std::string, std::vector<std::uint16_t>>{"900", {3}}));
  auto left = run(store_->get_sender_key_devices("g@g.us")).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0].device, "900:4@lid");
}

TEST_F(DeviceChangesTest, IdentityChangeClearsAndTells) {
  store(record("111", {{0, std::nullopt, false}, {2, 2u, false}}, 7));
  run(changes_->handle_identity_change(pn("111", 2)));  // a companion: nothing
  run(changes_->handle_identity_change(pn("555")));     // the account itself: nothing
  run(changes_->handle_identity_change(lid("955")));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(stored_row("111").has_value());

  Account next;
  EXPECT_FALSE(run(changes_->observe_primary_identity(pn("111"), alice_.key())));
  EXPECT_TRUE(run(changes_->observe_primary_identity(pn("111", 2), next.key())));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].user, pn("111"));
  EXPECT_EQ(events_[0].previous, alice_.key());
  EXPECT_EQ(events_[0].current, next.key());
  EXPECT_TRUE(events_[0].local);
  EXPECT_EQ(retired_.size(), 1u);
  EXPECT_EQ(retired_[0].second, (std::vector<std::uint16_t>{2}));
  EXPECT_FALSE(stored_row("111").has_value());
  EXPECT_EQ(reissued_, (std::vector<Jid>{pn("111")}));

  // Without a stored list the reaction still runs; nobody listening: no event.
  listening_ = false;
  run(changes_->handle_identity_change(pn("222")));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(reissued_.size(), 2u);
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
