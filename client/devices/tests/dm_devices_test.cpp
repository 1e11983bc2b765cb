#include "orvalis/devices/dm_devices.h"

#include "fixture.h"
#include "signing_phone.h"
#include "usync_service.h"

namespace orvalis::devices::testing {
namespace {

class DmDevicesTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    service_.accounts["111"] = {
        {{0, std::nullopt, false}, {2, 2u, false}, {5, 5u, false}}, alice_.sign_list(7, 1, {2, 5}), "900"};
    // The account itself: its phone and this device (7).
    service_.accounts["222"] = {{{0, std::nullopt, false}, {7, 7u, false}}, own_.sign_list(3, 1, {7}), std::nullopt};
    book_.set(pn("111"), alice_.key());
    book_.set(lid("900"), alice_.key());
    book_.set(pn("222"), own_.key());
    side_.book = &book_;
    side_.now = 0;
    sync_ = std::make_shared<DeviceSync>(
        registry_, mapping_, service_.round_trip(), [n = 0]() mutable { return "sid-" + std::to_string(++n); }, side_);
    dm_ = std::make_shared<DmDevices>(registry_, sync_, *rt_);
  }
  std::expected<SharedDmFanout, zadazi::base::DynError> resolve(Jid to, std::optional<Jid> own_lid = std::nullopt,
                                                                bool refresh = false) {
    return run(dm_->resolve_dm_devices({std::move(own_lid), to, to.to_non_ad(), pn("222", 7), refresh}));
  }

  Account alice_;
  Account own_;
  IdentityBook book_;
  UsyncService service_;
  std::shared_ptr<DeviceSync> sync_;
  std::shared_ptr<DmDevices> dm_;
};

TEST_F(DmDevicesTest, OwnDevicesFirstWithoutTheSendingOne) {
  auto f = resolve(pn("111"));
  ASSERT_TRUE(f.has_value()) << f.error().alternate();
  EXPECT_EQ((*f)->devices, (std::vector<Jid>{pn("222"), pn("111"), pn("111", 2), pn("111", 5)}));
  EXPECT_EQ((*f)->own_count, 1u);
  const int queries = service_.queries;

  // The first resolution's own warm-up changed the registry under it, so its entry does not hold; the second
  // is kept, and the third is the same fan-out with no request.
  auto second = resolve(pn("111"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->devices, (*f)->devices);
  auto again = resolve(pn("111"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), second->get());
  EXPECT_EQ(service_.queries, queries);

  // The recipient's list changed: computed afresh (and fetched again).
  run(registry_->invalidate_device_cache("900"));
  auto changed = resolve(pn("111"));
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get(), again->get());
  EXPECT_EQ(service_.queries, queries + 1);

  // The account's LID became known: the entry made without it is not used.
  auto with_lid = resolve(pn("111"), lid("800", 7));
  ASSERT_TRUE(with_lid.has_value());
  EXPECT_NE(with_lid->get(), changed->get());

  // Asked to refresh: both lists are fetched and nothing is cached.
  const int before = service_.queries;
  auto fresh = resolve(pn("111"), std::nullopt, true);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().alternate();
  EXPECT_EQ(service_.queries, before + 1);
  EXPECT_EQ(service_.asked.back(), (std::vector<Jid>{pn("111"), pn("222")}));
}

TEST_F(DmDevicesTest, TheCacheKeepsAtMostItsCapacity) {
  store(record("333", {{0, std::nullopt, false}}));
  struct Case {
    std::optional<std::uint64_t> capacity;
    bool use_cache;
    bool first_kept;  // after a second target was cached
    bool second_kept;
  };
  const Case cases[] = {
      {std::nullopt, true, true, true},
      {~std::uint64_t{0}, true, true, true},
      {2, true, true, true},
      {1, true, false, true},
      {0, true, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << (c.capacity ? std::to_string(*c.capacity) : "none")
                                      << (c.use_cache ? "" : ", cache off"));
    dm_ = std::make_shared<DmDevices>(registry_, sync_, *rt_, c.capacity, c.use_cache);
    ASSERT_TRUE(resolve(pn("111")).has_value());  // warms the registry up
    auto first = resolve(pn("111"));
    auto second = resolve(pn("333"));
    ASSERT_TRUE(first.has_value() && second.has_value());
    const int queries = service_.queries;
    auto second_again = resolve(pn("333"));  // the newer entry first: a bound of one keeps it
    auto first_again = resolve(pn("111"));
    ASSERT_TRUE(first_again.has_value() && second_again.has_value());
    EXPECT_EQ(first_again->get() == first->get(), c.first_kept);
    EXPECT_EQ(second_again->get() == second->get(), c.second_kept);
    EXPECT_EQ((*first_again)->devices, (*first)->devices);
    EXPECT_EQ(service_.queries, queries);  // an evicted fan-out is rebuilt from the registry
  }
}

TEST_F(DmDevicesTest, LidAddressedMessagesNeedTheOwnLid) {
  ASSERT_TRUE(resolve(pn("111")).has_value());  // learns 111 <-> 900
  auto refused = resolve(lid("900"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().alternate(), "Cannot send a LID-addressed DM before the device LID is known");
  auto f = resolve(lid("900"), lid("800", 7));
  ASSERT_TRUE(f.has_value()) << f.error().alternate();
  EXPECT_EQ((*f)->devices, (std::vector<Jid>{lid("800"), lid("900"), lid("900", 2), lid("900", 5)}));
  EXPECT_EQ((*f)->own_count, 1u);
}

TEST_F(DmDevicesTest, HostedUnknownAndSelf) {
  store(record("333", {{0, std::nullopt, false}, {99, 1u, true}, {4, 2u, true}}));
  auto hosted = resolve(pn("333"));
  ASSERT_TRUE(hosted.has_value());
  EXPECT_EQ((*hosted)->devices, (std::vector<Jid>{pn("222"), pn("333")}));

  // Unknown to the registry and to the service: sent to the chat as addressed, and never cached.
  auto unknown = resolve(pn("444", 3));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)->devices, (std::vector<Jid>{pn("222"), pn("444")}));
  const int queries = service_.queries;
  ASSERT_TRUE(resolve(pn("444", 3)).has_value());
  EXPECT_EQ(service_.queries, queries + 1);

  // To oneself: the own list once, this device left out.
  auto self = resolve(pn("222"));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ((*self)->devices, (std::vector<Jid>{pn("222")}));
  EXPECT_EQ((*self)->own_count, 1u);
}

}  // namespace
}  // namespace orvalis::devices::testing
