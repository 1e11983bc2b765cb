// Which group devices still need the sender key, with the two memo caches and their revalidation.
#include "orvalis/persistence/skdm_targets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log/testing.h"
#include "velmora_test/protocol_store_file.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;
namespace zs = zadazi::store;

const Jid kGroup("120363000000000002", JidServer::Group);
const std::string kGroupText = kGroup.to_string();
const Jid kSender("1000", JidServer::Lid, 0, 3);  // the account's device
Jid dev(std::string_view user, std::uint16_t device, JidServer server = JidServer::Lid) {
  return Jid(user, server, 0, device);
}

struct Rig {
  std::shared_ptr<TestRuntime> rt_owner = std::make_shared<TestRuntime>();
  TestRuntime& rt = *rt_owner;
  velmora_test::ProtocolStoreFile file;
  std::shared_ptr<store::Backend> store;  // holds the group's sender-key tracking rows
  zs::DeviceTopology topology{rt, zs::PortableCacheSettings<zs::SharedDeviceList>{}};
  zs::SenderKeyDeviceCache sender_keys{rt, zs::PortableCacheSettings<zs::SharedDeviceMap>{}};
  std::vector<Jid> devices;  // what a resolution finds
  bool resolution_fails = false;
  int resolutions = 0;
  std::unique_ptr<SkdmTargetResolver> resolver;
  std::shared_ptr<const zs::GroupRoutingInfo> group;

  explicit Rig(bool caching = true) {
    store = file.open(rt_owner, [this](auto task) { return rt.run(std::move(task)); });
    EXPECT_NE(store, nullptr);
    SkdmServices services;
    services.resolve_participant_devices = [this](const zs::GroupRoutingInfo&,
                                                  const Jid&) -> Task<std::expected<ParticipantDevices, std::string>> {
      ++resolutions;
      if (resolution_fails) co_return std::unexpected(std::string("usync timed out"));
      co_return ParticipantDevices{std::make_shared<const std::vector<Jid>>(devices), true};
    };
    services.own_users = [] {
      return std::pair<std::optional<std::string>, std::optional<std::string>>{"15550001", "1000"};
    };
    SkdmTargetResolver::Settings settings;
    settings.caching = caching;
    settings.devices.max_capacity = 16;
    settings.decisions.max_capacity = 16;
    resolver = std::make_unique<SkdmTargetResolver>(rt, topology, sender_keys, store, std::move(services), settings);
    auto info = std::make_shared<zs::GroupRoutingInfo>();
    info->participants = {Jid("2000", JidServer::Lid), Jid("3000", JidServer::Lid), Jid("1000", JidServer::Lid)};
    info->replace_lid_pn_map({{zadazi::base::SmallString("2000"), Jid("15552000", JidServer::Pn)}});
    group = info;
  }
  void hold_key(const Jid& d, bool has) {
    const store::SenderKeyDeviceStatus row{store::share_text(d.to_string()), has};
    auto written = rt.run(store->set_sender_key_status(kGroupText, std::span(&row, 1)));
    ASSERT_TRUE(written && *written);
  }
  std::optional<SkdmAnswer> resolve() {
    auto out = rt.run(resolver->resolve_skdm_targets(kGroup, kGroupText, group, kSender));
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : std::nullopt;
  }
};

std::vector<std::string> texts(const std::vector<Jid>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.to_string());
  return out;
}

// Everyone holds the key: the empty answer is cached; the next send answers from both caches.
TEST(SkdmTargets, AllHoldersGiveAnEmptyCachedAnswer) {
  Rig r;
  r.devices = {dev("2000", 0), dev("2000", 1), dev("3000", 0), kSender};
  for (const auto& d : r.devices) r.hold_key(d, true);
  auto first = r.resolve();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second.empty());
  auto second = r.resolve();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->second.empty());
  EXPECT_EQ(second->first, first->first) << "the same device list object";
  EXPECT_EQ(r.resolutions, 1);
  EXPECT_EQ(r.resolver->counters().device_hits.load(), 1u);
  EXPECT_EQ(r.resolver->counters().decision_hits.load(), 1u);
}

// A retry receipt cleared one device's flag (the map's change count rises): the cached answer is rejected
// and that device needs the key again. A new map object, even with equal contents, also rejects it.
TEST(SkdmTargets, ACachedAnswerFollowsTheSenderKeyMap) {
  Rig r;
  r.devices = {dev("2000", 0), dev("2000", 1), dev("3000", 0)};
  for (const auto& d : r.devices) r.hold_key(d, true);
  ASSERT_TRUE(r.resolve());
  auto map = r.rt.run(r.sender_keys.get(kGroupText));
  ASSERT_TRUE(map && *map);
  const std::vector<Jid> cleared = {dev("3000", 0)};
  (**map)->mark_without_key(cleared, {});
  auto after_retry = r.resolve();
  ASSERT_TRUE(after_retry);
  EXPECT_EQ(texts(after_retry->second), texts(cleared));

  for (const auto& d : r.devices) r.hold_key(d, true);
  ASSERT_TRUE(r.rt.run(r.sender_keys.invalidate_group(kGroupText)));
  const auto rejected_before = r.resolver->counters().decision_rejections.load();
  auto fresh_map = r.resolve();
  ASSERT_TRUE(fresh_map);
  EXPECT_TRUE(fresh_map->second.empty());
  EXPECT_EQ(r.resolver->counters().decision_rejections.load(), rejected_before + 1) << "another map object";
}

// Device 0 lacking the key makes every device of its user a target; device 99 and hosted servers never
// are; the sender itself never is.
TEST(SkdmTargets, WhoNeedsTheKey) {
  Rig r;
  r.devices = {dev("2000", 0),
               dev("2000", 1),
               dev("2000", 99),
               dev("4000", 2, JidServer::HostedLid),
               dev("5000", 0, JidServer::Hosted),
               kSender,
               dev("1000", 4)};
  r.hold_key(dev("2000", 0), false);
  r.hold_key(dev("2000", 1), true);
  r.hold_key(dev("1000", 0), true);
  auto out = r.resolve();
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(out->second), texts({dev("2000", 0), dev("2000", 1), dev("1000", 4)}));
  EXPECT_EQ(r.resolver->counters().decisions_not_cacheable.load(), 1u) << "another user's devices need it";
}

// Only the account's own devices lacking the key: the answer is kept.
TEST(SkdmTargets, AnAnswerNamingOnlyOwnDevicesIsKept) {
  Rig r;
  r.devices = {dev("2000", 0), dev("1000", 4), dev("15550001", 2, JidServer::Pn)};
  r.hold_key(dev("2000", 0), true);
  ASSERT_TRUE(r.resolve());
  auto again = r.resolve();
  ASSERT_TRUE(again);
  EXPECT_EQ(texts(again->second), texts({dev("1000", 4), dev("15550001", 2, JidServer::Pn)}));
  EXPECT_EQ(r.resolver->counters().decision_hits.load(), 1u);
}

// The group's devices were cached under a participant's LID; a device-list change recorded for its
// phone-number identity makes them stale. A change for an unrelated user only revalidates.
TEST(SkdmTargets, TopologyChangesOfEitherIdentityReResolve) {
  Rig r;
  r.devices = {dev("2000", 0), dev("3000", 0)};
  ASSERT_TRUE(r.resolve());
  const std::vector<std::string_view> unrelated = {"77777"};
  r.topology.record_change(unrelated);
  ASSERT_TRUE(r.resolve());
  EXPECT_EQ(r.resolutions, 1);
  EXPECT_EQ(r.resolver->counters().device_revalidations.load(), 1u);
  ASSERT_TRUE(r.rt.run(r.topology.invalidate_device_list("15552000")));  // 2000's phone number
  ASSERT_TRUE(r.resolve());
  EXPECT_EQ(r.resolutions, 2);
}

TEST(SkdmTargets, AnotherGroupRecordObjectReResolves) {
  Rig r;
  r.devices = {dev("2000", 0)};
  ASSERT_TRUE(r.resolve());
  r.group = std::make_shared<const zs::GroupRoutingInfo>(*r.group);  // equal contents, new object
  ASSERT_TRUE(r.resolve());
  EXPECT_EQ(r.resolutions, 2);
}

TEST(SkdmTargets, AFailedResolutionWarnsAndTouchesNoCache) {
  Rig r;
  r.resolution_fails = true;
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  EXPECT_FALSE(r.resolve().has_value());
  auto logs = logger.take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "Failed to resolve devices for SKDM check in 120363000000000002@g.us: usync timed out");
  r.resolution_fails = false;
  r.devices = {dev("2000", 0)};
  ASSERT_TRUE(r.resolve());
  EXPECT_EQ(r.resolutions, 2) << "nothing was cached by the failure";
}

TEST(SkdmTargets, WithoutCachingEverySendResolves) {
  Rig r(false);
  r.devices = {dev("2000", 0)};
  r.hold_key(dev("2000", 0), true);
  ASSERT_TRUE(r.resolve());
  ASSERT_TRUE(r.resolve());
  EXPECT_EQ(r.resolutions, 2);
  EXPECT_EQ(r.resolver->counters().decision_hits.load(), 0u);
}

}  // namespace
}  // namespace orvalis::persistence
